/*
 * Runs the probe program through process::run, inside the confinement box and often outside it
 * too, and compares the lines it prints with the expected verdicts. The run outside shows that a
 * refusal comes from the box and not from the system or a broken probe. The fixture builds a fresh
 * directory tree for each test, and command and lines turn a list of actions into a run and its
 * output. QS_CONFINE_PROBE must name the probe. Tests that depend on Landlock skip themselves
 * where the kernel's version of it lacks what they check.
 */
#include "process/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "process/runner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes reserve huge ranges of address space, which a limit on it would forbid. The
// limits test then expects the box to leave that limit as it was.
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif

fs::path probe() {
  // A path must not be built from a null pointer, so an unset variable gives an empty path, which
  // SetUp turns into a failure.
  const char* path = std::getenv("QS_CONFINE_PROBE");
  return path == nullptr ? fs::path() : fs::path(path);
}

// A listening socket on a loopback port of its own.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still 0, so bind lets the kernel choose a free one and getsockname
    // reads it back. The chain stops at the first call that fails, which leaves errno as that call
    // set it.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      common::throw_system(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  common::Fd fd_;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on right now.
std::uint16_t unused_port() { return Listener().port(); }

// The pids of the processes whose arguments include `word`.
std::vector<pid_t> processes_with(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string argument;
    // The arguments in cmdline are each ended by a NUL byte, hence the delimiter. A process that
    // has ended since the listing gives no argument and is passed over. The whole argument must
    // match, and the break lists a pid once even if the word occurs twice.
    while (std::getline(file, argument, '\0')) {
      if (argument == word) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// Waits (10 s at most) until no process has `word` among its arguments;
// kills whatever is still there so that no test leaves one behind.
bool all_gone(const std::string& word) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processes_with(word).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Looked up afresh, since the loop may have ended on the deadline. The result tells whether the
  // processes went by themselves: having to kill one still gives false.
  auto left = processes_with(word);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left.empty();
}

// A run directory with a file inside and a link out of it, and a secret
// beside it that only the service may read.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(probe().empty()) << "QS_CONFINE_PROBE names the probe program";
    // The pid keeps test programs that run at the same time out of each other's trees.
    root_ = fs::canonical(fs::temp_directory_path()) / ("confine-" + std::to_string(::getpid()));
    run_ = root_ / "run";
    outside_ = root_ / "outside";
    secret_ = outside_ / "secret";
    fs::create_directories(run_);
    fs::create_directories(outside_);
    std::ofstream(secret_) << "secret\n";
    std::ofstream(run_ / "inside") << "inside\n";
    fs::create_symlink(secret_, run_ / "link");
    // Programs planted where the box lets a program write, or beside it.
    fs::copy_file(probe(), run_ / "planted-program");
    // Both copies start in the plain runs, so a refusal in the box is not due to a missing execute
    // permission.
    fs::copy_file(probe(), outside_ / "program");
  }
  void TearDown() override { fs::remove_all(root_); }

  process::Command command(std::vector<std::string> actions, bool boxed,
                           std::optional<std::uint16_t> port = std::nullopt) const {
    process::Command out{probe(), std::move(actions), run_};
    // The probe's own directory is listed, so the box can start the probe there while its copies
    // elsewhere are refused. The port matters for boxed commands alone; a plain one ignores it.
    if (boxed) out.confinement = process::Confinement{run_, {probe().parent_path()}, port};
    return out;
  }

  // The probe's lines for `actions`; the probe must end well.
  std::vector<std::string> lines(std::vector<std::string> actions, bool boxed,
                                 std::optional<std::uint16_t> port = std::nullopt) const {
    // Guards out, so the callback may be called from a thread other than this one.
    std::mutex mutex;
    std::vector<std::string> out;
    auto status = process::run(command(std::move(actions), boxed, port), 120s, [] { return false; },
                               [&](std::string_view line) {
                                 std::lock_guard lock(mutex);
                                 // Copies the text, because a string_view does not keep its
                                 // characters alive after the callback.
                                 out.emplace_back(line);
                               });
    // A refused action does not make the probe fail: it prints the refusal and goes on. An unknown
    // action makes it exit with 2, so a misspelt one shows up here.
    EXPECT_TRUE(status.success()) << status.text();
    return out;
  }

  fs::path root_, run_, outside_, secret_;
};

