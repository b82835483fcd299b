// Test support for the launcher's core: a manual main loop with a settable
// clock, a view that records what it was told, and a temporary bundle
// whose service is the fake (fake_service.py) or the real service on free
// ports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/assistant.h"
#include "launcher/core/ui.h"

namespace launcher::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Posted tasks run only inside run_until/drain, on the test's thread;
// timers fire only on tick().
class ManualLoop : public Loop {
 public:
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) override;
  Clock::time_point now() override { return now_; }

  void advance(Clock::duration d) { now_ += d; }
  void set_now(Clock::time_point t) { now_ = t; }
  // Fires every live timer once.
  void tick();
  std::size_t live_timers() const;
  // Posted tasks run so far.
  std::size_t executed() const { return executed_; }
  // Runs posted tasks until `done` holds; fails the test after `cap`.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds cap = 120s);
  // Runs what has been posted so far.
  void drain();

 private:
  struct TimerState {
    std::function<void()> tick;
    bool alive = true;
  };
  class Handle;
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::shared_ptr<TimerState>> timers_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::size_t executed_ = 0;
};

class RecordingView : public View {
 public:
  void set_title(const std::string& t) override { title = t; }
  void set_status(const std::string& s) override {
    status = s;
    statuses.push_back(s);
  }
  void set_button(Button b, const std::string& t, bool enabled) override { buttons[b] = {t, enabled}; }
  void present() override { ++presents; }
  void close() override { ++closes; }
  void open(const std::string& uri) override { opened.push_back(uri); }

  struct State {
    std::string title;
    bool enabled = false;
  };
  std::string title, status;
  std::vector<std::string> statuses;
  std::map<Button, State> buttons;
  int presents = 0, closes = 0;
  std::vector<std::string> opened;
};

// The probe's good answer, and answers by shape.
nlohmann::json answer(int status, const std::string& body,
                      const nlohmann::json& allow_origin = "https://studio.quelor.example");
nlohmann::json good_answer();

// A text constant as a std::string, to compare or join.
inline std::string s(std::string_view v) { return std::string(v); }

std::uint16_t free_port();
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data);
// Waits (up to two minutes) until `p` exists.
void wait_file(const fs::path& p);

// A temporary home, support folder and bundle.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  fs::path root, home, bundle, macos, support;
  std::uint16_t port, tls_port;
  bool fake_serves = false;

  // Makes the bundle's service the fake with `config` (port and tlsPort
  // filled in unless given).
  void install_fake(nlohmann::json config);
  // Makes the bundle's service a wrapper around the real service on free
  // ports with its state in root/state; its certificate is then
  // root/state/tls/local.cer.
  void install_real_service();
  fs::path state() const { return root / "state"; }
  // A certificate pair made the service's way, as DER and PEM files
  // under root/pair.
  void make_pair();
  fs::path pair_dir() const { return root / "pair"; }

  Config config() const;
  // Creates and launches the Assistant; when the fake was installed to
  // serve, returns once it does.
  std::shared_ptr<Assistant> start(const Config& config);
  // What the fake recorded, once it has.
  nlohmann::json record() const;
  std::vector<std::string> probes() const;
  std::vector<std::string> https_probes() const;
  int sigints() const;

  std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

}  // namespace launcher::testing

namespace launcher::testing {

// Runs a shell command line; fails the test when it does not exit 0.
void shell(const std::string& command_line);
// Adds the DER certificate `der_file` to the NSS database `db` (created
// without a password when missing) with trust `trust`.
void nss_add(const fs::path& db, const fs::path& der_file, const std::string& trust = "P,,");
// certutil's listing of `nickname` in `db`, or "" when it is not there.
std::string nss_trust_of(const fs::path& db, const std::string& nickname);
// Ticks until the service answered ready and the HTTPS result is shown.
void poll_until_https_reported(Sandbox& box, Assistant& assistant);

}  // namespace launcher::testing
