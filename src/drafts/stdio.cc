#include "drafts/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "drafts/local_files.h"
#include "drafts/tools.h"

namespace drafts {
namespace {

using nlohmann::json;

constexpr std::string_view kLatestVersion = "2025-11-25";
constexpr std::string_view kVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

json tool_result(const std::string& text, bool failed) {
  json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
  if (failed) result["isError"] = true;
  return result;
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

json call_tool(const json& params, const Forward& forward) {
  auto name = common::text(common::arg(params, "name"));
  if (!name) return tool_result("缺少工具名称。", true);
  if (!is_tool(*name)) return tool_result("未知工具。", true);
  try {
    json arguments = forwarded_arguments(*name, common::arg(params, "arguments"));
    CallReply reply = forward(common::dump({{"arguments", std::move(arguments)}, {"operation", *name}}));
    json value = parse_reply(reply.body);
    if (reply.status >= 200 && reply.status <= 299) return tool_result(common::dump(value), false);
    auto error = common::text(common::arg(value, "error"));
    return tool_result(error.value_or("调用助手失败。"), true);
  } catch (...) {
    auto error = common::as_error(std::current_exception());
    if (!error) error = common::Error::caused_by("调用助手失败。", std::current_exception());
    return tool_result(error->joined(), true);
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

// Standard output, written whole or failed with the write error.
void write_line(const std::string& line) {
  try {
    common::write_all(STDOUT_FILENO, line + "\n");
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

std::optional<std::string> answer(std::string_view line, const Forward& forward) {
  auto message = common::parse(line);
  if (!message || !message->is_object() || !message->contains("id")) return std::nullopt;
  json reply = {{"id", (*message)["id"]}, {"jsonrpc", "2.0"}};
  auto method = common::text(common::arg(*message, "method"));
  const json& params = common::arg(*message, "params");
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "initialize") {
    reply["result"] = initialize(params);
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", tools()}};
  } else if (method == "tools/call") {
    reply["result"] = call_tool(params, forward);
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return common::dump(reply);
}

void stdio(std::uint16_t port) {
  CallClient client(port);
  Forward forward = [&client](std::string_view body) { return client.post(body); };
  LineReader input;
  while (auto line = input.next()) {
    if (auto reply = answer(*line, forward)) write_line(*reply);
  }
}

}  // namespace drafts
