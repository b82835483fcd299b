// The launcher: starts the assistant service from its bundle, writes its
// output into assistant.log, polls it over HTTP until it is ready, checks
// the local HTTPS listener and offers to trust its certificate, and on quit
// interrupts the service once and waits, without a time limit, until it
// has ended. Nothing ever restarts the service.
//
// Threads: every member runs on the loop's main thread. Probes, the trust
// step and the reaper run elsewhere and hand their results back through
// Loop::post, holding the Assistant weakly; a result that arrives after
// the service ended, during a quit, or after the Assistant is gone changes
// nothing. Create it with `Assistant::create`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/probe.h"
#include "launcher/core/service_process.h"
#include "launcher/core/ui.h"

namespace launcher {

struct Config {
  std::filesystem::path bundle;   // holds Contents/MacOS and Contents/Resources
  std::filesystem::path support;  // the support folder (assistant.log, tls/)
  std::string local_origin;       // with the trailing "/"
  std::string studio_origin;      // with the trailing "/"
  std::string hosted_origin;      // without it: Origin and the allow-origin check
  std::string https_probe;
  std::filesystem::path certificate;  // the service's local.cer
  std::filesystem::path certutil;
  std::filesystem::path home;
  // The NSS database to trust in and read trust from; empty: the
  // browser's default under `home`, decided at each use.
  std::filesystem::path nss_db;
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds not_ready_after{15000};
  std::chrono::milliseconds http_timeout{2000};
  std::chrono::milliseconds https_timeout{3000};

  // The defaults for a bundle and a home directory.
  static Config defaults(const std::filesystem::path& bundle, const std::filesystem::path& home);
};

class Assistant : public std::enable_shared_from_this<Assistant> {
 public:
  static std::shared_ptr<Assistant> create(Config config, std::shared_ptr<View> view,
                                           std::shared_ptr<Loop> loop);
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // Shows the initial state of the window, presents it and starts.
  void did_finish_launching();
  void try_start();
  void update(Loop::Clock::time_point started);
  void check_https();
  void enable_safari();
  void open_local_workspace();
  void open_studio();
  void open_log();

  enum class Reply { now, later };
  // The quit path. `later`: the service has been interrupted and the view's
  // close() answers once it has ended.
  Reply should_terminate();
  // The window's close request, which is the quit button: true when the
  // window may close now.
  bool close_requested();
  // Presents the window for the first link that is exactly the launch
  // link; other links are ignored.
  void open_links(const std::vector<std::string>& links);

  // State, for the window layer and tests.
  const std::string& name() const { return name_; }
  const std::string& status() const { return status_; }
  bool quitting() const { return quitting_; }
  bool checking() const { return checking_; }
  bool service_running() const { return service_.running(); }
  int service_pid() const { return service_.pid(); }
  const std::optional<std::filesystem::path>& log_url() const { return log_url_; }
  const std::optional<std::filesystem::path>& certificate_url() const { return certificate_url_; }

 private:
  struct ButtonState {
    std::string title;
    bool enabled;
  };

  Assistant(Config config, std::shared_ptr<View> view, std::shared_ptr<Loop> loop);
  void set_status(std::string_view status);
  void set_button(Button which, std::string_view title, bool enabled);
  void set_enabled(Button which, bool enabled);
  ButtonState& button(Button which);
  // Runs `work` on a detached thread and `done` with its result on the
  // main thread, unless the Assistant is gone by then.
  template <typename Work, typename Done>
  void in_background(Work work, Done done);
  void http_done(Loop::Clock::time_point started, const ProbeResult& result);
  void https_done(const ProbeResult& result);
  void trust_done(const std::optional<std::string>& message);
  void service_ended();
  bool results_matter() const { return service_.running() && !quitting_; }

  const Config config_;
  const std::shared_ptr<View> view_;
  const std::shared_ptr<Loop> loop_;

  std::string name_;
  std::string local_origin_;
  std::string studio_origin_;
  std::string https_probe_;
  ServiceProcess service_;
  std::string status_;
  ButtonState local_button_, studio_button_, safari_button_, log_button_, quit_button_;
  bool window_ = false;
  std::optional<std::filesystem::path> log_url_;
  std::unique_ptr<Timer> timer_;
  bool quitting_ = false;
  bool checking_ = false;
  std::optional<std::filesystem::path> certificate_url_;
  // The leaf the HTTPS listener presented at the last probe (DER).
  std::string presented_;
};

}  // namespace launcher
