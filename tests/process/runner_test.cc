/*
 * Drives the runner with small shell scripts and checks the lines it hands on, the exit status,
 * the time limit, the stop rule, and which processes, descriptors and locks outlive a run.
 * Commands mostly come from sh, and a Lines object gathers output from the reader threads. Tests
 * about process lifetime pass a pid back through output or a file and then ask dead whether that
 * process ended. They read /proc, so they need Linux. The long deadlines only bound a failing
 * test; a passing one goes on as soon as its condition holds.
 */
#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/files.h"

namespace {

using namespace std::chrono_literals;

// `script` run by /bin/sh; `args` become $1, $2, ...
process::Command sh(std::string script, std::vector<std::string> args = {}) {
  // The last "sh" fills $0. Without it the first of `args` would land there and $1 would be the
  // second.
  process::Command command{"/bin/sh", {"-c", std::move(script), "sh"}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

// Collects lines from both reader threads.
class Lines {
 public:
  // The returned handler keeps a pointer to this object, so the object must outlive the run. Each
  // line is copied because the view does not own its text.
  process::LineHandler handler() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so a test may call it while the run is still adding lines.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // For output whose order is not fixed, such as lines from both streams.
  std::vector<std::string> sorted() {
    auto out = get();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

const process::StopRule kNever = [] { return false; };

// True once `pid` is gone or a zombie (an orphan may wait for a reaper).
bool dead(pid_t pid) {
  // A killed process may take a moment to disappear, so this polls for up to ten seconds. The
  // sleeps started by the tests last longer, 30 or 600 seconds, so true means the process was
  // ended and did not just finish.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    // Signal 0 delivers nothing and only tests whether the pid exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The stat text reads like "42 (sh) Z 1". The name may itself contain parentheses, so the last
    // ')' is the one that ends it, and the state letter stands two places further on: index 6
    // leads to index 8 here.
    auto close = text.rfind(')');
    if (close != std::string::npos && text.substr(close + 2, 1) == "Z") return true;
  }
  return false;
}

TEST(RunChild, HandsOnEveryLineDecodedAndTrimmedAtItsEnd) {
  struct Case {
    // printf in the script turns octal escapes into bytes: \377 is 0xFF, which never occurs in
    // valid UTF-8, and \343\200\200 is E3 80 80, the ideographic space U+3000.
    const char* script;
    std::vector<std::string> lines;
  } cases[] = {
      // Pieces of one line arrive in separate reads.
      {"printf ab; sleep 0.05; printf 'c\\nd'; sleep 0.05; printf '\\n'", {"abc", "d"}},
      // CR LF, empty lines, trailing blanks, leading blanks kept, no final LF.
      {"printf 'one\\r\\n\\n  lead \\t\\r\\nlast'", {"one", "", "  lead", "last"}},
      // Invalid UTF-8 replaced, never an error.
      {"printf 'a\\377b\\n'", {"a\uFFFDb"}},
      // Unicode white space (ideographic space) is trailing white space too.
      {"printf '值\\343\\200\\200\\n'", {"值"}},
  };
  for (const auto& c : cases) {
    Lines lines;
    auto status = process::run_child(sh(c.script), 10s, std::nullopt, kNever, lines.handler());
    EXPECT_TRUE(status.success()) << c.script;
    EXPECT_EQ(lines.get(), c.lines) << c.script;
  }
}

TEST(RunChild, ReadsBothStreams) {
  Lines lines;
  process::run(sh("echo out; echo err >&2; echo out2"), 10s, kNever, lines.handler());
  // Nothing orders lines of one stream against those of the other, so only the sorted set is
  // compared.
  EXPECT_EQ(lines.sorted(), (std::vector<std::string>{"err", "out", "out2"}));
}

// In the last two scripts $$ is the shell itself, so it ends by a signal and has no exit code to
// report.
TEST(RunChild, ReturnsTheExitStatusInItsUsualTextForm) {
  struct Case {
    const char* script;
    bool success;
    std::string text;
  } cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 3", false, "exit status: 3"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto status = process::run(sh(c.script), 10s, kNever, [](std::string_view) {});
    EXPECT_EQ(status.success(), c.success) << c.script;
    EXPECT_EQ(status.text(), c.text) << c.script;
  }
}

TEST(RunChild, LineLimitKeepsTheHeadOfALongLineAndTheNextLineWhole) {
  Lines lines;
  auto status = process::run_preview(
      sh("head -c 20000 /dev/zero | tr '\\0' x; echo; echo next"), kNever, lines.handler());
  EXPECT_TRUE(status.success());
  ASSERT_EQ(lines.get().size(), 2u);
  // The rest of the 20000 bytes is dropped up to and including the line feed. Otherwise the
  // remainder would show up as a line of its own before "next".
  EXPECT_EQ(lines.get()[0], std::string(process::kPreviewLineLimit, 'x'));
  EXPECT_EQ(lines.get()[1], "next");
}

TEST(RunChild, TimeLimitKillsTheChildAndReturnsItsStatus) {
  Lines lines;
  auto status = process::run(sh("echo started; sleep 30"), 200ms, kNever, lines.handler());
  // The limit is not reported as an exception: the caller sees the SIGKILL in the status and keeps
  // the lines that arrived before it.
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(lines.get(), std::vector<std::string>{"started"});
}

TEST(RunChild, TimeLimitAlsoKillsAGrandchildThatHoldsThePipes) {
  Lines lines;
  // $! is the pid of the background sleep. `wait` keeps the shell alive, so it is the time limit
  // that ends this run.
  auto status = process::run(sh("sleep 30 & echo $!; wait"), 200ms, kNever, lines.handler());
  EXPECT_EQ(status.signal(), SIGKILL);
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_TRUE(dead(std::stoi(lines.get()[0])));
}

TEST(RunChild, AGrandchildLeftBehindCannotKeepTheRunGoing) {
  // The child ends at once; its grandchild keeps the pipes open. After the
  // grace period the group is killed and the run returns the child's status.
  Lines lines;
  // With no time limit and kNever, only the grace period can end this run before the 30 seconds of
  // sleep are over.
  auto status = process::run(sh("sleep 30 & echo $!; exit 4"), std::nullopt, kNever, lines.handler());
  EXPECT_EQ(status.code(), 4);
  ASSERT_EQ(lines.get().size(), 1u);
  EXPECT_TRUE(dead(std::stoi(lines.get()[0])));
}

TEST(RunChild, AHolderOutsideTheGroupOnlyStopsTheReaders) {
  // A grandchild in a session of its own escapes the group kill; the
  // readers still stop and the run returns.
  Lines lines;
  // A background job of a non-interactive shell leads no process group, so setsid need not fork
  // and $! is the pid of the sleep itself.
  auto status = process::run(sh("setsid sleep 30 & echo $!; echo done"), std::nullopt, kNever,
                             lines.handler());
  EXPECT_TRUE(status.success());
  ASSERT_EQ(lines.get().size(), 2u);
  EXPECT_EQ(lines.get()[1], "done");
  ::kill(std::stoi(lines.get()[0]), SIGKILL);  // ours to clean up
}

TEST(RunChild, StopRuleIsAskedAtEachPollAndKillsTheChild) {
  int asked = 0;
  // The rule is true on its third call only. A fourth call would leave `asked` at 4, so the check
  // below also shows that the rule is not asked again once it said stop.
  auto status = process::run(
      sh("sleep 30"), std::nullopt, [&] { return ++asked == 3; }, [](std::string_view) {});
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(asked, 3);
}

TEST(RunChild, StopRuleFailureStopsTheChildAndIsRethrown) {
  EXPECT_THROW(process::run(
                   sh("sleep 30"), std::nullopt, []() -> bool { throw common::Error("boom"); },
                   [](std::string_view) {}),
               common::Error);
}

TEST(RunChild, AFailingLineHandlerLosesOnlyThatLine) {
  Lines lines;
  auto handler = lines.handler();
  // The exception stays inside the run: the status is still a success and the next line reaches
  // the handler.
  auto status = process::run(sh("echo bad; echo good"), 10s, kNever, [&](std::string_view line) {
    if (line == "bad") throw std::runtime_error("handler failed");
    handler(line);
  });
  EXPECT_TRUE(status.success());
  EXPECT_EQ(lines.get(), std::vector<std::string>{"good"});
}

TEST(RunChild, ProgramThatCannotStartFailsWithTheSystemReason) {
  auto dir = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  // With no execute bit set for anyone, exec is refused even for root, so the case holds whichever
  // user runs the tests.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::filesystem::path program;
    std::string message;
    std::string cause;
  } cases[] = {
      {"/nonexistent/quelor-cli", "无法启动 /nonexistent/quelor-cli", "No such file or directory"},
      {"/nonexistent/\xFF", "无法启动 /nonexistent/\uFFFD", "No such file or directory"},
      {"", "无法启动 ", "No such file or directory"},
      {plain, "无法启动 " + plain.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    bool called = false;
    process::Command command{c.program, {}};
    try {
      process::run(command, 1s, kNever, [&](std::string_view) { called = true; });
      // ADD_FAILURE does not leave the function, so the other cases still run and the directory is
      // removed at the end.
      ADD_FAILURE() << c.program;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    }
    EXPECT_FALSE(called);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunChild, ChildSeesOnlyItsThreeStreamsWithStdinOnTheNullDevice) {
  // A descriptor the service opened without close-on-exec, and the pipes
  // of a run going on at the same time on another thread.
  common::Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // No pipeline: while one runs, the shell itself holds the pipe's ends.
  auto list = sh("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) process::run(sh("sleep 0.01"), 10s, kNever, [](std::string_view) {});
  });
  // Uses EXPECT because an ASSERT would return while `other` is still joinable, and destroying a
  // joinable thread ends the whole program.
  for (int i = 0; i < 6; ++i) {
    Lines lines;
    process::run(list, 10s, kNever, lines.handler());
    // The listing is of the shell, $$, not of ls, so the descriptor ls opens to read the directory
    // does not appear. `leaked` would show up as a fourth number.
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"0", "1", "2", "/dev/null"}));
  }
  done = true;
  other.join();
}

