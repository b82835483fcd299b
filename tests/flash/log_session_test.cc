// The device-log operations over ports that only the stand-in tool's
// listing knows: the request checks, the baud-rate and marker rules, the
// session thread's ends driven by the tool's output switches, and what
// reads the session (port listing, device lock, shutdown).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "flash/flash.h"
#include "flash/log_session.h"
#include "flash/messages.h"
#include "log_fixture.h"
#include "service_fixture.h"

namespace {

using common::json;
using flash_test::error_of;
using namespace std::chrono_literals;
using flash_test::kLogPatience;
using flash_test::kLogToken;

constexpr char kOther[] = "fedcba9876543210fedcba9876543210";
constexpr char kLogPort[] = "/dev/cu.logtest1";
constexpr char kLogPort2[] = "/dev/cu.logtest2";

// A tool that says nothing until it is stopped.
json silent() { return {{"output", json::array()}, {"hang", true}}; }

json entry_line(const std::string& raw) { return {{"type", "log_entry"}, {"entry", {{"raw", raw}}}}; }

class LogSession : public flash_test::ServiceTest {
 protected:
  // Ports without devices; `log` holds the tool's switches for both
  // "log view" and "log view-binary".
  void ports(const json& log, std::vector<json> entries = {}) {
    if (entries.empty()) entries = {{{"port_name", kLogPort}}, {{"port_name", kLogPort2}}};
    list_only(entries, {{"log view", log}, {"log view-binary", log}});
  }

  json request(const std::string& port = kLogPort, const std::string& token = kLogToken) {
    json listing = service_->ports();
    for (const auto& record : listing["ports"]) {
      if (record["port_name"] == port) return {{"port", port}, {"portIdentity", record["identity"]}, {"token", token}};
    }
    ADD_FAILURE() << "no port " << port << " in " << listing.dump();
    return json::object();
  }

  // Polls log/status until the thread has ended; the last status.
  json wait_stopped(const std::string& token = kLogToken) {
    const auto give_up = std::chrono::steady_clock::now() + kLogPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      json status = service_->log_status({{"token", token}});
      if (status["running"] != true) return status;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "session still running";
    return json();
  }

  // Whether both of the port's locks can be taken now.
  bool port_free(const std::string& port = kLogPort) {
    try {
      service_->lock_serial_port(port);
      return true;
    } catch (const common::Error&) {
      return false;
    }
  }

  // The --baud and mode of every log call of the tool, in order.
  std::vector<std::pair<std::string, std::string>> tries() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& args : calls()) {
      if (args.empty() || args[0] != "log") continue;
      auto baud = std::find(args.begin(), args.end(), "--baud");
      std::string mode = args[1];
      if (std::find(args.begin(), args.end(), "--probe") != args.end()) mode += " --probe";
      out.emplace_back(baud + 1 < args.end() ? *(baud + 1) : "", mode);
    }
    return out;
  }
};

TEST_F(LogSession, TokensAreCheckedByEveryOperation) {
  ports({{"output", json::array()}});
  service();
  for (const json& token : {json("0123456789abcdef0123456789abcde"), json("0123456789ABCDEF0123456789ABCDEF"),
                            json(42), json(nullptr), json("0123456789abcdef0123456789abcdeg")}) {
    json body = request();
    body["token"] = token;
    EXPECT_EQ(error_of([&] { service_->logs(body); }), "项目编号无效。") << token;
    EXPECT_EQ(error_of([&] { service_->log_status(body); }), "项目编号无效。") << token;
    EXPECT_EQ(error_of([&] { service_->log_close(body); }), "项目编号无效。") << token;
  }
}

TEST_F(LogSession, WithoutASessionStatusAndCloseAnswerDisconnected) {
  ports({{"output", json::array()}});
  service();
  json disconnected = {{"logs", json::array()}, {"running", false}, {"status", "设备已断开。"}};
  EXPECT_EQ(service_->log_status({{"token", kLogToken}}), disconnected);
  EXPECT_EQ(service_->log_close({{"token", kLogToken}}), disconnected);
}

