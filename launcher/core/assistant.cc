/*
 * Drives the launcher as a chain of steps on the main loop. did_finish_launching calls try_start,
 * whose timer calls update; update, check_https and enable_safari hand blocking work to
 * in_background, and http_done, https_done and trust_done take the results. A ready HTTP answer
 * stops the timer and leads to check_https, and a successful trust step leads there again. Results
 * are acted on only while results_matter() holds. Status and button states are kept here and
 * mirrored into the view once window_ is set.
 */
#include "launcher/core/assistant.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/constants.h"
#include "common/error.h"
#include "fetch/fetch.h"
#include "launcher/core/texts.h"
#include "launcher/core/trust.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServiceExecutable = "Contents/MacOS/Quelor-Studio-Service";

// A file URI for `path`: every byte but unreserved characters and "/"
// percent-encoded.
std::string file_uri(const fs::path& path) { return "file://" + fetch::percent_encode(path.string(), "-._~/"); }

// Without a description, as when the listener answered but the answer did not pass, the bracketing
// texts are left out too and only the head and the tail remain.
std::string https_failed(const std::optional<std::string>& description) {
  std::string out(text::kHttpsFailed);
  if (description) {
    out += text::kHttpsFailedOpen;
    out += *description;
    out += text::kHttpsFailedClose;
  }
  out += text::kHttpsFailedTail;
  return out;
}

}  // namespace

// nss_db stays empty, so the database is looked up under `home` at each use. hosted_origin has no
// trailing slash because it is compared with a response header as a whole string.
Config Config::defaults(const fs::path& bundle, const fs::path& home) {
  Config c;
  c.bundle = bundle;
  c.support = home / "Library/Application Support/Quelor Studio";
  c.local_origin = "http://127.0.0.1:18765/";
  c.hosted_origin = std::string(common::kHostedOrigin);
  c.studio_origin = c.hosted_origin + "/";
  c.https_probe = "https://127.0.0.1:18768/api/source-workspace/probe";
  c.certificate = c.support / "tls/local.cer";
  c.certutil = "/usr/bin/certutil";
  c.home = home;
  return c;
}

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, since weak_from_this gives an empty pointer otherwise and callbacks would do
// nothing.
std::shared_ptr<Assistant> Assistant::create(Config config, std::shared_ptr<View> view,
                                             std::shared_ptr<Loop> loop) {
  return std::shared_ptr<Assistant>(new Assistant(std::move(config), std::move(view), std::move(loop)));
}

Assistant::Assistant(Config config, std::shared_ptr<View> view, std::shared_ptr<Loop> loop)
    : config_(std::move(config)),
      view_(std::move(view)),
      loop_(std::move(loop)),
      name_(text::kName),
      local_origin_(config_.local_origin),
      studio_origin_(config_.studio_origin),
      https_probe_(config_.https_probe),
      status_(text::kStarting),
      local_button_{std::string(text::kOpenLocal), false},
      studio_button_{std::string(text::kOpenStudio), true},
      safari_button_{std::string(text::kEnableSafari), false},
      log_button_{std::string(text::kOpenLog), true},
      quit_button_{std::string(text::kQuit), true} {}

// The thread holds the loop strongly and the Assistant weakly, so it can still post after the
// Assistant is gone. `work` must not touch members and must return its failures as values: an
// exception that leaves a std::thread ends the process.
template <typename Work, typename Done>
void Assistant::in_background(Work work, Done done) {
  std::weak_ptr<Assistant> weak = weak_from_this();
  std::thread([weak, loop = loop_, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    loop->post([weak, result = std::move(result), done = std::move(done)] {
      if (auto self = weak.lock()) done(*self, result);
    });
  }).detach();
}

Assistant::ButtonState& Assistant::button(Button which) {
  switch (which) {
    case Button::local:
      return local_button_;
    case Button::studio:
      return studio_button_;
    case Button::safari:
      return safari_button_;
    case Button::log:
      return log_button_;
    case Button::quit:
      break;
  }
  return quit_button_;
}

void Assistant::set_status(std::string_view status) {
  status_ = status;
  if (window_) view_->set_status(status_);
}