// For exec, "ok" means that the program started, not that it liked its arguments: the probe's
// child exits with 100 plus the errno when execv fails, and any status below 100 counts as
// started. EACCES is 13, so a refusal comes back as 113.
TEST_F(Confined, FilesOutsideTheRunTheProgramAndItsLibrariesAreRefused) {
  if (process::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  const std::string self_proc = "/proc/" + std::to_string(::getpid());
  struct Case {
    std::string action;
    std::string path;
    std::string boxed;  // the probe's verdict inside the box; outside: "ok"
  } cases[] = {
      {"read", (run_ / "inside").string(), "ok"},
      {"write", (run_ / "new").string(), "ok"},
      {"read", secret_.string(), "refused EACCES"},
      {"write", (outside_ / "planted").string(), "refused EACCES"},
      {"read", (run_ / "link").string(), "refused EACCES"},  // a link out of the run
      {"read", "/proc/self/root" + secret_.string(), "refused EACCES"},
      {"read", "/proc/self/status", "ok"},  // sanitizer runtimes read their own maps
      // The service's: not even there, the box has a /proc of its own.
      {"read", self_proc + "/environ", "refused ENOENT"},
      {"read", "/etc/ld.so.cache", "ok"},
      {"read", "/etc/passwd", "refused EACCES"},
      {"read", "/dev/urandom", "ok"},
      {"write", "/dev/null", "ok"},
      {"exec", (run_ / "planted-program").string(), "refused EACCES"},
      {"exec", (outside_ / "program").string(), "refused EACCES"},
      {"exec", probe().string(), "ok"},
      {"exec", "/bin/sh", "ok"},  // a script engine's interpreter
  };
  // The box goes first: the plain run does create outside/planted, which would spoil the check
  // that the box left nothing there.
  for (bool boxed : {true, false}) {
    for (const auto& c : cases) {
      auto got = lines({c.action, c.path}, boxed);
      std::string verdict = boxed ? c.boxed : "ok";
      EXPECT_EQ(got, std::vector<std::string>{c.action + " " + c.path + " " + verdict}) << boxed;
    }
    // What the box refused left nothing behind.
    if (boxed) {
      EXPECT_FALSE(fs::exists(outside_ / "planted"));
    }
  }
  std::ifstream secret(secret_);
  std::string text((std::istreambuf_iterator<char>(secret)), {});
  EXPECT_EQ(text, "secret\n");
}

TEST_F(Confined, TcpBindsOnlyOnItsPortAndConnectsNowhere) {
  // Landlock can restrict TCP bind and connect from ABI 4 on.
  if (process::landlock_abi() < 4) GTEST_SKIP() << "this kernel's Landlock has no network rights";
  // Must stay alive through both runs, so that a connection would succeed if the box let it
  // through; the plain run proves that it does.
  Listener service;  // what a boxed program must not reach
  const std::string own = std::to_string(unused_port());
  const std::string other = std::to_string(unused_port());
  const std::string reach = std::to_string(service.port());
  // The box is given own as its port. Nobody listens on other, so its refusal must be EACCES from
  // the box and not EADDRINUSE.
  auto boxed = lines({"bind", own, "bind", other, "connect", reach}, true, static_cast<std::uint16_t>(std::stoi(own)));
  EXPECT_EQ(boxed, (std::vector<std::string>{"bind " + own + " ok", "bind " + other + " refused EACCES",
                                             "connect " + reach + " refused EACCES"}));
  auto plain = lines({"connect", reach}, false);
  EXPECT_EQ(plain, std::vector<std::string>{"connect " + reach + " ok"});
}

TEST_F(Confined, SignalsOutsideTheBoxAreRefused) {
  // Landlock can scope signals from ABI 6 on. The probe sends signal 0, which checks that the
  // target exists and may be signalled but delivers nothing.
  if (process::landlock_abi() < 6) GTEST_SKIP() << "this kernel's Landlock has no scopes";
  const std::string service = std::to_string(::getpid());
  // Beyond Landlock's scope, the service is not even in the box's PID
  // namespace.
  EXPECT_EQ(lines({"signal", service}, true), std::vector<std::string>{"signal " + service + " refused ESRCH"});
  EXPECT_EQ(lines({"signal", service}, false), std::vector<std::string>{"signal " + service + " ok"});
}

TEST_F(Confined, LimitsAndNoNewPrivilegesHoldInTheBoxOnly) {
  auto plain = lines({"limits", "nnp"}, false);
  // Three lines of limits (as, fsize, nofile) and one for nnp. Asserted, because plain[0] and
  // plain[3] are read below.
  ASSERT_EQ(plain.size(), 4u);
  std::string address_space =
      kAddressSpaceLimited ? "limit as " + std::to_string(process::kAddressSpaceLimit) : plain[0];
  EXPECT_EQ(lines({"limits", "nnp"}, true),
            (std::vector<std::string>{address_space, "limit fsize " + std::to_string(process::kFileSizeLimit),
                                      "limit nofile " + std::to_string(process::kOpenFilesLimit), "nnp 1"}));
  // The flag is inherited across fork and exec, so this holds only if the tests themselves were
  // started without it.
  EXPECT_EQ(plain[3], "nnp 0");
}

TEST_F(Confined, OnlyTcpSocketsCanBeMade) {
  struct Case {
    std::vector<std::string> actions;
    std::string boxed;  // the verdict inside the box
  } cases[] = {
      {{"socket", "inet,stream,0"}, "ok"},
      {{"socket", "inet,stream,tcp"}, "ok"},
      {{"socket", "inet6,stream,0"}, "ok"},
      {{"socket", "inet6,stream,tcp"}, "ok"},
      {{"socket", "inet,stream+nonblock+cloexec,0"}, "ok"},
      {{"socket", "inet,stream,mptcp"}, "refused EACCES"},
      {{"socket", "inet6,stream,mptcp"}, "refused EACCES"},
      {{"socket", "inet,dgram,0"}, "refused EACCES"},
      {{"socket", "inet6,dgram,udp"}, "refused EACCES"},
      {{"socket", "inet,raw,icmp"}, "refused EACCES"},
      {{"socket", "inet,seqpacket,0"}, "refused EACCES"},
      {{"socket", "unix,stream,0"}, "refused EACCES"},
      {{"socket", "unix,dgram,0"}, "refused EACCES"},
      {{"socket", "netlink,raw,0"}, "refused EACCES"},
      {{"socket", "packet,raw,all"}, "refused EACCES"},
      {{"socket", "vsock,stream,0"}, "refused EACCES"},
      {{"socketpair"}, "refused EACCES"},
      {{"io-uring"}, "refused EACCES"},
  };
  // "socket inet,stream,0" of "socket inet,stream,0 ok".
  auto subject = [](const std::string& line) {
    // Cuts the verdict off. The subject is taken from the output because it can differ from the
    // action: "socketpair" prints "socketpair unix ok", which gives "socketpair unix".
    std::size_t refused = line.find(" refused ");
    return refused != std::string::npos ? line.substr(0, refused) : line.substr(0, line.rfind(" ok"));
  };
  for (const auto& c : cases) {
    auto plain = lines(c.actions, false);
    ASSERT_EQ(plain.size(), 1u);
    const std::string what = subject(plain[0]);
    auto boxed = lines(c.actions, true);
    // On a system without IPv6, for example, an inet6 socket fails outside the box too, so the box
    // cannot be expected to allow it.
    if (c.boxed == "ok" && !plain[0].ends_with(" ok")) continue;  // this system has no such socket
    EXPECT_EQ(boxed, std::vector<std::string>{what + " " + c.boxed});
    // What the box refuses is the box's doing.
    if (c.boxed != "ok") {
      // The plain run may be refused as well, but with another error: a raw socket without the
      // privilege gives EPERM. EACCES therefore points to the box.
      EXPECT_NE(plain[0], what + " " + c.boxed);
    }
  }
}

TEST_F(Confined, NoCapabilityIsLeft) {
  const std::string none = "0000000000000000";
  // An empty bounding set (CapBnd) also keeps a program started later from gaining capabilities
  // through its file.
  EXPECT_EQ(lines({"caps"}, true), std::vector<std::string>{"caps CapInh=" + none + " CapPrm=" + none +
                                                            " CapEff=" + none + " CapBnd=" + none +
                                                            " CapAmb=" + none});
  // Other users usually have no effective capabilities to begin with, so the comparison would show
  // nothing.
  if (::geteuid() == 0) {
    auto plain = lines({"caps"}, false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].find("CapEff=" + none), std::string::npos) << plain[0];
  }
}