TEST_F(LogSession, BaudRateIsTheRequestsWhenInRangeElseThePortsDefault) {
  struct Case {
    json entry;
    json baud;
    std::string used;
  } cases[] = {
      {{{"port_name", kLogPort}}, 115200, "115200"},
      {{{"port_name", kLogPort}}, 300, "300"},
      {{{"port_name", kLogPort}}, 12000000, "12000000"},
      {{{"port_name", kLogPort}}, 250, "115200"},
      {{{"port_name", kLogPort}}, 20000000, "115200"},
      {{{"port_name", kLogPort}}, 115200.5, "115200"},
      {{{"port_name", kLogPort}}, "115200", "115200"},
      {{{"port_name", kLogPort}}, -1, "115200"},
      {{{"port_name", kLogPort}}, nullptr, "115200"},
      {{{"port_name", kLogPort}, {"vid", "1a86"}, {"pid", "55d3"}}, 250, "6000000"},
      {{{"port_name", kLogPort}, {"vid", "1a86"}, {"pid", "55d3"}}, nullptr, "6000000"},
      {{{"port_name", kLogPort}, {"nativeUsbRole", "soc"}}, 20000000, "3000000"},
      {{{"port_name", kLogPort}, {"nativeUsbRole", "soc"}, {"vid", "1a86"}, {"pid", "55d3"}}, nullptr, "3000000"},
  };
  for (const auto& c : cases) {
    ports({{"output", json::array()}}, {c.entry});
    service();
    std::filesystem::remove(root_ / "lab" / "calls.jsonl");
    json body = request();
    if (!c.baud.is_null()) body["baudRate"] = c.baud;
    service_->logs(body);
    wait_stopped();
    auto seen = tries();
    ASSERT_FALSE(seen.empty()) << c.entry << " " << c.baud;
    EXPECT_EQ(seen.front(), std::make_pair(c.used, std::string("view-binary --probe"))) << c.entry << " " << c.baud;
  }
}

TEST_F(LogSession, StartupMarkersOfThirtyTwoHexDigitsAreCounted) {
  struct Case {
    std::string marker;
    int count;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", 2},
      {"00112233445566778899AABBCCDDEEFF", 2},
      {"00112233445566778899aabbccddeef", 0},
      {"00112233445566778899aabbccddeefg", 0},
  };
  for (const auto& c : cases) {
    std::string line = "STUDIO_READY " + c.marker;
    ports({{"output", {entry_line(line), entry_line("  " + line + " "), entry_line(line + "0")}}});
    service();
    json body = request();
    body["startupMarker"] = c.marker;
    service_->logs(body);
    json status = wait_stopped();
    EXPECT_EQ(status["readyCount"], c.count) << c.marker;
    EXPECT_EQ(status["status"], "设备日志已停止。") << c.marker;
    EXPECT_EQ(status["logs"].size(), 3u);
  }
}

TEST_F(LogSession, ConnectRefusals) {
  ports(silent(), {{{"port_name", kLogPort}},
                           {{"port_name", kLogPort2}},
                           {{"port_name", "/dev/cu.user"}, {"nativeUsbRole", "user"}},
                           {{"port_name", "/dev/cu.boot"}, {"nativeUsbRole", "boot"}}});
  service();
  EXPECT_EQ(error_of([&] { service_->logs(request("/dev/cu.user")); }), "请选择原生 USB 的 SOC 日志／命令口。");
  EXPECT_EQ(error_of([&] { service_->logs(request("/dev/cu.boot")); }), "请选择原生 USB 的 SOC 日志／命令口。");
  json stale = request();
  stale["portIdentity"] = "0";
  EXPECT_EQ(error_of([&] { service_->logs(stale); }), "所选串口已断开或设备已变化，请刷新端口。");

  {
    // A flash job holds the device.
    flash::LockFile held = service_->lock_device();
    std::string message = error_of([&] { service_->logs(request()); });
    EXPECT_TRUE(message.starts_with("设备正在执行独占操作，请稍后重试。: ")) << message;
  }
  EXPECT_FALSE(service_->state.lock()->session);

  json first = service_->logs(request());
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["status"], "正在连接…");
  EXPECT_EQ(error_of([&] { service_->logs(request(kLogPort2, kOther)); }), "串口正在使用，请稍后重试。");
  std::string same = error_of([&] { service_->logs(request(kLogPort, kLogToken)); });
  EXPECT_TRUE(same.starts_with(std::string(kLogPort) + " 正由设备日志或 WDX 联调使用，请先断开该端口。")) << same;
  // The refusals left the running session alone and the second port free.
  EXPECT_EQ(service_->log_status({{"token", kLogToken}})["running"], true);
  EXPECT_TRUE(port_free(kLogPort2));

  // A job that is running refuses too, even on a free port.
  service_->log_close({{"token", kLogToken}});
  service_->state.lock()->busy = true;
  EXPECT_EQ(error_of([&] { service_->logs(request(kLogPort2, kOther)); }), "串口正在使用，请稍后重试。");
  service_->state.lock()->busy = false;
  EXPECT_TRUE(port_free(kLogPort2));
}

