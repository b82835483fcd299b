#include "wdx_acceptance/simulate.h"

#include <boost/regex.hpp>
#include <fmt/core.h>

#include "common/error.h"
#include "common/json.h"
#include "preview/previews.h"

namespace wdx_acceptance {
namespace {

using nlohmann::json;

constexpr std::size_t kKeptLogs = 100;

std::string lua_bytes(const wdx::Bytes& bytes) {
  std::string out = "\"";
  for (unsigned char b : bytes) out += fmt::format("\\{:03d}", b);
  return out + "\"";
}

std::string trim_blanks(const std::string& text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Stops the private registry's run however the stage ends.
struct StopAll {
  preview::Previews& previews;
  ~StopAll() { previews.stop_all(); }
};

}  // namespace

std::string harness(unsigned uart, const std::vector<Case>& cases) {
  std::string packets;
  for (const auto& c : cases) packets += (packets.empty() ? "" : ",") + lua_bytes(c.send);
  return fmt::format(
      "do local sys=require \"sys\" local port={} local packets={{{}}} local queue=\"\" local callback=nil "
      "local step=0 local old=uart or {{}} "
      "uart=setmetatable({{"
      "setup=function(id,...) if id~=port then return old.setup(id,...) end return 0 end,"
      "on=function(id,event,fn,...) if id~=port then return old.on(id,event,fn,...) end "
      "if event==\"receive\" then callback=fn end end,"
      "read=function(id,count,...) if id~=port then return old.read(id,count,...) end "
      "count=count or #queue local out=queue:sub(1,count) queue=queue:sub(count+1) return out end,"
      "write=function(id,data,...) if id~=port then return old.write(id,data,...) end "
      "if step>0 then local hex={{}} for i=1,#data do hex[#hex+1]=string.format(\"%02X\",data:byte(i)) end "
      "log.info(\"wdx_acceptance\",\"WDX_TEST_TX \"..step..\" \"..table.concat(hex,\" \")) end return #data end"
      "}},{{__index=old}}) "
      "sys.taskInit(function() for _=1,50 do if callback then break end sys.wait(100) end "
      "if not callback then return end "
      "for i,packet in ipairs(packets) do step=i queue=packet callback(port,#packet) sys.wait(900) end end) end",
      uart, packets);
}

json results_from_logs(const json& logs, const std::vector<Case>& cases) {
  static const boost::regex kMarker("WDX_TEST_TX ([0-9]+) ([0-9A-F ]+)");
  std::vector<json> received(cases.size(), json::array());
  for (const auto& entry : logs) {
    auto line = common::text(entry);
    boost::smatch m;
    if (!line || !boost::regex_search(*line, m, kMarker)) continue;
    std::string number = m[1].str();
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    if (number.empty() || number.size() > 3) continue;
    std::size_t n = std::stoul(number);
    if (n >= 1 && n <= cases.size()) received[n - 1].push_back(trim_blanks(m[2].str()));
  }
  json results = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bool passed = std::any_of(received[i].begin(), received[i].end(),
                              [&](const json& hex) { return matches_reply(hex.get<std::string>(), cases[i]); });
    results.push_back({{"name", cases[i].name}, {"passed", passed}, {"received", received[i]}});
  }
  return results;
}

bool is_error_line(std::string_view line) {
  std::string lower(line);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("stack traceback") != std::string::npos || lower.find("lua panic") != std::string::npos ||
         lower.find("] e/user") != std::string::npos;
}

void simulate(const SimulatorContext& context, Task& task, const Cancel& cancel) {
  preview::Previews previews;
  StopAll stop{previews};
  const json& project_id = task.report["projectId"];
  previews.start_with_harness(task.dir, context.engine, context.libs, context.tool, {{"id", project_id}},
                              harness(task.uart, task.cases));
  auto run = previews.get(project_id.get<std::string>());
  if (!run) throw common::Error("模拟器未创建。");
  auto deadline = std::chrono::steady_clock::now() + context.deadline;
  for (;;) {
    json status = run->status_with_frames(false, false);
    task.report["validation"] = common::arg(status, "validation");
    json logs = common::arg(status, "logs").is_array() ? status["logs"] : json::array();
    std::size_t skip = logs.size() > kKeptLogs ? logs.size() - kKeptLogs : 0;
    task.report["simulatorLogs"] = json(logs.begin() + static_cast<std::ptrdiff_t>(skip), logs.end());
    json results = results_from_logs(logs, task.cases);
    task.report["simulation"] = results;
    if (common::arg(status, "phase") == "failed") throw common::Error(kSimulationFailed);
    for (const auto& entry : logs) {
      if (entry.is_string() && is_error_line(entry.get<std::string>())) throw common::Error(kSimulationFailed);
    }
    if (std::all_of(results.begin(), results.end(), [](const json& r) { return r["passed"] == true; })) return;
    if (std::chrono::steady_clock::now() >= deadline || !run->active()) throw common::Error(kSimulationFailed);
    if (cancel.wait_for(context.poll)) throw Cancelled{};
  }
}

Stages simulator_only(SimulatorContext context) {
  return {[context](Task& task, const Cancel& cancel) { simulate(context, task, cancel); },
          [](Task&, const Cancel&) { throw common::Error("助手尚未配置测试设备。"); }};
}

}  // namespace wdx_acceptance
