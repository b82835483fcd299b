/*
 * Gives the launcher tests a main loop they drive by hand, a throwaway bundle, and helpers for
 * files, ports and certificates. Tasks handed to post wait in a mutex-guarded queue until drain or
 * run_until runs them on the calling thread, while timer callbacks run straight from tick. A
 * Sandbox picks its ports first, an install method then writes them into the fake's JSON or the
 * wrapper script, and config() builds the probe URLs from the same two numbers. Install therefore
 * has to come before start, which launches what lies in the bundle.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tls/certificate.h"

namespace launcher::testing {
namespace {

// A path the test run names in the environment variable `name`.
fs::path named_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a blank variable fails here by name rather than later as an
  // odd copy error.
  if (value == nullptr || *value == 0) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

}  // namespace

// Shares a TimerState with the loop's timers_. Destroying the handle only clears alive; the entry
// stays in the list, so the state outlives its handle and a timer may be dropped from inside a
// callback.
class ManualLoop::Handle : public Timer {
 public:
  explicit Handle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  ~Handle() override { state_->alive = false; }

 private:
  std::shared_ptr<TimerState> state_;
};

void ManualLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  // Wakes run_until early from its 10 ms wait; the lock is already released, so the woken thread
  // need not block on it.
  posted_cv_.notify_all();
}

// The interval is ignored: a timer fires once per tick() however far the clock was advanced.
std::unique_ptr<Timer> ManualLoop::repeat(std::chrono::milliseconds, std::function<void()> tick) {
  auto state = std::make_shared<TimerState>();
  state->tick = std::move(tick);
  timers_.push_back(state);
  return std::make_unique<Handle>(state);
}

void ManualLoop::tick() {
  // Iterates over a copy because a callback may call repeat and grow timers_. A timer added this
  // way first fires on the next tick, and one whose handle an earlier callback destroyed is
  // skipped, since alive is read at its turn.
  auto timers = timers_;
  for (const auto& t : timers) {
    if (t->alive) t->tick();
  }
}

std::size_t ManualLoop::live_timers() const {
  std::size_t n = 0;
  for (const auto& t : timers_) n += t->alive ? 1 : 0;
  return n;
}

void ManualLoop::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs without the mutex, as a task may itself call post and would otherwise deadlock. What it
    // posts is picked up by this same loop.
    task();
    ++executed_;
  }
}

bool ManualLoop::run_until(const std::function<bool()>& done, std::chrono::seconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  for (;;) {
    // Tasks run before the condition is tested, and the condition before the deadline, so a result
    // that is already queued counts even when time is up.
    drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached within " << cap.count() << " s";
      return false;
    }
    // Conditions on files and processes are looked at again every 10 ms.
    std::unique_lock lock(mutex_);
    posted_cv_.wait_for(lock, 10ms, [&] { return !posted_.empty(); });
  }
}

nlohmann::json answer(int status, const std::string& body, const nlohmann::json& allow_origin) {
  return {{"status", status}, {"body", body}, {"allowOrigin", allow_origin}};
}

nlohmann::json good_answer() {
  return answer(200, R"({"studioSourceWorkspace":true,"version":2026120701})");
}

std::uint16_t free_port() {
  // Below the kernel's ephemeral range, so nothing binding port 0 or
  // connecting meanwhile is handed it; never the same port twice.
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(range(random));
    if (handed_out.contains(port)) continue;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Only a trial bind: the socket is closed again so the service can take the port. A busy port
    // is not recorded, just drawn again.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (!free) continue;
    handed_out.insert(port);
    return port;
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the data is flushed before the
  // caller goes on to run or read the file.
  std::ofstream(p, std::ios::binary) << data;
}

Sandbox::Sandbox() {
  // mkdtemp overwrites the six X characters in place, hence a writable string rather than a
  // literal.
  std::string tmpl = (fs::temp_directory_path() / "qs-launcher-XXXXXX").string();
  root = ::mkdtemp(tmpl.data());
  home = root / "home";
  bundle = root / "bundle/Quelor-Studio";
  macos = bundle / "Contents/MacOS";
  support = home / "Library/Application Support/Quelor Studio";
  fs::create_directories(home);
  fs::create_directories(macos);
  fs::create_directories(bundle / "Contents/Resources/pc");
  port = free_port();
  tls_port = free_port();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

void Sandbox::install_fake(nlohmann::json config) {
  if (!config.contains("port")) config["port"] = port;
  if (!config.contains("tlsPort")) config["tlsPort"] = tls_port;
  write_file(macos / "fake.json", config.dump());
  // The key's presence decides, not its value: even exitAtOnce set to false makes start skip its
  // wait.
  fake_serves = !config.contains("exitAtOnce");
  fs::copy_file(named_path("QS_FAKE_SERVICE"), macos / "Quelor-Studio-Service", fs::copy_options::overwrite_existing);
  fs::permissions(macos / "Quelor-Studio-Service", fs::perms::owner_all);
}

// exec replaces the shell, so the service keeps the process id the launcher started and gets its
// signals directly. "$@" passes on the launcher's own arguments after the fixed ones. fake_serves
// is left alone, so on a new Sandbox start does not wait for a serving file.
void Sandbox::install_real_service() {
  const fs::path binary = named_path("QS_SERVICE_BINARY");
  const std::uint16_t device_port = free_port();
  write_file(macos / "Quelor-Studio-Service",
             "#!/bin/sh\nexec '" + binary.string() + "' --port " + std::to_string(port) +
                 " --tls-port " + std::to_string(tls_port) + " --device-port " +
                 std::to_string(device_port) + " --state-dir '" + state().string() + "' \"$@\"\n");
  fs::permissions(macos / "Quelor-Studio-Service", fs::perms::owner_all);
}

void Sandbox::make_pair() {
  tls::ensure_pair(pair_dir());
  const std::string cer = read_file(pair_dir() / "local.cer");
  const std::string key = read_file(pair_dir() / "local.key");
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate variable;
  // the same goes for k below.
  const auto* p = reinterpret_cast<const unsigned char*>(cer.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cer.size()));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key.size()));
  FILE* f = std::fopen((pair_dir() / "cert.pem").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((pair_dir() / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

Config Sandbox::config() const {
  Config c = Config::defaults(bundle, home);
  c.local_origin = "http://127.0.0.1:" + std::to_string(port) + "/";
  c.https_probe = "https://127.0.0.1:" + std::to_string(tls_port) + "/api/source-workspace/probe";
  // A loaded machine may take seconds over a handshake; the tests never
  // wait on a probe's time limit, so it only bounds a failure.
  c.http_timeout = std::chrono::seconds(60);
  c.https_timeout = std::chrono::seconds(60);
  return c;
}

std::shared_ptr<Assistant> Sandbox::start(const Config& config) {
  auto assistant = Assistant::create(config, view, loop);
  assistant->did_finish_launching();
  // A service that failed to launch would never write the file, and waiting would cost the full
  // two minutes.
  if (fake_serves && assistant->service_running()) {
    wait_file(macos / "serving");
  }
  return assistant;
}

void wait_file(const fs::path& p) {
  // 12000 rounds of 10 ms make 120 s. The assertion below leaves only this function, so a caller
  // carries on after a timeout.
  for (int i = 0; i < 12000 && !fs::exists(p); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(p)) << p;
}

nlohmann::json Sandbox::record() const {
  const fs::path p = macos / "record.json";
  wait_file(p);
  return nlohmann::json::parse(read_file(p));
}

namespace {
// A file that does not exist reads as empty and gives no lines, so the logs can be asked for
// before anything was written.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> Sandbox::probes() const { return lines_of(macos / "probes.log"); }

std::vector<std::string> Sandbox::https_probes() const { return lines_of(macos / "https.log"); }

int Sandbox::sigints() const { return static_cast<int>(lines_of(macos / "sigint.log").size()); }

}  // namespace launcher::testing

namespace launcher::testing {

void shell(const std::string& command_line) {
  const int status = std::system(command_line.c_str());
  ASSERT_EQ(status, 0) << command_line;
}

void nss_add(const fs::path& db, const fs::path& der_file, const std::string& trust) {
  if (!fs::exists(db / "cert9.db")) {
    fs::create_directories(db);
    shell("certutil -N -d 'sql:" + db.string() + "' --empty-password");
  }
  shell("certutil -A -d 'sql:" + db.string() + "' -n test-entry -t '" + trust + "' -i '" +
        der_file.string() + "'");
}

std::string nss_trust_of(const fs::path& db, const std::string& nickname) {
  const std::string command = "certutil -L -d 'sql:" + db.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(nickname, 0) == 0) {
      // Takes the last word of the line, the trust flags. For "ab  P,,  " end is 6 and start is 3,
      // so substr(4, 3) gives "P,,".
      const auto end = line.find_last_not_of(' ');
      const auto start = line.find_last_of(' ', end);
      return line.substr(start + 1, end - start);
    }
  }
  return "";
}

void poll_until_https_reported(Sandbox& box, Assistant& assistant) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Each round moves the clock before ticking, then lets the check that the tick began finish, so
  // checks do not pile up. The loop ends when the Assistant has dropped its timer.
  while (box.loop->live_timers() > 0 && std::chrono::steady_clock::now() < deadline) {
    box.loop->advance(500ms);
    box.loop->tick();
    box.loop->run_until([&] { return !assistant.checking() || !assistant.service_running(); });
  }
  ASSERT_EQ(box.loop->live_timers(), 0u) << "the service never answered ready";
  // Ready; the HTTPS result replaces the ready text.
  box.loop->run_until([&] {
    const auto& status = box.view->status;
    return status.rfind("本机工作区已就绪。Studio", 0) != 0 && status.rfind("助手已就绪", 0) != 0;
  });
}

}  // namespace launcher::testing