TEST_F(Confined, TheProgramIsTheFirstProcessOfAPidNamespaceOfItsOwn) {
  EXPECT_EQ(lines({"pid"}, true), std::vector<std::string>{"pid 1"});
  EXPECT_NE(lines({"pid"}, false), std::vector<std::string>{"pid 1"});
}

TEST_F(Confined, NothingTheProgramStartedOutlivesIt) {
  for (bool stopped : {false, true}) {
    for (bool boxed : {true, false}) {
      // A marker for each case, so that a process left by one is not counted in the next.
      const std::string marker = "lingering-" + std::to_string(::getpid()) + (stopped ? "-stopped-" : "-ended-") +
                                 (boxed ? "boxed" : "plain");
      std::atomic<bool> started{false};
      std::vector<std::string> actions{"linger", marker};
      // The file never appears, so the probe stays in hold until the stop callback ends the run.
      // Without hold the probe ends by itself.
      if (stopped) actions.insert(actions.end(), {"hold", (root_ / "never").string()});
      // Asks for the stop only once the grandchild is reported as running in its own session;
      // stopping earlier could end it together with the probe's process group.
      process::run(command(actions, boxed), 120s, [&] { return stopped && started.load(); },
                   [&](std::string_view line) {
                     if (line == "linger " + marker + " ok") started = true;
                   });
      // Without a grandchild that really started, finding none afterwards would prove nothing.
      EXPECT_TRUE(started.load());
      if (boxed) {
        EXPECT_TRUE(all_gone(marker)) << stopped;
      } else {
        // The grandchild in a session of its own outlives a run outside
        // the box: what the box mends.
        EXPECT_FALSE(processes_with(marker).empty()) << stopped;
        // Called for its cleanup, so the result is dropped. Nothing else ends this grandchild, so
        // the call waits out its 10 s and then kills it.
        all_gone(marker);
      }
    }
  }
}