// The state is stored even before the window exists. `title` may point into state.title itself
// when the call comes from set_enabled.
void Assistant::set_button(Button which, std::string_view title, bool enabled) {
  ButtonState& state = button(which);
  state.title = title;
  state.enabled = enabled;
  if (window_) view_->set_button(which, state.title, state.enabled);
}

void Assistant::set_enabled(Button which, bool enabled) { set_button(which, button(which).title, enabled); }

// window_ has to be set first, or the set_enabled calls below would store the states without
// passing them to the view.
void Assistant::did_finish_launching() {
  window_ = true;
  view_->set_title(name_);
  view_->set_status(status_);
  set_enabled(Button::local, false);
  set_enabled(Button::safari, false);
  for (const Button b : {Button::studio, Button::log, Button::quit}) set_enabled(b, true);
  view_->present();
  try_start();
}

void Assistant::try_start() {
  try {
    const fs::path resources = config_.bundle / "Contents/Resources";
    try {
      fs::create_directories(config_.support);
    } catch (const fs::filesystem_error& e) {
      // Turned into common::Error so that the outer handler shows it as a start failure; a
      // filesystem_error would pass through that handler.
      throw common::Error(config_.support.string(), {e.code().message()});
    }
    log_url_ = config_.support / "assistant.log";
    certificate_url_ = config_.certificate;
    // Truncated and opened once: both streams share this one descriptor.
    const int log = ::open(log_url_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) common::throw_system(log_url_->string(), errno);
    std::weak_ptr<Assistant> weak = weak_from_this();
    try {
      service_.start(config_.bundle / kServiceExecutable,
                     {"--no-browser", "--resources", resources.string(), "--engine",
                      (resources / "pc/quelor-lua").string()},
                     log, [weak, loop = loop_](int) {
                       loop->post([weak] {
                         if (auto self = weak.lock()) self->service_ended();
                       });
                     });
    } catch (...) {
      ::close(log);
      // The descriptor belongs to this function whether or not the start succeeds, so it is closed
      // here and again on the normal path, then the error goes on to the outer handler.
      throw;
    }
    ::close(log);
    // Taken once, so http_done measures the whole wait since the start and not the age of one
    // probe. When the start fails, this point is not reached and no polling begins.
    const Loop::Clock::time_point started = loop_->now();
    timer_ = loop_->repeat(config_.poll_interval, [weak, started] {
      if (auto self = weak.lock()) self->update(started);
    });
  } catch (const common::Error& e) {
    set_status(std::string(text::kStartFailed) + "\n" + e.joined());
  }
}

// At most one HTTP probe is in flight. With the default settings a probe may take 2,000 ms while
// the timer ticks every 500 ms; the ticks in between return here because checking_ is still set.
void Assistant::update(Loop::Clock::time_point started) {
  if (!service_.running() || checking_) return;
  checking_ = true;
  ProbeRequest request{local_origin_ + "api/source-workspace/probe", config_.hosted_origin,
                       config_.http_timeout, std::nullopt};
  in_background([request] { return probe(request); },
                [started](Assistant& self, const ProbeResult& result) { self.http_done(started, result); });
}

void Assistant::http_done(Loop::Clock::time_point started, const ProbeResult& result) {
  // Cleared before the early returns; otherwise one unready answer would block every later poll.
  checking_ = false;
  if (!results_matter()) return;
  const Readiness readiness = read_readiness(result, config_.hosted_origin);
  if (!readiness.ready) {
    // Polling goes on after this message. With the default of 15,000 ms, an unready result at 14.9
    // s leaves the status alone, one at 15.1 s changes it, and a later ready answer still replaces
    // it.
    if (loop_->now() - started > config_.not_ready_after) set_status(text::kNotReady);
    return;
  }
  if (readiness.version) {
    name_ = std::string(text::kName) + " " + *readiness.version;
    view_->set_title(name_);
  }
  // The local workspace is opened up even when the hosted origin was rejected; only the status
  // text differs.
  set_enabled(Button::local, true);
  set_status(readiness.origin_accepted ? text::kReady : text::kReadyOriginRejected);
  timer_.reset();
  check_https();
}

