/*
 * Holds the list of tools the MCP server offers, and answers two questions from it: what to send
 * for tools/list, and whether a called name is known. Both go through one table, so a tool is
 * listed and accepted together or not at all. The argument schemas are kept as JSON text and
 * become JSON values when the list is built; the name check doesn't touch them.
 */
#include "drafts/tools.h"

#include <array>
#include <vector>

namespace drafts {
namespace {

using nlohmann::json;

// One argument of a tool. The schema is parsed at run time, so a typo in it compiles and makes
// tools() throw at that row, failing the whole list.
struct Property {
  const char* name;
  const char* schema;  // JSON text
};

// One row of the table. Names in `required` must repeat the name of a property exactly, since
// tools() copies both lists without comparing them.
struct Tool {
  const char* name;
  const char* description;
  std::vector<const char*> required;
  std::vector<Property> properties;
};

constexpr const char* kString = R"({"type":"string"})";
constexpr const char* kUuid = R"({"type":"string","format":"uuid"})";
constexpr const char* kBoolean = R"({"type":"boolean"})";
// Keys are free and values must be strings, as in {"main.lua":"print(1)"}: file names mapped to
// their text.
constexpr const char* kFiles = R"({"type":"object","additionalProperties":{"type":"string"}})";
constexpr const char* kSession = R"({"type":"string","description":"WDX 上位机复制的会话 ID"})";
constexpr const char* kCursor = R"({"type":"integer","minimum":0})";
// The adjacent literals join into one JSON text, so a piece alone is not valid JSON and the commas
// at the seams matter. `payload` is left out of "required", which lets a case omit it.
constexpr const char* kCases = R"({"type":"array","minItems":1,"maxItems":16,"items":{"type":"object","properties":{)"
                               R"("name":{"type":"string"},"send":{"type":"string","description":"下行帧 HEX"},)"
                               R"("reply":{"type":"integer","description":"预期上行命令字，以十进制填写"},)"
                               R"("payload":{"type":"string","description":"期望完整载荷 HEX。握手可省略。"}},)"
                               R"("required":["name","send","reply"]}})";

// Built on the first call and shared by later ones. The array size must equal the number of rows:
// one row too many does not compile, one too few leaves an empty row whose null name would break
// the comparison in is_tool.
const std::array<Tool, 16>& table() {
  static const std::array<Tool, 16> rows = {{
      {"list_source_projects", "列出本机源码项目", {}, {}},
      {"get_wdx_protocol", "读取Ostrel WDX v1 协议规范全文", {}, {}},
      {"submit_wdx_acceptance",
       "上传 WDX 项目并后台验收。使用同一验收用例修复失败任务时传 previous_run。",
       {"name", "request_id", "uart_id", "cases"},
       {{"name", kString},
        {"board", kString},
        {"files", kFiles},
        {"archive_path", kString},
        {"request_id", kUuid},
        {"previous_run", kUuid},
        {"mode", R"({"enum":["simulation","hardware"],"default":"simulation"})"},
        {"uart_id", R"({"type":"integer","minimum":0,"maximum":127})"},
        {"cases", kCases}}},
      {"get_wdx_acceptance", "查询本机 WDX 验收结果和失败报文", {"run_id"}, {{"run_id", kUuid}}},
      {"run_source_project",
       "运行已打开的本机源码项目",
       {"project_id"},
       {{"project_id", kString},
        {"screenshot", kBoolean},
        {"wait_ms", R"({"type":"integer","minimum":0,"maximum":8000})"}}},
      {"get_source_project_run",
       "读取本机源码项目的模拟器日志和画面",
       {"project_id"},
       {{"project_id", kString}, {"screenshot", kBoolean}}},
      {"submit_source_draft",
       "提交源码 ZIP 草稿，网页上确认后运行",
       {"name", "summary"},
       {{"name", kString}, {"files", kFiles}, {"summary", kString}, {"archive_path", kString}}},
      {"get_source_draft", "查询草稿和审核状态", {"draft_id"}, {{"draft_id", kString}}},
      {"get_source_run",
       "读取已应用草稿的预览状态",
       {"draft_id"},
       {{"draft_id", kString}, {"screenshot", kBoolean}}},
      {"verify_source_interactions",
       "点击已应用草稿并验证业务状态",
       {"draft_id", "run_id", "steps"},
       {{"draft_id", kString},
        {"run_id", kString},
        {"steps", R"({"type":"array","items":{"type":"object"}})"}}},
      {"list_flash_ports", "枚举本机串口和推荐端口", {}, {}},
      {"wdx_read_frames",
       "从 Studio 授权的本机 WDX 会话读取报文，使用 cursor 增量读取",
       {"session"},
       {{"session", kSession}, {"after", kCursor}}},
      {"wdx_send_frame",
       "向 Studio 授权的本机 WDX 会话发送一条完整 WDX v1 下行 HEX 帧并读取报文",
       {"session", "hex"},
       {{"session", kSession}, {"after", kCursor}, {"hex", kString}}},
      {"prepare_design_flash",
       "从本机导出的组态项目 ZIP 生成烧录产物，返回 artifactId",
       {"archive_path"},
       {{"archive_path", R"({"type":"string","description":"本机组态项目 ZIP 的绝对路径"})"},
        {"included_modules", R"({"type":"array","items":{"type":"string"}})"}}},
      {"start_project_flash",
       "启动设备烧录。仅在用户要求写入设备时调用。同一请求重试使用原 request_id",
       {"request_id"},
       {{"project_id", R"({"type":"string","description":"本机已导入且已应用的源码项目 ID，与 artifact_id 二选一"})"},
        {"artifact_id", R"({"type":"string","description":"prepare_design_flash 返回的组态烧录产物 ID"})"},
        {"request_id", R"({"type":"string","description":"本次烧录的 UUID，网络重试时保持不变"})"},
        {"port", R"({"type":"string","description":"明确指定串口。省略时仅在唯一推荐串口存在时自动选择"})"},
        {"mode", R"({"enum":["script","full"],"default":"script"})"},
        {"soc_path",
         R"({"type":"string","description":"源码项目可指定本机匹配的 SOC 文件绝对路径。省略时自动探测或使用项目内置固件"})"}}},
      {"get_flash_job",
       "按任务 ID 或请求 ID 查询烧录进度、日志和结果",
       {},
       {{"job_id", kString}, {"request_id", kString}}},
  }};
  return rows;
}

}  // namespace

json tools() {
  json list = json::array();
  for (const auto& tool : table()) {
    // Both containers start out empty, not null, so a tool without arguments still gets a full
    // schema: list_flash_ports yields {"properties":{},"required":[],"type":"object"}.
    json schema = {{"properties", json::object()}, {"required", json::array()}, {"type", "object"}};
    // Parsing nests the schema as an object; assigning the text itself would put an escaped string
    // there.
    for (const auto& property : tool.properties) schema["properties"][property.name] = json::parse(property.schema);
    for (const char* name : tool.required) schema["required"].push_back(name);
    list.push_back({{"description", tool.description}, {"inputSchema", schema}, {"name", tool.name}});
  }
  return list;
}

// An exact, case-sensitive match against each row. call_tool asks this before it writes a body, so
// an unknown name gets an error result without a request to the service.
bool is_tool(std::string_view name) {
  for (const auto& tool : table()) {
    if (name == tool.name) return true;
  }
  return false;
}

}  // namespace drafts