TEST_F(LogSession, AThreadThatCannotStartLeavesNothingBehind) {
  ports(silent());
  flash::Options options;
  options.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  service(options);
  std::string message = error_of([&] { service_->logs(request()); });
  EXPECT_EQ(message, std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_FALSE(service_->state.lock()->session);
  EXPECT_TRUE(port_free());
  EXPECT_NO_THROW(service_->lock_device());
}

TEST_F(LogSession, FinalTextsOfTheThread) {
  struct Case {
    const char* what;
    json log;
    std::string status;
    std::size_t lines;
  } cases[] = {
      {"entry then exit", {{"output", {entry_line("I/main up")}}}, "设备日志已停止。", 1},
      {"entry and error", {{"output", {entry_line("I/main up"), {{"type", "error"}, {"message", "串口已断开"}}}}},
       "设备日志采集失败 · 串口已断开", 1},
      {"errors only", {{"output", {{{"status", "error"}, {"error", "坏了"}}}}}, "设备日志采集失败 · 坏了", 0},
      {"silent", {{"output", json::array()}}, "未读到设备日志，请检查设备是否已启动、串口是否选对。", 0},
      {"entry without text", {{"output", {{{"type", "log_entry"}, {"entry", {{"level", "info"}}}}}}},
       "未读到设备日志，请检查设备是否已启动、串口是否选对。", 0},
  };
  for (const auto& c : cases) {
    ports(c.log);
    service();
    std::filesystem::remove(root_ / "lab" / "calls.jsonl");
    service_->logs(request());
    json status = wait_stopped();
    EXPECT_EQ(status["status"], c.status) << c.what;
    EXPECT_EQ(status["logs"].size(), c.lines) << c.what;
    EXPECT_EQ(status["running"], false) << c.what;
    EXPECT_EQ(tries().size(), c.lines ? 1u : 5u) << c.what;
    EXPECT_TRUE(port_free()) << c.what;
  }
}

TEST_F(LogSession, ASilentToolIsLeftAfterTheQuietLimitAndEveryPairIsTried) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"6000000", "view-binary --probe"}, {"2000000", "view-binary --probe"}, {"1500000", "view-binary --probe"},
      {"115200", "view-binary --probe"},  {"115200", "view"},                 {"6000000", "view"}};
  // A tool that ends without a word: each try ends with it, so every call
  // is on record however slowly the tool starts.
  ports({{"output", json::array()}});
  service();
  json body = request();
  body["baudRate"] = 6000000;
  service_->logs(body);
  EXPECT_EQ(wait_stopped()["status"], "未读到设备日志，请检查设备是否已启动、串口是否选对。");
  EXPECT_EQ(tries(), expected);

  // A tool that never ends: only the quiet limit ends its tries. A call
  // stopped before the tool got to record it is missing from the record,
  // so the record is only some of the pairs, in order.
  std::filesystem::remove(root_ / "lab" / "calls.jsonl");
  ports(silent());
  timing_.log_quiet = 500ms;
  service();
  service_->logs(body);
  EXPECT_EQ(wait_stopped()["status"], "未读到设备日志，请检查设备是否已启动、串口是否选对。");
  auto seen = tries();
  auto next = expected.begin();
  for (const auto& call : seen) {
    next = std::find(next, expected.end(), call);
    ASSERT_NE(next, expected.end()) << call.first << " " << call.second << " out of order";
    ++next;
  }
  EXPECT_TRUE(port_free());
}