void Assistant::check_https() {
  ProbeRequest request{https_probe_, config_.hosted_origin, config_.https_timeout,
                       config_.nss_db.empty() ? default_nss_db(config_.home) : config_.nss_db};
  in_background([request] { return probe(request); },
                [](Assistant& self, const ProbeResult& result) { self.https_done(result); });
}

void Assistant::https_done(const ProbeResult& result) {
  if (!results_matter()) return;
  // Kept for enable_safari, which checks the certificate file against the leaf seen by this probe.
  presented_ = result.presented;
  const bool passed = https_passed(result, config_.hosted_origin);
  std::error_code ec;
  // Trust is offered only for an untrusted certificate or an unknown root, and only if the file
  // exists. Other failures, such as a timeout, end in the plain HTTPS message. The error_code
  // overload keeps a failed lookup from throwing.
  const bool offer = result.certificate != CertificateProblem::none && certificate_url_ &&
                     fs::exists(*certificate_url_, ec);
  set_button(Button::safari, passed ? text::kSafariEnabled : text::kEnableSafari, offer);
  if (passed) {
    set_enabled(Button::safari, false);
    set_status(text::kHttpsReady);
  } else if (offer) {
    set_status(text::kHttpsUntrusted);
  } else {
    set_status(https_failed(result.error));
  }
}

void Assistant::enable_safari() {
  if (!certificate_url_) return;
  // Disabled until trust_done or https_done decides again, so a second click cannot start a
  // parallel trust step.
  set_enabled(Button::safari, false);
  set_status(text::kTrusting);
  TrustTools tools{config_.certutil,
                   config_.nss_db.empty() ? default_nss_db(config_.home) : config_.nss_db};
  // File, leaf and tools are captured by value because the work runs off the main thread. An empty
  // result means success; a verification error becomes the message and install_trust is not
  // reached.
  in_background(
      [file = *certificate_url_, presented = presented_, tools]() -> std::optional<std::string> {
        std::string der;
        try {
          der = verified_certificate(file, presented);
        } catch (const common::Error& e) {
          return e.joined();
        }
        return install_trust(tools, der);
      },
      [](Assistant& self, const std::optional<std::string>& message) { self.trust_done(message); });
}

// Success is not taken at its word: check_https probes again and https_done sets the final status.
// A failure enables the button for another try.
void Assistant::trust_done(const std::optional<std::string>& message) {
  if (!results_matter()) return;
  if (!message) {
    check_https();
    return;
  }
  set_enabled(Button::safari, true);
  set_status(std::string(text::kTrustFailed) + "\n" + *message);
}

void Assistant::open_local_workspace() { view_->open(local_origin_); }

void Assistant::open_studio() { view_->open(studio_origin_); }

void Assistant::open_log() {
  // log_url_ is empty until try_start has made the support folder. The space in "Application
  // Support" becomes %20 in the link.
  if (log_url_) view_->open(file_uri(*log_url_));
}

Assistant::Reply Assistant::should_terminate() {
  if (!service_.running()) return Reply::now;
  if (quitting_) return Reply::later;  // one SIGINT only
  // Set before the interrupt, so that probe or trust results still under way no longer pass
  // results_matter() and cannot overwrite the closing status.
  quitting_ = true;
  set_enabled(Button::local, false);
  set_enabled(Button::safari, false);
  set_status(text::kClosing);
  service_.interrupt();
  return Reply::later;
}

// The first request while the service runs also starts the quit, so it returns false and the
// window closes later through service_ended.
bool Assistant::close_requested() { return should_terminate() == Reply::now; }

void Assistant::open_links(const std::vector<std::string>& links) {
  for (const auto& link : links) {
    if (link == common::kLaunchLink) {
      view_->present();
      return;
    }
  }
}

// Reached through Loop::post from the exit callback given in try_start. During a quit this is the
// step that lets the view close; otherwise the window stays open with the stopped status.
void Assistant::service_ended() {
  timer_.reset();
  set_enabled(Button::local, false);
  set_enabled(Button::safari, false);
  if (quitting_) {
    view_->close();
  } else {
    set_status(text::kStopped);
  }
}

}  // namespace launcher
