/*
 * Starts, hands over and stops simulator runs, holding at most one in current_. A start validates
 * the request, then either adopts the active run of the same project and draft or stops and joins
 * the old run before launching a thread for a new one. Closing a page records its token in
 * closed_, which lets a start that arrives after its own close be answered as stopped. Frame pools
 * are held weakly per project, so runs and records keep them alive, not the registry.
 */
#include "preview/previews.h"

#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/random.h"
#include "preview/execute.h"
#include "preview/frames.h"
#include "project/store.h"

namespace preview {
namespace {

namespace fs = std::filesystem;
using common::json;

fs::path make_work_dir(const fs::path& root) {
  // Exclusive: a stale directory of the same name (and its old logs) is
  // never reused.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = root / ("run-" + common::random_alnum(6));
    std::error_code ec;
    // False without an error means the directory already exists, so another name is drawn; a real
    // error is thrown at once.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) throw common::Error(ec.message());
  }
  throw common::Error(std::make_error_code(std::errc::file_exists).message());
}

// The stop request comes first, or the join would wait for the run to end by itself. take_thread()
// hands the thread out once, so a repeated call has nothing to join.
void join(std::shared_ptr<Run>& run) {
  run->request_stop();
  if (auto thread = run->take_thread(); thread && thread->joinable()) thread->join();
}

}  // namespace

Previews::Previews(std::shared_ptr<default_libraries::Cache> cache) : Previews(std::move(cache), Options()) {}

Previews::Previews(std::shared_ptr<default_libraries::Cache> cache, Options options)
    : cache_(std::move(cache)), options_(std::move(options)) {}

Previews::~Previews() { stop_all(); }

// The registry's own run is stopped and joined before current_ is overwritten; otherwise its
// thread would go on with nobody left to join it.
Previews& Previews::operator=(Previews&& other) {
  if (this != &other) {
    stop_all();
    cache_ = std::move(other.cache_);
    current_ = std::move(other.current_);
    closed_ = std::move(other.closed_);
    pools_ = std::move(other.pools_);
    options_ = std::move(other.options_);
  }
  return *this;
}

Previews Previews::with_libraries(std::shared_ptr<default_libraries::Cache> cache) {
  return Previews(std::move(cache));
}

// An entry goes once its age reaches closed_token_life, the exact limit included.
void Previews::drop_old_tokens() {
  auto now = options_.clock();
  std::erase_if(closed_, [&](const auto& entry) { return now - entry.second >= options_.timing.closed_token_life; });
}

json Previews::start_with_harness(const fs::path& root, const fs::path& engine, const fs::path& libs,
                                  const fs::path& tool, const json& request,
                                  const std::optional<std::string>& harness) {
  const json& id = common::arg(request, "id");
  if (!is_token(id)) throw common::Error("项目编号无效。");
  const json& preview = common::arg(request, "preview");
  std::optional<std::string> owner;
  if (!preview.is_null()) {
    if (!is_token(preview)) throw common::Error("项目编号无效。");
    owner = preview.get<std::string>();
  }
  drop_old_tokens();
  // The page closed before its start was handled: answer with a stopped status and launch nothing,
  // since no page would be left to close the run.
  if (owner && closed_.count(*owner)) {
    return {{"logs", json::array()}, {"phase", "stopped"}, {"screen", json::object()}};
  }
  std::optional<std::string> draft = common::text(common::arg(request, "draftId"));
  const std::string project_id = id.get<std::string>();
  // Two absent drafts compare equal. The new page's token replaces the old one, so a late close
  // from the earlier page no longer stops the run. Without a token the owner stays as it was.
  if (current_ && current_->project_id == project_id && current_->active() && current_->draft_id == draft) {
    if (owner) current_->set_owner(owner);
    return current_->status_with_frames(false, false);
  }
  std::error_code ec;
  // The engine and archive checks come before stop_all(), so a start that fails here leaves the
  // current run untouched.
  if (!fs::is_regular_file(engine, ec)) throw common::Error(kEngineMissing);
  std::string archive = project::archive(root, id);
  stop_all();
  fs::path work_dir = make_work_dir(root);

  auto run = std::make_shared<Run>(common::uuid_v4_plain(), project_id, draft, owner, work_dir, options_.timing);
  RunJob job{root,  std::move(archive), engine, libs,   tool,
             harness, id,               run,    frame_pool(project_id), cache_, options_.after_final_phase};
  try {
    // std::thread throws system_error when no thread can be started. No run thread exists then to
    // deal with the work directory, so it is removed here, and current_ stays empty after the
    // stop_all() above.
    run->set_thread(std::thread(run_thread, std::move(job)));
  } catch (const std::system_error& e) {
    fs::remove_all(work_dir, ec);
    throw common::Error(e.code().message());
  }
  // Set after the thread is stored, so a later stop_all() finds a thread to join.
  current_ = run;
  return run->status_with_frames(false, false);
}

std::shared_ptr<Run> Previews::get(std::string_view project_id) const {
  if (current_ && current_->project_id == project_id) return current_;
  return nullptr;
}

json Previews::close(const json& request) {
  const json& id = common::arg(request, "id");
  const json& token = common::arg(request, "preview");
  if (!is_token(id) || !is_token(token)) throw common::Error("项目编号无效。");
  drop_old_tokens();
  const auto& owner = token.get_ref<const std::string&>();
  // Recorded even when no run matches, because the start carrying this token may still be on its
  // way. Closing again renews the time.
  closed_[owner] = options_.clock();
  // A run taken over by another page has a different owner and keeps going. The stop is requested
  // without a join, so close() does not wait, and the run stays reachable through get().
  if (current_ && current_->project_id == id.get_ref<const std::string&>() && current_->owner() == owner) {
    current_->request_stop();
  }
  return {{"ok", true}};
}

void Previews::remove(std::string_view project_id) {
  if (current_ && current_->project_id == project_id) stop_all();
}

void Previews::stop_all() {
  std::shared_ptr<Run> run = std::move(current_);
  current_.reset();
  if (run) join(run);
}

std::shared_ptr<FramePool> Previews::frame_pool(const std::string& project_id) {
  // A live pool is reused, so buffers still lent from an earlier run of the project count against
  // the same budget. Expired entries are swept first to keep the map from growing with each
  // project.
  std::erase_if(pools_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = pools_.find(project_id); it != pools_.end()) {
    // The last holder may let go between the sweep and this lock(), in which case a new pool
    // replaces the entry.
    if (auto pool = it->second.lock()) return pool;
  }
  auto pool = std::make_shared<FramePool>();
  pools_[project_id] = pool;
  return pool;
}

}  // namespace preview
