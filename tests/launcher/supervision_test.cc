// Start, polling, stop and quit of the supervised service, against the
// fake service on a manual loop.
#include <gtest/gtest.h>
#include <signal.h>

#include "launcher/core/texts.h"
#include "support.h"

namespace launcher::testing {
namespace {

constexpr const char* kLaunch = "quelor-studio://launch";

// The HTTPS result has replaced the starting and ready texts.
bool https_reported(const RecordingView& view) {
  // Any other status passes too, also one that reports a stopped service, so callers still check
  // which text they got.
  return view.status != text::kStarting && view.status != text::kReady &&
         view.status != text::kReadyOriginRejected && view.status != text::kNotReady;
}

// Quits and waits until the termination answer closed the window.
void quit(Sandbox& box, Assistant& assistant) {
  // The answer "now" means there is no service left to wait for, and no close of the window is
  // awaited. Otherwise the window closes only after the service has ended, so the loop must run
  // until then.
  if (assistant.should_terminate() == Assistant::Reply::now) return;
  box.loop->run_until([&] { return box.view->closes == 1; });
}

// Starts with a fake that holds its answer to the first probe until
// root/release exists, and returns once that probe has reached it.
std::shared_ptr<Assistant> start_with_probe_in_flight(Sandbox& box) {
  nlohmann::json held = good_answer();
  // The file does not exist yet, so the probe stays open until the test writes it or the service
  // dies.
  held["holdUntil"] = (box.root / "release").string();
  box.install_fake({{"answers", {held}}});
  auto assistant = box.start(box.config());
  box.loop->tick();
  // Waits for the fake's own record of the request: a tick alone shows only that the probe was
  // started, not that it arrived.
  box.loop->run_until([&] { return box.probes().size() == 1; });
  return assistant;
}

TEST(Supervision, ReadyAnswers) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string title;
    std::string_view ready_text;
  };
  // The service counts as ready in each case; what varies is the origin check and the title.
  // Origins are compared exactly, so a trailing slash makes another origin. The version enters the
  // title only as a whole JSON number: both the string "2026120701" and 2026120701.5 leave it out.
  const Case cases[] = {
      {"good", good_answer(), "Quelor-Studio 助手 2026120701", text::kReady},
      {"no allow-origin", answer(200, R"({"studioSourceWorkspace":true,"version":2026120701})", nullptr),
       "Quelor-Studio 助手 2026120701", text::kReadyOriginRejected},
      {"another origin", answer(200, R"({"studioSourceWorkspace":true})", "https://studio.quelor.example/"),
       "Quelor-Studio 助手", text::kReadyOriginRejected},
      {"version as text", answer(200, R"({"studioSourceWorkspace":true,"version":"2026120701"})"),
       "Quelor-Studio 助手", text::kReady},
      {"version not whole", answer(200, R"({"studioSourceWorkspace":true,"version":2026120701.5})"),
       "Quelor-Studio 助手", text::kReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // Placed where the service's log will go: the start must replace it, not append to it, and the
    // end of the test looks for "stale".
    write_file(box.support / "assistant.log", "stale log of an earlier run\n");
    box.install_fake({{"answers", {c.answer}}});
    auto assistant = box.start(box.config());
    EXPECT_EQ(box.view->status, text::kStarting);
    EXPECT_EQ(box.view->presents, 1);
    // start() has only armed the polling timer; on the manual loop the first probe waits for a
    // tick.
    ASSERT_EQ(box.loop->live_timers(), 1u);
    box.loop->tick();
    ASSERT_TRUE(box.loop->run_until([&] { return https_reported(*box.view); }));

    EXPECT_EQ(box.view->title, c.title);
    EXPECT_TRUE(box.view->buttons[Button::local].enabled);
    EXPECT_EQ(box.loop->live_timers(), 0u) << "polling ends when ready";
    // The HTTPS result soon replaces the ready text, so that text is looked for in the history of
    // statuses, not in the current one.
    const auto& seen = box.view->statuses;
    EXPECT_NE(std::find(seen.begin(), seen.end(), s(c.ready_text)), seen.end());
    // Nothing listens on the HTTPS port of this fake.
    EXPECT_EQ(box.view->status, s(text::kHttpsFailed) + "（未能连接到服务器）" + s(text::kHttpsFailedTail));
    EXPECT_FALSE(box.view->buttons[Button::safari].enabled);

    const auto record = box.record();
    EXPECT_EQ(record["argv"], nlohmann::json::array(
                                  {"--no-browser", "--resources", (box.bundle / "Contents/Resources").string(),
                                   "--engine", (box.bundle / "Contents/Resources/pc/quelor-lua").string()}));
    // One tick, one probe: the good answer ended the polling.
    ASSERT_EQ(box.probes().size(), 1u);
    EXPECT_EQ(box.probes()[0], "/api/source-workspace/probe https://studio.quelor.example");
    quit(box, *assistant);
    // Read after the quit, because the fake writes its last line only as it stops.
    const std::string log = read_file(box.support / "assistant.log");
    EXPECT_NE(log.find("fake service started\n"), std::string::npos);
    EXPECT_NE(log.find("fake service diagnostics\n"), std::string::npos);
    EXPECT_NE(log.find("fake service stopped\n"), std::string::npos);
    EXPECT_EQ(log.find("stale"), std::string::npos);
  }
}

TEST(Supervision, NotReadyWarnsAfterFifteenSecondsAndKeepsPolling) {
  Sandbox box;
  // The answers are used in turn, one for each probe. The first five are not ready: the flag is
  // false, the number 1 instead of true, sent with status 500, not JSON, or missing. The sixth is
  // good.
  box.install_fake({{"answers",
                     {answer(200, R"({"studioSourceWorkspace":false})"),
                      answer(200, R"({"studioSourceWorkspace":1})"), answer(500, R"({"studioSourceWorkspace":true})"),
                      answer(200, "not json"), answer(200, R"({"version":2026120701})"), good_answer()}}});
  auto assistant = box.start(box.config());
  // The clock is set by hand from here on, so the fifteen seconds pass without real waiting.
  const auto t0 = box.loop->now();
  // Each call uses up one answer: it moves the clock, ticks once, sees a probe under way and waits
  // for its end. Without that wait the next tick would find the probe still in flight and send
  // nothing.
  auto probe_at = [&](std::chrono::milliseconds at) {
    box.loop->set_now(t0 + at);
    box.loop->tick();
    EXPECT_TRUE(assistant->checking());
    box.loop->run_until([&] { return !assistant->checking(); });
  };

  box.loop->set_now(t0 + 500ms);
  box.loop->tick();
  box.loop->tick();  // a probe is in flight: these send nothing
  box.loop->tick();
  box.loop->run_until([&] { return !assistant->checking(); });
  EXPECT_EQ(box.probes().size(), 1u);
  probe_at(1000ms);
  probe_at(14500ms);
  probe_at(15000ms);
  EXPECT_EQ(box.probes().size(), 4u);
  EXPECT_EQ(box.view->status, text::kStarting) << "15.0 s is not more than 15 s";
  // The fifth probe, at 15.5 s, is the first one past the limit. The four before it, at 0.5, 1,
  // 14.5 and 15 s, left the starting text in place.
  probe_at(15500ms);
  EXPECT_EQ(box.view->status, text::kNotReady);
  EXPECT_EQ(box.loop->live_timers(), 1u) << "polling goes on";
  box.loop->set_now(t0 + 16000ms);
  box.loop->tick();
  ASSERT_TRUE(box.loop->run_until([&] { return https_reported(*box.view); }));
  EXPECT_EQ(box.view->title, "Quelor-Studio 助手 2026120701");
  EXPECT_TRUE(box.view->buttons[Button::local].enabled);
  quit(box, *assistant);
}

TEST(Supervision, ServiceThatEndsEarlyIsReportedAndNeverRestarted) {
  Sandbox box;
  box.install_fake({{"exitAtOnce", 1}});
  auto assistant = box.start(box.config());
  ASSERT_TRUE(box.loop->run_until([&] { return box.view->status == text::kStopped; }));
  EXPECT_FALSE(box.view->buttons[Button::local].enabled);
  EXPECT_FALSE(box.view->buttons[Button::safari].enabled);
  EXPECT_TRUE(box.view->buttons[Button::quit].enabled);
  EXPECT_EQ(box.loop->live_timers(), 0u);
  // With the timer gone a further tick has nothing to fire, so no probe starts against a service
  // that has ended.
  box.loop->tick();
  EXPECT_FALSE(assistant->checking());
  EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::now);
  // An ended service must get no signal: its process number may already belong to another process.
  EXPECT_EQ(box.sigints(), 0);
  EXPECT_TRUE(box.probes().empty());
}

