/*
 * Checks how run folders are deleted: directly with remove_tree, by discard with the shared
 * background remover, and by a Remover that ends with work still queued. The cases build folders
 * in a temporary workspace, remove them, and then look at what is left both inside and beside
 * them. Links matter most, because a removal that followed one would delete files outside the run
 * folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

#include "common/files.h"
#include "preview/fixture.h"
#include "preview/remover.h"

namespace {

namespace fs = std::filesystem;
using preview_test::Workspace;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Counts files and folders below dir, without dir itself. The iterator's default options do not
// enter linked folders, so a link counts as one entry.
std::size_t entries_beneath(const fs::path& dir) {
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++count;
  return count;
}

TEST(RemoveTree, RemovesEveryShapeOfFolderAndFollowsNoLink) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& outside)> fill;
  };
  const Row rows[] = {
      {"empty", [](const fs::path&, const fs::path&) {}},
      {"nested folders",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "a" / "b" / "c");
         fs::create_directories(dir / "a" / "empty");
         for (const char* path : {"top", "a/one", "a/b/two", "a/b/c/three"}) touch(dir / path);
       }},
      // Entries go while the folder is listed.
      {"one folder of many files",
       [](const fs::path& dir, const fs::path&) {
         for (int i = 0; i < 5000; ++i) touch(dir / ("f" + std::to_string(i)));
       }},
      {"links out of the folder",
       [](const fs::path& dir, const fs::path& outside) {
         // Links to a folder and to a file, at the top and one level down. The links must go while
         // their target keeps its file.
         fs::create_directory_symlink(outside, dir / "to-folder");
         fs::create_symlink(outside / "kept", dir / "to-file");
         fs::create_directories(dir / "sub");
         fs::create_directory_symlink(outside, dir / "sub" / "deeper");
       }},
      {"a FIFO and a read-only file",
       [](const fs::path& dir, const fs::path&) {
         // Opening a FIFO to read it would block without a writer, so this row would hang a
         // removal that opens what it deletes.
         ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         touch(dir / "read-only");
         // Deleting a file needs write permission on its folder, not on the file, so this must not
         // stop the removal.
         fs::permissions(dir / "read-only", fs::perms::owner_read);
       }},
  };
  for (const auto& row : rows) {
    Workspace ws;
    fs::path dir = ws.root() / "run-Ab3xY9";
    fs::path outside = ws.root() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    touch(outside / "kept");
    row.fill(dir, outside);
    std::atomic<bool> stop{false};
    EXPECT_TRUE(preview::remove_tree(dir, stop)) << row.name;
    // symlink_status does not follow links, so a link left in the folder's place would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << row.name;
    EXPECT_EQ(common::read_file(outside / "kept"), "x") << row.name;
  }
}

TEST(RemoveTree, AStopKeepsTheFolderAndALinkIsNoFolderToEmpty) {
  Workspace ws;
  fs::path dir = ws.root() / "run-Ab3xY9";
  fs::create_directories(dir / "sub");
  for (const char* path : {"one", "sub/two"}) touch(dir / path);
  // With the stop set beforehand nothing is deleted: "one", "sub" and "sub/two" make the 3 entries
  // counted below.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(preview::remove_tree(dir, stop));
  EXPECT_EQ(entries_beneath(dir), 3u);

  fs::path link = ws.root() / "run-LINK01";
  fs::create_directory_symlink(dir, link);
  stop = false;
  // The link is named like a run folder and the stop is cleared, so the refusal is due to the link
  // itself. A missing folder, by contrast, counts as removed.
  EXPECT_FALSE(preview::remove_tree(link, stop));
  EXPECT_EQ(entries_beneath(dir), 3u);
  EXPECT_TRUE(preview::remove_tree(ws.root() / "run-000000", stop));  // already gone
}

TEST(Discard, MovesTheFolderOutOfTheWayAtOnceAndRemovesItBeside) {
  Workspace ws;
  fs::path run = ws.root() / "run-Ab3xY9";
  fs::create_directories(run / "logs");
  for (int i = 0; i < 2000; ++i) touch(run / ("f" + std::to_string(i)));
  touch(ws.root() / "kept");
  preview::discard(run);
  // Checked before wait_idle: the name is free as soon as discard returns, however many files the
  // folder holds.
  EXPECT_FALSE(fs::exists(run));
  preview::remover().wait_idle();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws.root())) left.push_back(entry.path().filename().string());
  // Once the remover is idle, the root must hold nothing but the unrelated file, so a folder moved
  // aside under another name would show up here.
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
}

// A remover that ends stops in the folder it is removing and leaves the
// ones after it where they are, under the names they were given. The first
// folder takes the remover a second or more, the test's own end a moment.
TEST(Remover, AnEndedRemoverLeavesWhatItHasNotRemoved) {
  Workspace ws;
  fs::path big = ws.root() / "trash-000000";
  fs::create_directories(big);
  for (int i = 0; i < 50000; ++i) touch(big / ("f" + std::to_string(i)));
  std::vector<fs::path> after;
  for (const char* name : {"trash-000001", "trash-000002", "run-000003"}) {
    fs::create_directories(ws.root() / name / "sub");
    touch(ws.root() / name / "sub" / "file");
    after.push_back(ws.root() / name);
  }
  {
    // The inner block ends the remover while the big folder is still being emptied, so its
    // destructor has to give up and not finish the queue.
    preview::Remover remover;
    remover.remove(big);
    for (const auto& dir : after) remover.remove(dir);
  }
  EXPECT_TRUE(fs::is_directory(big));
  // The 2 entries are "sub" and "sub/file", so the queued folders were not even begun.
  for (const auto& dir : after) EXPECT_EQ(entries_beneath(dir), 2u) << dir;
}

}  // namespace
