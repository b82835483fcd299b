// Verifying a stored artifact before use: each way it can have changed
// since preparation, and the id and directory checks before it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "design_fixture.h"

namespace {

namespace fs = std::filesystem;
using flash_test::error_of;
using nlohmann::json;

// Prepares the demo bundle for each test, then checks what design_flash::get and its helpers make
// of the stored result. SetUp keeps the public record, the id and the directory, and the tests
// reach the artifact through these. get_error turns a refused read into its text, so a case needs
// only a change and the expected message.
class Artifact : public design_test::DesignTest {
 protected:
  void SetUp() override {
    DesignTest::SetUp();
    service();
    // prepare() works on service_, so the service has to be created before it.
    record_ = prepare(bundle());
    id_ = record_["artifactId"];
    dir_ = artifacts() / id_;
  }
  std::string get_error(const json& id) { return error_of([&] { design_flash::get(*service_, id); }); }
  std::string get_error() { return get_error(id_); }

  json record_;
  std::string id_;
  fs::path dir_;
};

TEST_F(Artifact, IdsAreCheckedBeforeAnythingIsRead) {
  std::string upper = id_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(get_error(id_.substr(1)), "烧录产物编号无效。");
  // Drops one character and puts a "g" in its place: the length stays 64, and only the non-hex
  // character can be refused.
  EXPECT_EQ(get_error("g" + id_.substr(1)), "烧录产物编号无效。");
  EXPECT_EQ(get_error(5), "烧录产物编号无效。");
  // Upper case passes the id check but names no directory.
  EXPECT_EQ(get_error(upper), "No such file or directory");
  // Sixty-four "a" characters are a well-formed id, so the failure comes from the missing
  // directory, not from the id check.
  EXPECT_EQ(get_error(std::string(64, 'a')), "No such file or directory");
}

TEST_F(Artifact, EveryChangeIsFound) {
  const std::string image = common::read_file(resources() / kImage);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"a byte appended to script.bin",
       [&] { common::atomic_write(dir_ / "script.bin", common::read_file(dir_ / "script.bin") + "x"); },
       "烧录产物已变动，请重新准备工程。"},
      {"artifactId edited",
       [&] {
         json record = json::parse(common::read_file(dir_ / "artifact.json"));
         // The edited record stays valid JSON with a well-formed id, so it is refused for the
         // mismatch, not for its form.
         record["artifactId"] = std::string(64, 'b');
         common::atomic_write(dir_ / "artifact.json", record.dump());
       },
       "烧录产物已变动，请重新准备工程。"},
      {"a staged file added", [&] { common::atomic_write(dir_ / "staging" / "extra.lua", "x"); },
       "烧录文件已变动，请重新准备工程。"},
      {"a staged file removed", [&] { fs::remove(dir_ / "staging" / "ui.lua"); },
       "烧录文件已变动，请重新准备工程。"},
      {"a staged file replaced by a link to a copy",
       [&] {
         // The copy has the same bytes as the staged file, so only the file type can give the link
         // away.
         fs::copy_file(dir_ / "staging" / "ui.lua", root_ / "ui-copy.lua");
         fs::remove(dir_ / "staging" / "ui.lua");
         fs::create_symlink(root_ / "ui-copy.lua", dir_ / "staging" / "ui.lua");
       },
       "烧录产物含非普通文件。"},
      {"a directory in staging/", [&] { fs::create_directory(dir_ / "staging" / "sub"); }, "烧录产物含非普通文件。"},
      {"another installed image",
       [&] {
         common::atomic_write(resources() / kImage, "another valid image");
         json document = base_manifest();
         // The manifest gets the digest of the new image, so the installed firmware is consistent
         // in itself and differs only from the one the artifact was prepared for.
         document["firmware"]["sha256"] = common::sha256_hex("another valid image");
         manifest(document);
       },
       "底层固件已变化，请重新准备工程。"},
      {"the directory replaced by a link",
       [&] {
         fs::rename(dir_, root_ / "moved");
         fs::create_directory_symlink(root_ / "moved", dir_);
       },
       "烧录产物目录无效。"},
  };
  for (const auto& c : cases) {
    // Each case starts from the artifact as prepared.
    fs::remove_all(root_ / "saved");
    fs::copy(dir_, root_ / "saved", fs::copy_options::recursive);
    c.change();
    EXPECT_EQ(get_error(), c.error) << c.what;
    // remove_all deletes a link without following it, which is why "moved" is removed separately.
    // dir_ must be gone before the saved copy is renamed to it.
    fs::remove_all(dir_);
    fs::remove_all(root_ / "moved");
    fs::remove(root_ / "ui-copy.lua");
    fs::rename(root_ / "saved", dir_);
    common::atomic_write(resources() / kImage, kImageBytes);
    manifest(base_manifest());
    // A clean read after the restore shows that the error came from this case's change alone and
    // that the next case starts intact.
    EXPECT_EQ(design_flash::public_form(design_flash::get(*service_, id_).record), record_) << c.what;
  }
}

TEST_F(Artifact, PublicFormAndPathText) {
  json full = design_flash::get(*service_, id_).record;
  json expected = full;
  expected.erase("scriptHash");
  expected.erase("fileHashes");
  EXPECT_EQ(design_flash::public_form(full), expected);
  EXPECT_EQ(design_flash::public_form(json("x")), json("x"));
  EXPECT_EQ(design_flash::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(design_flash::as_text("/tmp/目录"), "/tmp/目录");
  // The byte 0xFF never occurs in UTF-8, so this path has no text form.
  EXPECT_EQ(error_of([] { design_flash::as_text(fs::path(std::string("/tmp/\xff"))); }), "烧录文件路径无效。");
}

}  // namespace