TEST(RunChild, PassesArgumentsVerbatimWithWorkingDirectoryAndEnvironment) {
  // Canonical, so that a temporary directory reached through a symbolic link cannot make the
  // output of pwd differ.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  // The ';' and $(id) in the argument must come back as text. Had a shell parsed them, a second
  // command would have run.
  auto command = sh("pwd; printf '%s\\n' \"$1\" \"$QS_RUNNER_TEST\"", {"a b; echo injected $(id)"});
  command.cwd = dir;
  command.env["QS_RUNNER_TEST"] = "值 * ?";
  Lines lines;
  process::run(command, 10s, kNever, lines.handler());
  EXPECT_EQ(lines.get(), (std::vector<std::string>{dir.string(), "a b; echo injected $(id)", "值 * ?"}));
}

// The pid a child wrote into `file`, once it has.
pid_t pid_in(const std::filesystem::path& file) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
  }
  // After a minute without a pid the result is 0. Callers must check for it, because kill takes
  // pid 0 to mean the caller's own process group.
  return 0;
}

// Whether another open of `file` can take its exclusive flock now.
bool lock_free(const std::filesystem::path& file) {
  // A flock belongs to the open file description, so this fresh open competes with a lock held by
  // the same process. A lock gained here goes when `fd` closes on return, and a failed open counts
  // as not free.
  common::Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(RunChild, EveryChildEndsWithItsStarter) {
  auto dir = std::filesystem::temp_directory_path() / ("process-tied-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "pid";
  // A small parent: a forked copy of this test that starts the child
  // through the runner and is then killed.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The copy must never return into the test framework, so it swallows every exception and leaves
  // through _exit, which skips exit handlers and static destructors.
  if (parent == 0) {
    // The rename makes the pid appear complete or not at all, so pid_in cannot read half a number.
    // exec lets sleep keep the shell's pid, the one written to the file.
    auto command = sh("echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 600", {file.string()});
    try {
      process::run(command, 600s, kNever, [](std::string_view) {});
    } catch (...) {
    }
    ::_exit(0);
  }
  // Waiting for the pid first makes sure the child was running when its starter is killed.
  pid_t child = pid_in(file);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Asserted only after the starter has been killed and reaped, so a failure here leaves no zombie
  // of it behind.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(dead(child));
  std::filesystem::remove_all(dir);
}

TEST(RunChild, TheChildKeepsExactlyItsInheritedDescriptorsAndHoldsTheirLocks) {
  auto dir = std::filesystem::temp_directory_path() / ("process-inherit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto lock_file = dir / "device.lock";
  auto release = dir / "release";
  common::Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto command = sh("ls /proc/$$/fd; echo holding; while [ ! -e \"$1\" ]; do sleep 0.02; done", {release.string()});
  // The descriptor was opened close-on-exec, yet the child must have it open under the same
  // number.
  command.inherited_fds = {lock.get()};
  Lines lines;
  // Runs on its own thread because the test has to drop its lock and create the release file while
  // the child is still looping.
  std::thread run([&] { process::run(command, 600s, kNever, lines.handler()); });
  auto holding = [&] {
    auto now = lines.get();
    return std::find(now.begin(), now.end(), "holding") != now.end();
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !holding() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
  }
  ASSERT_TRUE(holding());
  lock.reset();  // the service lets go: the tool still holds the lock
  // The child's descriptor shares one open file description with `lock`, so closing ours does not
  // release the flock; that happens when the last copy closes.
  EXPECT_FALSE(lock_free(lock_file));
  // Creating this file ends the script's loop, and with it the run.
  std::ofstream(release).put('x');
  run.join();
  EXPECT_TRUE(lock_free(lock_file));
  // ls sorts by name, so 10 would come before 2.
  std::vector<std::string> expected{"0", "1", "2", std::to_string(command.inherited_fds[0]), "holding"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines.sorted(), expected);
  std::filesystem::remove_all(dir);
}

TEST(RunChild, AStopKillsTheChildsWholeGroup) {
  auto dir = std::filesystem::temp_directory_path() / ("process-group-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "grandchild";
  auto command = sh("sleep 600 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; wait", {file.string()});
  std::atomic<bool> stop{false};
  // Stops only once the grandchild's pid is on disk, so there is a grandchild to kill. If the pid
  // never comes, pid_in gives up after a minute, the run still stops, and the assertion on the pid
  // reports it.
  std::thread stopper([&] {
    pid_in(file);
    stop = true;
  });
  process::run(command, 600s, [&] { return stop.load(); }, [](std::string_view) {});
  stopper.join();
  pid_t grandchild = pid_in(file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dead(grandchild));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The iterator's own descriptor is counted too. It is there in both counts, so they stay
// comparable.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(RunChild, LeavesNoDescriptorAndNoChildBehind) {
  // The three runs cover a normal end, a kill by the time limit and a failed start, each of which
  // has its own descriptors and child to clean up.
  const auto before = open_descriptors();
  process::run(sh("echo a"), 10s, kNever, [](std::string_view) {});
  process::run(sh("sleep 30"), 50ms, kNever, [](std::string_view) {});
  EXPECT_THROW(process::run(process::Command{"/nonexistent/x", {}}, 1s, kNever, [](std::string_view) {}),
               common::Error);
  EXPECT_EQ(open_descriptors(), before);
  int status = 0;
  // -1 with ECHILD means there is no child at all. 0 would mean one still running, and a pid would
  // mean a zombie nobody had reaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
