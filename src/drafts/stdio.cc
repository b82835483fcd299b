#include "drafts/stdio.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "drafts/reply_text.h"
#include "drafts/tools.h"

namespace drafts {
namespace {

using nlohmann::json;

constexpr std::string_view kLatestVersion = "2025-11-25";
constexpr std::string_view kVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

struct ToolResult {
  std::string text;
  bool failed = false;
};

// The reply line to a tools/call with `id`, written as common::dump
// writes {"id", "jsonrpc", "result": {"content": [{"text", "type"}],
// "isError"}}: the text is escaped once, straight into the line.
std::string result_line(const json& id, const ToolResult& result) {
  std::string line = "{\"id\":" + common::dump(id) + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  line.reserve(line.size() + result.text.size() + result.text.size() / 8 + 64);  // room for some escapes
  // A successful call's text is UTF-8 already (checked, or written by
  // the writer); an error text may come from the transport.
  if (result.failed && common::invalid_utf8_at(result.text)) {
    line += common::dump(result.text);  // the writer replaces what is not UTF-8
  } else {
    append_json_string(line, result.text);
  }
  line += ",\"type\":\"text\"}]";
  if (result.failed) line += ",\"isError\":true";
  return line + "}}";
}

// The JSON value of `body`, or the reader's description of what is wrong.
json parse_reply(const std::string& body) {
  if (auto value = common::parse(body)) return *value;
  try {
    json ignored = json::parse(body);
  } catch (const json::exception& e) {
    throw common::Error(e.what());
  }
  throw common::Error("JSON 嵌套过深。");
}

// The text of a successful call: the reply written as the JSON writer
// writes it. The service's replies already are, and pass as they came.
std::string success_text(std::string body) {
  if (written_json(body)) return body;
  return common::dump(parse_reply(body));
}

ToolResult call_tool(const json& params, const Forward& forward, Body& body) {
  auto name = common::text(common::arg(params, "name"));
  if (!name) return {"缺少工具名称。", true};
  if (!is_tool(*name)) return {"未知工具。", true};
  try {
    write_call_body(body, *name, common::arg(params, "arguments"));
    CallReply reply = forward(body.view());
    if (reply.status >= 200 && reply.status <= 299) return {success_text(std::move(reply.body)), false};
    auto error = common::text(common::arg(parse_reply(reply.body), "error"));
    return {error.value_or("调用助手失败。"), true};
  } catch (...) {
    auto error = common::as_error(std::current_exception());
    if (!error) error = common::Error::caused_by("调用助手失败。", std::current_exception());
    return {error->joined(), true};
  }
}

json initialize(const json& params) {
  auto requested = common::text(common::arg(params, "protocolVersion"));
  std::string_view version = kLatestVersion;
  for (auto known : kVersions) {
    if (requested == known) version = known;
  }
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", version},
          {"serverInfo", {{"name", "Quelor-Studio"}, {"version", "1.1.0"}}}};
}

// Standard output, written whole with its line feed (added in place: a
// reply may be tens of kilobytes) or failed with the write error.
void write_line(std::string& line) {
  line += '\n';
  try {
    common::write_all(STDOUT_FILENO, line);
  } catch (const common::Error& e) {
    throw common::Error("无法写入标准输出。", e);
  }
}

// Splits standard input into lines: "\n" ends a line, one "\r" before it
// goes with it, and a last line without "\n" is a line too.
class LineReader {
 public:
  // The next line, or nullopt at the end of input. Throws on a read error
  // or a line that is not UTF-8.
  std::optional<std::string> next() {
    for (;;) {
      auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) return take(end, end + 1);
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        return take(buffer_.size(), buffer_.size());
      }
      fill();
    }
  }

 private:
  std::string take(std::size_t end, std::size_t next) {
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, next);
    scanned_ = 0;
    if (line.ends_with('\r')) line.pop_back();
    if (auto bad = common::invalid_utf8_at(line)) {
      throw common::Error("无法读取标准输入。", {common::invalid_utf8_message(*bad)});
    }
    return line;
  }

  void fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) {
        eof_ = true;
        return;
      }
      if (errno != EINTR) throw common::Error("无法读取标准输入。", {common::system_message(errno)});
    }
  }

  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool eof_ = false;
};

}  // namespace

std::optional<std::string> answer(std::string_view line, const Forward& forward, Body& body) {
  auto message = common::parse(line);
  if (!message || !message->is_object() || !message->contains("id")) return std::nullopt;
  const json& id = (*message)["id"];
  auto method = common::text(common::arg(*message, "method"));
  const json& params = common::arg(*message, "params");
  if (method == "tools/call") return result_line(id, call_tool(params, forward, body));
  json reply = {{"id", id}, {"jsonrpc", "2.0"}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "initialize") {
    reply["result"] = initialize(params);
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", tools()}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return common::dump(reply);
}

void stdio(std::uint16_t port) {
  // Every call allocates and frees buffers the size of its reply (and an
  // inline submission the size of its ZIP). Left to the allocator's
  // defaults, that memory goes back to the system after each call (large
  // blocks are mapped and unmapped on their own) and is faulted in, page
  // by page and zeroed by the kernel, again by the next: on a virtual
  // machine more time than the call's own work. The bridge keeps its heap
  // instead: blocks up to 32 MiB (the allocator's most) come from it, and
  // up to 128 MiB of free memory stay. That does not hold for every block:
  // this thread's arena grows in heaps of at most 64 MiB, and what does not
  // fit is mapped on its own all the same. So the largest buffer, the call
  // body (tens of megabytes for a submission), is kept by the loop below.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  CallClient client(port);
  Forward forward = [&client](std::string_view body) { return client.post(body); };
  Body body;  // kept from call to call, with the memory of the largest
  LineReader input;
  while (auto line = input.next()) {
    if (auto reply = answer(*line, forward, body)) write_line(*reply);
  }
}

}  // namespace drafts