TEST(Supervision, ProbeCompletingAfterTheServiceEndedChangesNothing) {
  Sandbox box;
  auto assistant = start_with_probe_in_flight(box);
  // The probe is being answered; the service dies under it.
  ::kill(assistant->service_pid(), SIGKILL);
  ASSERT_TRUE(box.loop->run_until([&] { return box.view->status == text::kStopped; }));
  // The end of the service and the end of the probe reach the loop separately and in no fixed
  // order. The status is checked after both, so that a late probe result would show.
  ASSERT_TRUE(box.loop->run_until([&] { return !assistant->checking(); }));
  EXPECT_EQ(box.view->status, text::kStopped);
  EXPECT_FALSE(box.view->buttons[Button::local].enabled);
  // A title without a version shows that the held good answer, which would have brought one, was
  // not applied.
  EXPECT_EQ(box.view->title, "Quelor-Studio 助手");
}

TEST(Supervision, MissingServiceExecutableIsAStartFailure) {
  Sandbox box;
  // No fake was installed, so there is no executable to run. start() still returns an assistant,
  // and the failure shows in the status as the text, the path and the system's message.
  auto assistant = box.start(box.config());
  EXPECT_EQ(box.view->status, s(text::kStartFailed) + "\n" +
                                  (box.macos / "Quelor-Studio-Service").string() +
                                  ": No such file or directory");
  EXPECT_EQ(box.loop->live_timers(), 0u);
  EXPECT_FALSE(assistant->service_running());
  EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::now);
}

