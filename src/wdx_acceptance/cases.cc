/*
 * Turns the submitted JSON into checked cases and proves them consistent with the project's data
 * dictionary before anything runs. load_dictionary and cases validate each side alone, then
 * check_case_dictionary walks the cases in order, keeping a map of written values that later reads
 * must confirm. matches_reply is used afterwards, on frames received. Byte offsets are read
 * without checks of their own, so a frame must pass is_valid_v1 before its command or payload is
 * touched.
 */
#include "wdx_acceptance/cases.h"

#include <array>
#include <map>
#include <optional>
#include <set>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "project/parse.h"
#include "wdx/hex.h"

namespace wdx_acceptance {
namespace {

using common::Error;
using nlohmann::json;

constexpr std::string_view kSuffix = ".wdx.json";
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kEntryHeader = 5;  // ADDR(2) TYPE LEN(2)

struct VariableType {
  std::string_view name;
  unsigned char code;
  std::optional<std::size_t> length;  // none: any length (STR)
};

constexpr std::array<VariableType, 10> kTypes{{
    {"U8", 0x01, 1},   {"U16", 0x02, 2}, {"U32", 0x03, 4}, {"I8", 0x04, 1},
    {"I16", 0x05, 2},  {"I32", 0x06, 4}, {"F32", 0x07, 4}, {"STR", 0x10, std::nullopt},
    {"ICON", 0x11, 2}, {"COLOR", 0x12, 2},
}};
constexpr unsigned char kStr = 0x10;

// Names match exactly, including case. The result points into the constant table and is null for
// an unknown name or a value that is not text.
const VariableType* type_named(const json& value) {
  auto name = common::text(value);
  if (!name) return nullptr;
  for (const auto& type : kTypes) {
    if (type.name == *name) return &type;
  }
  return nullptr;
}

const VariableType& type_of(unsigned char code) {
  for (const auto& type : kTypes) {
    if (type.code == code) return type;
  }
  throw Error("字典变量类型无效。");
}

bool named(const json& element) {
  auto name = common::text(common::arg(element, "name"));
  return name && !common::trim(*name).empty();
}

// Checks the array `member` of the dictionary: named elements with a
// unique `key` in [minimum, 65535]; variables also need a known type.
void check_items(const json& dictionary, std::string_view member, std::string_view key,
                 std::uint64_t minimum) {
  const json& items = common::arg(dictionary, member);
  if (!items.is_array()) throw Error("字典需提供 variables 和 pages。");
  std::set<std::uint64_t> seen;
  for (const auto& element : items) {
    auto value = common::non_negative_integer(common::arg(element, key));
    // The range is tested before the insert, and a failed insert reveals a duplicate. Variables
    // start at 256 and pages at 1, as load_dictionary passes them; an empty array is accepted.
    if (!named(element) || !value || *value < minimum || *value > 65535 ||
        !seen.insert(*value).second) {
      throw Error("字典项名称、地址或页号无效或重复。");
    }
    if (member == "variables" && type_named(common::arg(element, "type")) == nullptr) {
      throw Error("字典变量类型无效。");
    }
  }
}

// Big-endian: the bytes 01 2C give 300. The caller must make sure that both bytes exist.
unsigned be16(const wdx::Bytes& bytes, std::size_t at) {
  return static_cast<unsigned>(bytes[at]) << 8 | bytes[at + 1];
}

// CMD's payload inside a valid frame: after the 6 bytes up to CMD, before the CRC.
wdx::Bytes frame_payload(const wdx::Bytes& frame) {
  // A 14-byte frame has a 6-byte payload, from offset 6 to 11. Frames under 8 bytes would give a
  // reversed range, so only validated frames may come here.
  return wdx::Bytes(frame.begin() + 6, frame.end() - 2);
}

// The payload must begin with 0, the command sent and 0, such as 00 80 00 for a write. Further
// bytes are allowed.
bool is_success_ack(const Case& c) {
  return c.reply == kAck && c.payload.size() >= 3 && c.payload[0] == 0 &&
         c.payload[1] == c.command() && c.payload[2] == 0;
}

// Ties each command to one reply type: writes and page changes to kAck, reads to kReport,
// handshakes to kHello. The checks on whole lists in cases rely on this pairing.
void check_by_command(const Case& c) {
  switch (c.command()) {
    case kWrite:
    case kPage:
      if (!is_success_ack(c)) throw Error("写变量或切页需要断言成功 ACK。");
      return;
    case kRead:
      if (c.reply != kReport || c.payload.empty()) throw Error("读变量需要断言 0xA1 完整载荷。");
      return;
    case kHandshake:
      // Eight bytes are the six up to the command plus the CRC, so a handshake is sent without
      // payload.
      if (c.send.size() != 8 || c.reply != kHello) throw Error("握手应等待 0xA2。");
      return;
    default:
      throw Error("自动验收支持握手、读写变量和切页。");
  }
}

Case parse_case(const json& element) {
  Case c;
  auto name = common::text(common::arg(element, "name"));
  if (!name || name->size() > kMaxCaseName || common::trim(*name).empty()) {
    throw Error("验收用例需要名称。");
  }
  c.name = *name;
  auto send = common::text(common::arg(element, "send"));
  if (!send) throw Error("缺少发送 HEX。");
  c.send = wdx::decode(*send);
  // Must come before check_by_command, because command() reads send[5] without a bounds check.
  if (!wdx::protocol::is_valid_v1(c.send)) throw Error("发送帧长度、版本或 CRC 无效。");
  auto reply = common::non_negative_integer(common::arg(element, "reply"));
  if (!reply || (*reply != kReport && *reply != kHello && *reply != kAck)) {
    throw Error("应答命令字无效。");
  }
  c.reply = static_cast<std::uint8_t>(*reply);
  // An absent payload stays empty. Reads, writes and page changes then fail in check_by_command,
  // while a handshake accepts it and matches_reply applies its general rule.
  if (auto payload = common::text(common::arg(element, "payload"))) c.payload = wdx::decode(*payload);
  check_by_command(c);
  return c;
}

struct Dictionary {
  std::map<unsigned, unsigned char> variables;  // address -> type code
  std::set<unsigned> pages;
};

// Expects a dictionary that load_dictionary has passed: its range check makes the casts lossless,
// and its duplicate check means no address overwrites another.
Dictionary index(const json& dictionary) {
  Dictionary out;
  for (const auto& v : common::arg(dictionary, "variables")) {
    const auto* type = type_named(common::arg(v, "type"));
    auto address = common::non_negative_integer(common::arg(v, "address"));
    if (type && address) out.variables[static_cast<unsigned>(*address)] = type->code;
  }
  for (const auto& p : common::arg(dictionary, "pages")) {
    if (auto i = common::non_negative_integer(common::arg(p, "index"))) out.pages.insert(static_cast<unsigned>(*i));
  }
  return out;
}

using Pending = std::map<unsigned, wdx::Bytes>;

// Walks the variable entries of `entries`; returns their addresses in order.
std::vector<unsigned> walk_entries(const wdx::Bytes& entries, bool is_write, const Dictionary& dict,
                                   Pending& pending) {
  if (entries.empty()) throw Error("用例缺少变量条目。");
  std::vector<unsigned> addresses;
  std::size_t pos = 0;
  while (pos < entries.size()) {
    // A whole header must remain before be16 reads it, so one to four trailing bytes are an error.
    // The count is tested as another entry begins, which allows 32 and refuses the 33rd.
    if (entries.size() - pos < kEntryHeader || addresses.size() == kMaxEntries) {
      throw Error("变量条目长度或数量无效。");
    }
    unsigned address = be16(entries, pos);
    unsigned char code = entries[pos + 2];
    std::size_t length = be16(entries, pos + 3);
    auto variable = dict.variables.find(address);
    if (variable == dict.variables.end()) throw Error("用例引用了字典外的变量。");
    const auto& type = type_of(variable->second);
    bool repeated = std::find(addresses.begin(), addresses.end(), address) != addresses.end();
    // The entry must agree with the type the dictionary declares, not just with itself. The header
    // check above keeps the subtraction from wrapping.
    if (code != type.code || entries.size() - pos - kEntryHeader < length ||
        (type.length && *type.length != length) || repeated) {
      throw Error("变量条目的类型、长度或地址无效。");
    }
    auto begin = entries.begin() + static_cast<std::ptrdiff_t>(pos + kEntryHeader);
    wdx::Bytes data(begin, begin + static_cast<std::ptrdiff_t>(length));
    if (code == kStr) {
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (auto bad = common::invalid_utf8_at(text)) {
        throw Error("STR 值必须为 UTF-8。", {common::invalid_utf8_message(*bad)});
      }
    }
    // A write records its value, replacing an earlier one still pending for that address. A read
    // clears it only when it expects the same bytes: after writing 5 to address 300, a read
    // expecting 4 leaves the entry pending, and so does a read placed before the write.
    if (is_write) {
      pending[address] = data;
    } else if (auto it = pending.find(address); it != pending.end() && it->second == data) {
      pending.erase(it);
    }
    addresses.push_back(address);
    // For example, 01 00 02 00 02 00 07 is address 256, type U16, length 2, value 7; pos moves
    // from 0 to 7 and the walk ends.
    pos += kEntryHeader + length;
  }
  return addresses;
}

void check_page(const Case& c, const Dictionary& dict) {
  auto payload = frame_payload(c.send);
  if (payload.size() != 2 || !dict.pages.contains(be16(payload, 0))) {
    throw Error("切页用例引用了字典外的页面。");
  }
}

void check_read(const Case& c, const Dictionary& dict, Pending& pending) {
  auto request = frame_payload(c.send);
  // Each address takes two bytes, so 2 to 32 bytes hold 1 to 16 addresses.
  if (request.size() < 2 || request.size() > 32 || request.size() % 2 != 0) {
    throw Error("读变量请求需要 1–16 个完整地址。");
  }
  auto addresses = walk_entries(c.payload, false, dict, pending);
  std::vector<unsigned> requested;
  for (std::size_t i = 0; i < request.size(); i += 2) requested.push_back(be16(request, i));
  // Comparing the vectors checks number and order together; a missing, extra or swapped entry
  // fails.
  if (addresses != requested) throw Error("回读断言须按请求地址顺序填写。");
}

}  // namespace

json load_dictionary(const project::FileMap& files) {
  const std::string* found = nullptr;
  for (const auto& [path, bytes] : files) {
    if (path.size() < kSuffix.size() || !path.ends_with(kSuffix)) continue;
    // A second match is refused rather than chosen between, since the map's order would otherwise
    // decide which dictionary counts.
    if (found != nullptr || bytes.size() > kMaxDictionaryBytes) {
      throw Error("请提供一份小于 512 KiB 的 WDX 字典。");
    }
    found = &bytes;
  }
  if (found == nullptr) throw Error("请提交项目 .wdx.json。");
  json dictionary = project::parse_json(*found);
  if (common::text(common::arg(dictionary, "protocol")) != std::string("WDX") ||
      common::non_negative_integer(common::arg(dictionary, "version")) != 1u) {
    throw Error("数据字典需声明 WDX v1。");
  }
  check_items(dictionary, "variables", "address", 256);
  check_items(dictionary, "pages", "index", 1);
  return dictionary;
}

std::vector<Case> cases(const json& value) {
  if (!value.is_array() || value.empty() || value.size() > kMaxCases) {
    throw Error("请提供 1–16 个验收用例。");
  }
  std::vector<Case> out;
  for (const auto& element : value) out.push_back(parse_case(element));
  auto any = [&](auto predicate) { return std::any_of(out.begin(), out.end(), predicate); };
  // Only a handshake can expect kHello, so looking at the replies is enough. In the same way
  // kReport below stands for a read.
  if (!any([](const Case& c) { return c.reply == kHello; })) throw Error("验收用例需要包含握手。");
  // A first, coarse test; whether the read comes later and expects the written value is settled in
  // check_case_dictionary.
  if (any([](const Case& c) { return c.command() == kWrite; }) &&
      !any([](const Case& c) { return c.reply == kReport; })) {
    throw Error("写变量需要搭配回读断言。");
  }
  return out;
}

void check_case_dictionary(const std::vector<Case>& list, const json& dictionary) {
  Dictionary dict = index(dictionary);
  // Shared by all cases of the list, so a value written in one case can be confirmed in any later
  // one.
  Pending pending;
  for (const auto& c : list) {
    switch (c.command()) {
      case kPage:
        check_page(c, dict);
        break;
      case kRead:
        check_read(c, dict, pending);
        break;
      case kWrite:
        walk_entries(frame_payload(c.send), true, dict, pending);
        break;
      default:
        break;  // handshakes carry no variables
    }
  }
  if (!pending.empty()) throw Error("写入的变量值需要在后续回读用例中逐项验证。");
}

bool matches_reply(std::string_view hex, const Case& c) {
  wdx::Bytes bytes;
  try {
    bytes = wdx::decode(hex);
  } catch (const Error&) {
    return false;
  }
  // Validity is tested first because bytes[5] needs a complete frame.
  if (!wdx::protocol::is_valid_v1(bytes) || bytes[5] != c.reply) return false;
  // A handshake without an expected payload accepts any 14-byte answer whose first payload byte is
  // 1.
  if (c.reply == kHello && c.payload.empty()) return bytes.size() == 14 && bytes[6] == 1;
  // Sizes must agree before the bytes are compared, so a longer answer that merely starts with the
  // expected payload does not match.
  return bytes.size() - wdx::protocol::kOverhead == c.payload.size() + 1 &&
         std::equal(c.payload.begin(), c.payload.end(), bytes.begin() + 6);
}

// submit stores this form and compares it on repeats and follow-ups. Encoding the decoded bytes
// again removes differences in how the HEX was written, and a change to these fields would make
// suites in stored reports compare unequal.
json case_record(const Case& c) {
  return {{"name", c.name}, {"payload", wdx::hex(c.payload)}, {"reply", c.reply}, {"send", wdx::hex(c.send)}};
}

}  // namespace wdx_acceptance