TEST_F(Confined, MakingFifosSocketsLinksAndDevicesInTheRunIsRefused) {
  if (process::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  for (const char* action : {"mkfifo", "symlink", "mksock", "mkdev"}) {
    // One path serves all four actions, because the probe removes what it managed to make.
    const std::string path = (run_ / "made").string();
    EXPECT_EQ(lines({action, path}, true),
              std::vector<std::string>{std::string(action) + " " + path + " refused EACCES"});
    // Making a device node needs privilege, so the plain run is compared for root alone.
    if (::geteuid() == 0) {
      EXPECT_EQ(lines({action, path}, false), std::vector<std::string>{std::string(action) + " " + path + " ok"});
    }
  }
}

TEST_F(Confined, TheOwnProcRuleHoldsWhileTheServiceHoldsMoreDescriptorsThanTheBoxAllows) {
  if (process::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // New descriptors take the lowest free number. With this many held, whatever is opened next is
  // numbered above the box's limit, and a process under that limit could not open it.
  const rlim_t held = process::kOpenFilesLimit + 150;
  // The 50 to spare are for what the test program has open already and what starting the probe
  // needs.
  if (limit.rlim_cur < held + 50) GTEST_SKIP() << "this process may not open enough descriptors";
  std::vector<common::Fd> descriptors;
  while (descriptors.size() < held) {
    descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(descriptors.back());
  }
  EXPECT_EQ(lines({"read", "/proc/self/status"}, true), std::vector<std::string>{"read /proc/self/status ok"});
}

TEST_F(Confined, AMissingRunDirectoryStopsTheStart) {
  if (process::landlock_abi() == 0) GTEST_SKIP() << "without Landlock the box opens no directory";
  auto missing = command({"nnp"}, true);
  // Replaces the directory in the confinement alone. The command still names run_, which exists,
  // so the failure comes from setting up the box.
  missing.confinement->run_dir = root_ / "gone";
  try {
    process::run(missing, 10s, [] { return false; }, [](std::string_view) {});
    // Reached only if run returns without throwing, that is, if the probe was started despite the
    // missing directory.
    ADD_FAILURE() << "started";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "无法启动 " + probe().string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
  }
}

}  // namespace