TEST(Supervision, QuitWaitsForTheServiceAndSignalsOnce) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close request" : "quit button");
    Sandbox box;
    const fs::path release = box.root / "release";
    // The fake notes the SIGINT but stays alive until this file exists, which leaves time to look
    // at the state between the signal and the end.
    box.install_fake({{"holdOnSigint", release.string()}});
    auto assistant = box.start(box.config());
    box.loop->tick();
    // By now the local button has been enabled, so finding it disabled after the quit is a real
    // change.
    ASSERT_TRUE(box.loop->run_until([&] { return https_reported(*box.view); }));

    if (by_close) {
      // False holds the window open: it closes later, when the service has ended.
      EXPECT_FALSE(assistant->close_requested());
    } else {
      EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::later);
    }
    EXPECT_EQ(box.view->status, text::kClosing);
    EXPECT_FALSE(box.view->buttons[Button::local].enabled);
    EXPECT_FALSE(box.view->buttons[Button::safari].enabled);
    // The signal is recorded by another process, so its arrival has to be waited for.
    ASSERT_TRUE(box.loop->run_until([&] { return box.sigints() == 1; }));
    // Another quit, by either path, sends nothing more.
    EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::later);
    EXPECT_FALSE(assistant->close_requested());
    EXPECT_EQ(box.view->closes, 0);
    EXPECT_TRUE(assistant->service_running());

    write_file(release, "");
    ASSERT_TRUE(box.loop->run_until([&] { return box.view->closes == 1; }));
    // Counted again after the service has ended, when a second signal from the repeated quits
    // would have had time to show.
    EXPECT_EQ(box.sigints(), 1);
    EXPECT_EQ(box.view->status, text::kClosing);
    EXPECT_FALSE(assistant->service_running());
  }
}

