/*
 * Runs the project store against a temporary root on the real file system. A project is a
 * directory named by its id that holds source.zip and project.json; the tests store records, then
 * read them back through read_project, archive, project and list, or look at the files directly.
 * The "updated" field is taken from the modification time of project.json, so tests that need a
 * known time set it with set_mtime after storing. Other tests put broken directories in the root
 * by hand to see them refused or skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "helpers.h"
#include "project/store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using project_test::error_of;

// Ids are 32 lower-case hex digits; other lengths, upper case and non-strings are refused further
// down.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherId[] = "fedcba9876543210fedcba9876543210";

json record(const std::string& id, const std::string& name = "demo") {
  return {{"id", id}, {"name", name}, {"entry", "main.lua"}, {"files", {"main.lua"}}};
}

// ASSERT_EQ returns from this helper only, so after a failure the calling test is marked failed
// but runs on.
void set_mtime(const fs::path& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixture is built anew for each test, so no test sees projects stored by another.
class Store : public ::testing::Test {
 protected:
  project_test::TempRoot root_;
  const fs::path& root() { return root_.path(); }
};

TEST_F(Store, WritesBothFilesAndReadsThemBack) {
  json given = record(kId);
  given["board"] = "b1";
  json stored = project::store(root(), given, "ZIPBYTES");
  EXPECT_EQ(common::read_file(root() / kId / "source.zip"), "ZIPBYTES");
  // The file is compared as text: keys come out sorted, without spaces, and "updated" is not among
  // them.
  EXPECT_EQ(common::read_file(root() / kId / "project.json"),
            R"({"board":"b1","entry":"main.lua","files":["main.lua"],"id":"0123456789abcdef0123456789abcdef","name":"demo"})");
  struct stat st;
  ASSERT_EQ(::stat((root() / kId / "project.json").c_str(), &st), 0);
  json expected = given;
  // The answer is the given record plus the file's time in whole seconds, and a later read has to
  // give the same.
  expected["updated"] = st.st_mtim.tv_sec;
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(project::read_project(root(), kId), expected);
  EXPECT_EQ(project::archive(root(), kId), "ZIPBYTES");
  // Nothing but the project directory is left in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(Store, StoringAgainIsANoOpThatAnswersTheNewBoard) {
  json first = record(kId);
  first["board"] = "old";
  project::store(root(), first, "FIRST");
  set_mtime(root() / kId / "project.json", 1'000'000);

  // Name, board and archive all differ from the first call, so each check below shows which of the
  // two wins. Only the answer carries the new board; the files on disk stay as they were.
  json again = record(kId, "renamed");
  again["board"] = "new";
  json stored = project::store(root(), again, "SECOND");
  EXPECT_EQ(stored["board"], "new");
  EXPECT_EQ(stored["name"], "demo");
  EXPECT_EQ(stored["updated"], 1'000'000);
  EXPECT_EQ(project::read_project(root(), kId)["board"], "old");
  EXPECT_EQ(project::archive(root(), kId), "FIRST");

  // A null board leaves the stored one.
  again["board"] = nullptr;
  EXPECT_EQ(project::store(root(), again, "x")["board"], "old");
}

TEST_F(Store, ConcurrentStoresOfOneIdAgree) {
  std::vector<json> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock. They are read after the joins only.
    threads.emplace_back([&, i] { results[i] = project::store(root(), record(kId), "SAME"); });
  }
  for (auto& t : threads) t.join();
  for (const json& r : results) EXPECT_EQ(r, results.front());
  // One project directory, no temporary directory left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(Store, RefusesBadIdsAndFailsCleanly) {
  EXPECT_EQ(error_of([&] { project::store(root(), record("0123456789ABCDEF0123456789ABCDEF"), "x"); }),
            "项目编号无效。");
  EXPECT_EQ(error_of([&] { project::store(root(), json::object(), "x"); }), "项目编号无效。");
  // A root that cannot take the temporary directory: the system's error.
  EXPECT_FALSE(error_of([&] { project::store(root() / "missing", record(kId), "x"); }).empty());
  // Something already in place is taken as the project, and read as one.
  fs::create_directory(root() / kId);
  // An empty directory under the id blocks the store: it is neither filled nor replaced, and
  // reading it as a project fails.
  EXPECT_EQ(error_of([&] { project::store(root(), record(kId), "x"); }), "工程目录无效。");
  EXPECT_TRUE(fs::is_empty(root() / kId));
}

TEST_F(Store, LocatesOnlyRealProjectDirectories) {
  project::store(root(), record(kId), "x");
  struct Case {
    json id;
    std::string message;
  };
  fs::create_directory_symlink(root() / kId, root() / kOtherId);
  fs::create_directory(root() / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  fs::create_directories(root() / "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" / "project.json");
  // This directory exists so that the refusal must come from the form of the id and not from a
  // failed lookup.
  fs::create_directory(root() / "0123456789ABCDEF0123456789ABCDEF");
  const Case cases[] = {
      {kOtherId, "工程目录无效。"},                                // a link to a project
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "工程目录无效。"},      // no project.json
      {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "工程目录无效。"},      // project.json not a file
      {"cccccccccccccccccccccccccccccccc", "找不到此源码项目。: "},  // missing
      {"0123456789ABCDEF0123456789ABCDEF", "项目编号无效。"},      // upper case, though it exists
      {"0123456789abcdef0123456789abcde", "项目编号无效。"},
      {32, "项目编号无效。"},
  };
  for (const Case& c : cases) {
    // Only the start is compared, because the message for a missing project goes on after the
    // colon. For the others this leaves any further text unchecked.
    EXPECT_EQ(error_of([&] { project::project(root(), c.id); }).substr(0, c.message.size()), c.message) << c.id;
  }
  EXPECT_EQ(project::project(root(), kId), root() / kId);
}

TEST_F(Store, ReadRefusesARecordOfAnotherId) {
  write(root() / kId / "project.json", R"({"id":"fedcba9876543210fedcba9876543210"})");
  EXPECT_EQ(error_of([&] { project::read_project(root(), kId); }), "项目清单格式无效。");
  write(root() / kId / "project.json", "[]");
  EXPECT_EQ(error_of([&] { project::read_project(root(), kId); }), "项目清单格式无效。");
  // Broken JSON fails with some other error, whose text is not fixed here; the two cases above
  // parse but are no record of this id.
  write(root() / kId / "project.json", "{");
  EXPECT_FALSE(error_of([&] { project::read_project(root(), kId); }).empty());
}

TEST_F(Store, ListsNewestFirstAndSkipsWhatIsNoProject) {
  EXPECT_EQ(project::list(root()), json::array());

  const std::string ids[] = {"11111111111111111111111111111111", "22222222222222222222222222222222",
                             "33333333333333333333333333333333", "44444444444444444444444444444444",
                             "55555555555555555555555555555555"};
  // Sorted by time, newest first, this gives 1 and 3 (tied at 3000), then 0, 4, and last 2, whose
  // time lies five seconds before 1970.
  const time_t mtimes[] = {2'000, 3'000, -5, 3'000, 1'000};
  for (int i = 0; i < 5; ++i) {
    project::store(root(), record(ids[i], std::string("p").append(std::to_string(i))), "x");
    set_mtime(root() / ids[i] / "project.json", mtimes[i]);
  }
  write(root() / "stray.txt", "x");
  write(root() / ".tmpAbC123" / "project.json", record(".tmpAbC123").dump());
  write(root() / "66666666666666666666666666666666" / "project.json", record(kId).dump());
  write(root() / "drafts.sqlite3", "");

  // Equal times keep the order the directory lists them in.
  std::vector<std::string> tied;
  // The order of a directory iterator is unspecified, so the test observes it instead of assuming
  // it. The root must not change between this loop and the call of list.
  for (const auto& entry : fs::directory_iterator(root())) {
    std::string name = entry.path().filename();
    if (name == ids[1] || name == ids[3]) tied.push_back(name);
  }
  json listed = project::list(root());
  std::vector<std::string> order;
  for (const json& r : listed) {
    order.push_back(r["id"]);
    EXPECT_FALSE(r.contains("files"));
    EXPECT_TRUE(r.contains("updated"));
  }
  // A time before 1970 is no valid "updated": such records go last.
  EXPECT_EQ(order, (std::vector<std::string>{tied[0], tied[1], ids[0], ids[4], ids[2]}));
  // Index 2 follows the tied pair, so it is the project at 2000 seconds; the whole object is
  // compared to catch extra fields.
  EXPECT_EQ(listed[2], (json{{"id", ids[0]}, {"name", "p0"}, {"entry", "main.lua"}, {"updated", 2'000}}));

  EXPECT_FALSE(error_of([&] { project::list(root() / "missing"); }).empty());
}

TEST_F(Store, ArchiveIsBoundedTo64MiB) {
  project::store(root(), record(kId), "x");
  fs::path zip = root() / kId / "source.zip";
  // Growing the file by resize avoids writing 64 MiB of data. 64 * 1024 * 1024 = 67108864 bytes
  // still pass, one more is refused.
  fs::resize_file(zip, 67'108'864);
  EXPECT_EQ(project::archive(root(), kId).size(), 67'108'864u);
  fs::resize_file(zip, 67'108'865);
  EXPECT_EQ(error_of([&] { project::archive(root(), kId); }), "工程包超过 64 MiB。");
  fs::remove(zip);
  EXPECT_FALSE(error_of([&] { project::archive(root(), kId); }).empty());
}

}  // namespace
