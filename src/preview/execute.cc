/*
 * Carries one preview run from the archive to the end of the engine process. run_thread stages the
 * assets and calls execute, which unpacks, validates, adds libraries, writes app/, has the engine
 * pack it and then runs the packed image. Each step uses files left in the work directory by
 * earlier ones, so their order is fixed. The Run object is shared with the frame thread, which
 * follows its phase and port. Failures travel as exceptions up to run_thread, which logs them,
 * sets the final phase and clears up.
 */
#include "preview/execute.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/text.h"
#include "lua_libraries/libraries.h"
#include "preview/frames.h"
#include "preview/remover.h"
#include "preview/scripts.h"
#include "preview/validate.h"
#include "preview/work_files.h"
#include "process/runner.h"
#include "project/flatten.h"
#include "project/import.h"
#include "source_assets/source_assets.h"

namespace preview {
namespace {

namespace fs = std::filesystem;
using common::json;

constexpr std::string_view kNetworkOff = R"({"network":{"enabled":0}})";
// Guards the exact text against an accidental edit; a deliberate change has to adjust the 25 as
// well.
static_assert(kNetworkOff.size() == 25);

// The archive's resources at their keys; the number written.
std::size_t write_resources(const fs::path& work_dir, const project::Source& source) {
  std::size_t written = 0;
  for (const auto* map : {&source.resources, &source.previews}) {
    for (const auto& [key, bytes] : *map) {
      fs::path path = work_dir / key;
      if (!path.has_parent_path()) throw common::Error("缺少资源目录。");
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      // The return value of create_directories is false for a folder that already exists, so the
      // error code is what tells a failure.
      if (ec) throw common::Error(ec.message());
      write_work_file(path, bytes);
      ++written;
    }
  }
  return written;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view without_bom(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// Works from left to right and does not search the inserted text again: "ab" to "x" turns "1ab2ab"
// into "1x2x". `from` must not be empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Writes app/ with the preview scripts where the project asks for them.
void write_app(Run& run, const project::FlatFiles& files, const std::optional<std::string>& harness) {
  fs::path app = run.work_dir / "app";
  auto main = files.find("main.lua");
  std::string_view main_text = main == files.end() ? std::string_view() : main->second;
  // A main.lua that is not valid UTF-8 is not searched for markers, so by itself it is copied byte
  // for byte.
  bool main_utf8 = main != files.end() && !common::invalid_utf8_at(main_text);
  // The screen script goes in only when main.lua has all three markers and demo_ui.lua exists,
  // because both files are changed together.
  bool screen = main_utf8 && contains(main_text, "WDX_PC_RX") && contains(main_text, "WDX_PC_TX") &&
                contains(main_text, "WDX_PC_READY") && files.count("demo_ui.lua") != 0;
  bool input = main_utf8 && contains(main_text, "studio_wdx_input.hex");
  bool rewrite = screen || input || harness;
  for (const auto& [name, bytes] : files) {
    if (name == "main.lua" && rewrite) {
      common::check_utf8(bytes);
      std::string text;
      // Each injected script is one line, joined to what follows without
      // a line break: the engine's line numbers stay the project's.
      if (screen) text.append(preview_harness()).append(" ");
      // Added as it stands, without a space after it, so the text must itself end in something
      // that separates it from the code that follows.
      if (harness) text.append(*harness);
      if (input) text.append(input_guard()).append(" ");
      // A byte order mark is only acceptable at the very start of a file; behind injected text it
      // would land in the middle of the Lua source.
      text.append(without_bom(bytes));
      write_work_file(app / name, text);
    } else if (name == "demo_ui.lua" && screen) {
      common::check_utf8(bytes);
      write_work_file(app / name, replace_all(bytes, kPageSwitch, page_hook()));
    } else {
      write_work_file(app / name, bytes);
    }
  }
}

// Resolves the library modules the project needs and adds them to `files`, while `kept` holds
// their bytes. With a cache, a snapshot selected for these files is offered to the resolver;
// without one it has just the `libs` folder.
void add_libraries(Run& run, project::FlatFiles& files, lua_libraries::Libraries& kept,
                   const fs::path& libs, const std::shared_ptr<default_libraries::Cache>& cache) {
  std::optional<default_libraries::Snapshot> snapshot;
  if (cache) snapshot = cache->select(files);
  kept = lua_libraries::resolve_libraries(files, json::array(), nullptr, false, snapshot,
                                          lua_libraries::directory_reader(libs));
  if (kept.dependencies.empty()) return;
  std::string names;
  for (const auto& name : kept.dependencies) names += (names.empty() ? "" : "、") + name;
  run.log(fmt::format("默认扩展库 {}：{}", snapshot ? snapshot->release.version : "随包库", names));
}

// The engine runs project code: it is boxed into the run's directory, its
// own files and libraries, and (when headless) the agent port it listens on.
process::Command engine_command(const Run& run, const fs::path& engine, const fs::path& libs,
                                std::vector<std::string> args, std::optional<std::uint16_t> agent_port) {
  process::Command command{engine, std::move(args), run.work_dir, {{"QUEL_PC_LOG_STDOUT_ONLY", "1"}}};
  command.confinement = process::Confinement{run.work_dir, {engine.parent_path(), libs}, agent_port};
  // The stand-in engine's test switches (tools/engine/README.md) lie outside the run.
  if (const char* switches = std::getenv("QUELOR_ENGINE_LAB"); switches != nullptr && *switches != 0) {
    command.confinement->readable.emplace_back(switches);
  }
  return command;
}

// The packing step writes one image of app/: its file-size limit covers
// every file there with its name, room for a header per file and for the
// image's own, and is never below the box's usual limit.
rlim_t image_limit(const fs::path& app) {
  // Starts at 1 MiB for the image's own header. With a single main.lua of 1000 bytes the total is
  // 1,048,576 + 1000 + 8 + 64 = 1,049,648. Only the top level of app/ is listed, where write_app
  // puts its files.
  std::uintmax_t total = std::uintmax_t{1} << 20;
  std::error_code ec;
  for (fs::directory_iterator it(app, ec), end; !ec && it != end; it.increment(ec)) {
    std::uintmax_t size = it->file_size(ec);
    // A file whose size cannot be read ends the sum without an exception; the limit then rests on
    // what was added so far, or on kFileSizeLimit if that is larger.
    if (ec) break;
    total += size + it->path().filename().native().size() + 64;
  }
  return std::max<rlim_t>(process::kFileSizeLimit, total);
}

}  // namespace

// Binds with port 0, so the system picks an unused one, and reads the choice back. The socket
// closes on return, which leaves the port open to any process, so use the number soon.
std::uint16_t free_port() {
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) common::throw_system(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) common::throw_system(errno);
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) common::throw_system(errno);
  return ntohs(address.sin_port);
}

void execute(Run& run, const std::string& archive, const fs::path& engine, const fs::path& libs,
             const fs::path& tool, const std::optional<std::string>& harness,
             const std::shared_ptr<default_libraries::Cache>& cache) {
  const fs::path& work = run.work_dir;
  project::Source source = project::unpack(archive);
  if (std::size_t count = write_resources(work, source)) {
    run.log(fmt::format("已自动加载项目资源：{} 个文件。", count));
  }
  project::FlatFiles files = project::flatten(source.files);
  make_dir(work / "app");

  // Runs before add_libraries, so it looks at the project's own files and not at added modules.
  // The result is stored in the run before its status is tested, so that a failed check can be
  // shown too.
  json validation = validate(work, files, tool, run.stop_flag(), run.timing.analysis_limit);
  run.set_validation(validation);
  // Both lists are logged before the throw below, whose message sends the user to the log for
  // details.
  for (const char* key : {"entryErrors", "syntaxErrors"}) {
    for (const auto& element : common::arg(validation, key)) {
      run.log(fmt::format("{} · {}", common::text(common::arg(element, "file")).value_or("Lua"),
                          common::text(common::arg(element, "error")).value_or("")));
    }
  }
  if (common::arg(validation, "status") != "passed") throw common::Error("Lua 检查未通过，请查看模拟器日志。");

  // Declared in this scope because `files` is still read by write_app after add_libraries has
  // returned.
  lua_libraries::Libraries kept;  // owns the bytes of the added modules
  add_libraries(run, files, kept, libs, cache);
  write_app(run, files, harness);
  make_dir(work / "pcconf");
  write_work_file(work / "pcconf" / "pcconf.json", kNetworkOff);

  auto stop = [&run] { return run.stop_requested(); };
  auto line = [&run](std::string_view text) { run.log(std::string(text)); };
  auto packing =
      engine_command(run, engine, libs, {"--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"}, std::nullopt);
  // Raised for packing alone, as the image can be larger than any single project file; the preview
  // command keeps its usual limit.
  packing.confinement->file_size_limit = image_limit(work / "app");
  auto packed = process::run(packing, run.timing.packing_limit, stop, line);
  // Must come before the success test: stopping the run ends the packing early, and that is not to
  // be reported as a packing error.
  if (run.stop_requested()) return;
  // symlink_status looks at the entry itself and does not follow a link. If the file is missing,
  // its type is not regular either, so one test covers both cases.
  std::error_code ec;
  // The engine wrote the folder: a link named app.bin is no packed app.
  if (!packed.success() || fs::symlink_status(work / "app.bin", ec).type() != fs::file_type::regular) {
    throw common::Error("PC 引擎打包失败，请检查模拟器日志。");
  }

  std::uint16_t port = free_port();
  // Has to precede run_preview, which returns only when the engine has ended. The frame thread
  // waits for this phase, reads the port and retries its connection until the engine listens.
  run.set_phase("running", port);
  auto ended = process::run_preview(
      engine_command(run, engine, libs,
                     {"--headless", "--log-dir=logs", fmt::format("--agent-ctl=127.0.0.1:{}", port), "--ldb=app.bin"},
                     port),
      stop, line);
  if (ended.success() || run.stop_requested()) return;
  throw common::Error(simulator_exit_reason(ended.wait_status()));
}

// Since the function is noexcept, an escaping exception would end the whole process, so the steps
// that can fail have their own try blocks. Taking the job by value keeps the run, pool and cache
// alive as long as the thread.
void run_thread(RunJob job) noexcept {
  Run& run = *job.run;
  std::thread frames;
  try {
    frames = std::thread([run = job.run, pool = job.pool] { frame_thread(*run, pool); });
  } catch (...) {
    // Without a frame thread the run goes on without live frames.
  }
  std::optional<common::Error> failure;
  try {
    source_assets::stage(job.root, job.id, run.work_dir);
    execute(run, job.archive, job.engine, job.libs, job.tool, job.harness, job.cache);
  } catch (...) {
    failure = common::as_error(std::current_exception());
    // Gives an exception of another kind a general message with the original as its cause, so the
    // log below can treat both alike.
    if (!failure) failure = common::Error::caused_by("模拟器运行异常。", std::current_exception());
  }
  // Errors while logging are swallowed so that the final phase is still set; otherwise watchers
  // would go on seeing the run as active.
  try {
    run.refresh_runtime_logs();
    if (failure) run.log(failure->joined());
  } catch (...) {
  }
  // A requested stop wins over a failure, because an engine that was stopped may also have
  // reported an error.
  run.set_phase(run.stop_requested() ? "stopped" : failure ? "failed" : "finished");
  if (job.after_final_phase) {
    try {
      job.after_final_phase();
    } catch (...) {
    }
  }
  // Join only after the final phase is set. If the check failed, the phase could still be
  // "packing", and frame_thread would go on polling it while this thread waited.
  if (frames.joinable()) frames.join();
  // Out of the way at once; the files go on the remover's thread, so a
  // join of this thread never waits for them.
  discard(run.work_dir);
  // Comes last, when the frame thread has ended and the work directory has been handed over.
  run.mark_thread_done();
}

}  // namespace preview