TEST(Supervision, ServiceStartsCleanAndApart) {
  // The launcher was itself started with SIGINT ignored and blocked.
  struct sigaction ignore {}, old_action {};
  // Ignored signals and the signal mask survive exec, so the service would inherit both unless the
  // start resets them, and the SIGINT sent on quitting would then have no effect.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_action);
  // The old mask and action are kept and put back below, since the tests that follow run in this
  // same process.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Sandbox box;
  box.install_fake({});
  auto assistant = box.start(box.config());
  const auto record = box.record();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_action, nullptr);

  // Python itself ignores SIGPIPE and SIGXFSZ.
  const std::uint64_t python_own = (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1));
  EXPECT_EQ(record["sigIgn"].get<std::uint64_t>() & ~python_own, 0u);
  EXPECT_EQ(record["sigBlk"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(record["stdin"], "/dev/null");
  const std::string log = (box.support / "assistant.log").string();
  // The whole map is compared, so a descriptor leaked from the launcher would fail the test as
  // well.
  EXPECT_EQ(record["fds"], (nlohmann::json{{"0", "/dev/null"}, {"1", log}, {"2", log}}));
  // The service leads a process group of its own, so a Ctrl-C in the launcher's terminal does not
  // reach it directly.
  EXPECT_EQ(record["pgid"], record["pid"]);
  EXPECT_EQ(record["pid"], assistant->service_pid());

  box.loop->tick();
  ASSERT_TRUE(box.loop->run_until([&] { return https_reported(*box.view); }));
  quit(box, *assistant);
  // This shows that SIGINT really gets through to a service started under the blocked and ignored
  // state above.
  EXPECT_EQ(box.sigints(), 1);
}

TEST(Supervision, LaunchLinks) {
  struct Case {
    std::vector<std::string> links;
    int presents;
  };
  // Only the exact string counts: a trailing slash or capitals make it another link. One call
  // presents the window at most once, even with two matching links, and a foreign link before the
  // right one does not hide it.
  const Case cases[] = {
      {{kLaunch}, 1},
      {{"quelor-studio://launch/"}, 0},
      {{"quelor-studio://other"}, 0},
      {{"QUELOR-STUDIO://launch"}, 0},
      {{"quelor-studio://other", kLaunch}, 1},
      {{kLaunch, kLaunch}, 1},
      {{}, 0},
  };
  Sandbox box;
  box.install_fake({});
  auto assistant = box.start(box.config());
  for (const auto& c : cases) {
    // The count goes on from case to case and start() has already added to it, so only the
    // difference is compared.
    const int before = box.view->presents;
    assistant->open_links(c.links);
    EXPECT_EQ(box.view->presents - before, c.presents) << nlohmann::json(c.links).dump();
  }
  const int pid = assistant->service_pid();
  EXPECT_EQ(box.record()["pid"], pid) << "a link never starts a second service";
  quit(box, *assistant);
}

TEST(Supervision, OpenActions) {
  Sandbox box;
  box.install_fake({});
  auto assistant = box.start(box.config());
  // No tick has run, so the service has not been probed yet; the three actions do not wait for it
  // to be ready.
  assistant->open_local_workspace();
  assistant->open_studio();
  assistant->open_log();
  // The spaces in the path must come out as %20. The sandbox root is put in unescaped, so the
  // comparison relies on a root without characters that need escaping.
  const std::string log_uri = "file://" + box.root.string() +
                              "/home/Library/Application%20Support/Quelor%20Studio/assistant.log";
  EXPECT_EQ(box.view->opened, (std::vector<std::string>{box.config().local_origin,
                                                        "https://studio.quelor.example/", log_uri}));
  quit(box, *assistant);
}

TEST(Supervision, CompletionsAfterTheAssistantIsGoneTouchNothing) {
  Sandbox box;
  auto assistant = start_with_probe_in_flight(box);
  assistant->enable_safari();  // the trust work starts on its thread
  // Taken while the assistant still exists: once it is gone the test has to end the service
  // itself.
  const int pid = assistant->service_pid();
  // Later completions are counted from here, so what the loop ran during the start does not count
  // towards the three awaited below.
  const std::size_t before = box.loop->executed();
  assistant.reset();
  write_file(box.root / "release", "");
  ::kill(pid, SIGKILL);
  // The probe, the trust work and the reaper all report to the loop.
  ASSERT_TRUE(box.loop->run_until([&] { return box.loop->executed() >= before + 3; }));
  // enable_safari() set this text last. It would have been replaced if one of the completions had
  // still written to the view.
  EXPECT_EQ(box.view->status, text::kTrusting);
}

}  // namespace
}  // namespace launcher::testing