TEST_F(LogSession, ToolThatCannotStartFailsTheSession) {
  ports({{"output", json::array()}});
  flash::Options options;
  options.cli = root_ / "missing-tool";
  auto& svc = service(options);
  // The thread body on its own: the listing needs the tool, so the
  // session is made here as log/connect would make it.
  flash::LogContext context;
  context.service = service_;
  context.token = kLogToken;
  context.port_record = {{"port_name", kLogPort}};
  context.baud = 115200;
  context.locks = svc.lock_serial_port(kLogPort);
  svc.state.lock()->session =
      flash::Session{kLogToken, std::chrono::steady_clock::now() + 60s, nullptr, {{"running", true}, {"logs", json::array()}}};
  flash::run_log_session(context);
  json status = svc.log_status({{"token", kLogToken}});
  std::string text = status["status"];
  EXPECT_TRUE(text.starts_with("设备日志采集失败 · 无法启动 " + (root_ / "missing-tool").string() + ": ")) << text;
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(port_free());
}

TEST_F(LogSession, CloseStopsATryAndFreesThePortAtOnce) {
  ports(silent());
  flash::Options options;
  service(options);
  service_->logs(request());
  EXPECT_EQ(service_->ports()["activeLogPort"], kLogPort);
  json closed = service_->log_close({{"token", kLogToken}});
  EXPECT_EQ(closed["running"], false);
  EXPECT_EQ(closed["status"], "设备已断开。");
  EXPECT_TRUE(port_free());
  EXPECT_NO_THROW(service_->lock_device());
  EXPECT_EQ(service_->ports()["activeLogPort"], nullptr);
  // The stopped session stays until a new connect replaces it.
  EXPECT_EQ(service_->log_status({{"token", kLogToken}}), closed);
  EXPECT_EQ(service_->logs(request(kLogPort, kOther))["running"], true);
  EXPECT_EQ(service_->log_status({{"token", kLogToken}})["status"], "设备已断开。");
  EXPECT_EQ(service_->log_close({{"token", kOther}})["running"], false);
}

TEST_F(LogSession, ALapsedLeaseEndsTheSessionAndIsNotRevived) {
  ports(silent());
  // The lock waits exactly until the thread lets go of the port; the limit
  // only guards against a thread that never does. Tries without a pause
  // between them: the thread then mostly ends while the lock is between a
  // failed try and its look at the session, which must not read as a port
  // held elsewhere.
  timing_.lock_wait = kLogPatience;
  timing_.lock_retry = 0ms;
  service();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    service_->logs(request());
    // The page stops polling: cut the lease as time would.
    service_->state.lock()->session->deadline = std::chrono::steady_clock::now();
    // A device-writing operation right after the lapse waits for the thread.
    EXPECT_NO_THROW(service_->lock_device());
    json status = service_->log_status({{"token", kLogToken}});
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["status"], "设备已断开。");
    EXPECT_LE(service_->state.lock()->session->deadline, std::chrono::steady_clock::now());
  }
}

TEST_F(LogSession, AReplacedSessionGetsNothingFromTheOldThread) {
  ports({{"output", {entry_line("I/main up")}}, {"hang", true}});
  service();
  service_->logs(request());
  const auto give_up = std::chrono::steady_clock::now() + kLogPatience;
  while (service_->log_status({{"token", kLogToken}})["logs"].empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  json replacement = {{"running", false}, {"logs", json::array()}, {"status", "x"}};
  service_->state.lock()->session =
      flash::Session{kOther, std::chrono::steady_clock::now() + 60s, nullptr, replacement};
  // The old thread notices within a poll and lets go of the port.
  while (!port_free() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(port_free());
  EXPECT_EQ(service_->log_status({{"token", kOther}}), replacement);
}

TEST_F(LogSession, ShutdownEndsARunningSession) {
  ports(silent());
  service();
  service_->logs(request());
  service_->shutdown();
  EXPECT_EQ(service_->state.lock()->session->running(), false);
  EXPECT_TRUE(port_free());
}

TEST(LogCandidates, RepeatsAreSkipped) {
  using T = flash::LogTry;
  EXPECT_EQ(flash::log_candidates(115200),
            (std::vector<T>{{115200, true}, {6000000, true}, {2000000, true}, {1500000, true}, {115200, false}}));
  EXPECT_EQ(flash::log_candidates(6000000), (std::vector<T>{{6000000, true},
                                                            {2000000, true},
                                                            {1500000, true},
                                                            {115200, true},
                                                            {115200, false},
                                                            {6000000, false}}));
  EXPECT_EQ(flash::log_candidates(3000000).size(), 7u);
}

}  // namespace
