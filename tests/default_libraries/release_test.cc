// Release documents, archive verification, the project key and the
// module's own atomic write.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/sha256.h"
#include "default_libraries/release.h"
#include "default_libraries/zip_fixture.h"

namespace {

using default_libraries::Release;

// Has the form of a SHA-256 digest, 64 lowercase hex digits, but belongs to none of the archives
// built here. It suits parsing tests and serves as a wrong digest.
const std::string kDigest(64, 'a');

// Takes JSON values rather than strings and numbers, so a test can put a null or a value of the
// wrong type into a field.
std::string document(const nlohmann::json& version, const nlohmann::json& sha,
                     const nlohmann::json& size) {
  return nlohmann::json{{"version", version}, {"sha256", sha}, {"size", size}}.dump();
}

// Returns the joined message of a common::Error, or a marker text if f completes. Other exception
// types escape and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "<no error>";
}

TEST(ReleaseParse, AcceptsTheVersionDigestAndSizeRules) {
  // The first number has four digits and the last up to six. The numbers aren't checked as a date:
  // 0.0 in the middle is accepted.
  for (const char* version : {"v2026.1.2.3", "v0000.12.31.123456", "v9999.0.0.0"}) {
    // 16,777,216 bytes is 16 MiB, the largest size allowed; one more is refused in the next test.
    auto release = Release::parse(document(version, kDigest, 16'777'216));
    EXPECT_EQ(release.version, version);
    EXPECT_EQ(release.size, 16'777'216u);
  }
  auto extra = nlohmann::json::parse(document("v2026.1.2.3", kDigest, 1));
  // Unknown keys don't make a document invalid.
  extra["notes"] = "ignored";
  EXPECT_EQ(Release::parse(extra.dump()).size, 1u);
}

TEST(ReleaseParse, RefusesValuesOutsideTheRules) {
  const std::vector<std::string> refused = {
      document("2026.1.2.3", kDigest, 1),         // no leading letter
      document("v26.1.2.3", kDigest, 1),          // two-digit first number
      document("v2026.1.2.1234567", kDigest, 1),  // seven-digit last number
      document("v2026.123.2.3", kDigest, 1),
      document("V2026.1.2.3", kDigest, 1),
      document("v2026.1.2.3\n", kDigest, 1),
      document("v2026.1.2", kDigest, 1),
      document("v2026.1.2.3", std::string(64, 'A'), 1),
      document("v2026.1.2.3", std::string(63, 'a'), 1),
      document("v2026.1.2.3", kDigest, 0),
      document("v2026.1.2.3", kDigest, 16'777'217),
      document("v2026.1.2.3", kDigest, -1),
      document("v2026.1.2.3", kDigest, 1.0),
      document("v2026.1.2.3", kDigest, "1"),
      document(nullptr, kDigest, 1),
      "{}",
      "[]",
  };
  for (const auto& text : refused) {
    // Well-formed JSON that breaks a rule gets this one message, whichever field is at fault. The
    // size 1.0 is among them: it is written as a floating-point number, and only integers pass.
    EXPECT_EQ(error_of([&] { Release::parse(text); }), "默认扩展库清单无效。") << text;
  }
  // Text cut off in the middle fails earlier, in the JSON parser, so the message differs, though
  // it still arrives as a common::Error.
  auto not_json = error_of([] { Release::parse("{\"version\""); });
  EXPECT_NE(not_json, "默认扩展库清单无效。");
  EXPECT_NE(not_json, "<no error>");
}

TEST(ReleaseRecord, IsCompactWithKeysInByteOrderAndParsesBack) {
  Release release{"v2026.1.2.3", kDigest, 42};
  // The exact bytes matter because this text is what the cache stores in current.json and in pin
  // files, and its tests compare those files with it.
  EXPECT_EQ(release.record(),
            "{\"sha256\":\"" + kDigest + "\",\"size\":42,\"version\":\"v2026.1.2.3\"}");
  EXPECT_EQ(Release::parse(release.record()), release);
}

// Describes the given bytes truthfully, so modules() gets past size and digest to the check a test
// is after.
Release release_of(const std::string& archive) {
  return Release{"v2026.1.2.3", common::sha256_hex(archive), archive.size()};
}

std::string modules_error(const std::string& archive) {
  return error_of([&] { default_libraries::modules(archive, release_of(archive)); });
}

TEST(Modules, TakesLuaModulesAndSkipsTheAllowedExtras) {
  auto archive = test_zip::make({{"lib/", ""},
                                 {"lib/index.html", "<html>"},
                                 {"lib/explorer.html", "<html>"},
                                 {"lib/json.lua", "return {}"},
                                 {"lib/" + std::string(64, 'u') + ".lua", "-- 中文\n"},
                                 {"lib/_a1.lua", ""}});
  auto modules = default_libraries::modules(archive, release_of(archive));
  // Six entries give three modules: the directory entry and the two allowed HTML pages are
  // skipped. The name of 64 letters is the longest accepted; 65 are refused below.
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules.at("json.lua"), "return {}");
  EXPECT_EQ(modules.at(std::string(64, 'u') + ".lua"), "-- 中文\n");
  EXPECT_EQ(modules.at("_a1.lua"), "");
}

TEST(Modules, SizeAndDigestAreCheckedFirst) {
  auto archive = test_zip::make({{"lib/a.lua", "x"}});
  auto release = release_of(archive);
  const std::string message = "默认扩展库大小或 SHA-256 校验失败。";
  auto longer = release;
  // Only the size is wrong here, and in the next case only the digest. In the last one an extra
  // byte makes both wrong. The message doesn't tell them apart.
  longer.size += 1;
  EXPECT_EQ(error_of([&] { default_libraries::modules(archive, longer); }), message);
  auto other = release;
  other.sha256 = kDigest;
  EXPECT_EQ(error_of([&] { default_libraries::modules(archive, other); }), message);
  EXPECT_EQ(error_of([&] { default_libraries::modules(archive + "x", release); }), message);
}

TEST(Modules, RefusesArchivesOutsideTheLayout) {
  // The entries to pack and the exact message for them. Most cases hold one bad name; two others
  // differ by letter case alone or contain no module.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"LIB/a.lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/a.lua", "x"}, {"lib/A.lua", "y"}}, "默认扩展库包含重名文件。"},
      {{{"lib/", ""}, {"lib/index.html", "x"}}, "默认扩展库缺少 Lua 模块。"},
      {{{"lib/sub/a.lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/a.txt", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/1a.lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/a-b.lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/.lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/" + std::string(65, 'u') + ".lua", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/Index.html", "x"}}, "默认扩展库文件路径无效。"},
      {{{"readme.md", "x"}}, "默认扩展库文件路径无效。"},
      {{{"lib/a.lua", "ok"}, {"lib/b.lua", "\xff\xfe"}}, "invalid utf-8 sequence at byte 0"},
      {{{"lib/a.lua", "\xed\xa0\x80"}}, "invalid utf-8 sequence at byte 0"},  // a surrogate
  };
  for (const auto& c : cases) {
    // The release is computed from the archive under test, so these errors come from its contents
    // and not from the digest check.
    EXPECT_EQ(modules_error(test_zip::make(c.entries)), c.message) << c.entries.front().first;
  }
}

TEST(Modules, CountsEntriesAndDeclaredSizes) {
  std::vector<std::pair<std::string, std::string>> many;
  // One entry more than the 2,048 allowed. Removing the last one below lands exactly on the limit.
  for (int i = 0; i < 2049; ++i) many.emplace_back("lib/m" + std::to_string(i) + ".lua", "");
  EXPECT_EQ(modules_error(test_zip::make(many, true)), "默认扩展库文件过多。");
  many.pop_back();
  auto full = test_zip::make(many, true);
  EXPECT_EQ(default_libraries::modules(full, release_of(full)).size(), 2048u);

  // Declared sizes count even for skipped entries, and add up. (The
  // content is compressible, so the entries are deflated and only their
  // declared sizes change.)
  const std::string text(200, 'a');
  auto big = test_zip::make({{"lib/index.html", text}, {"lib/explorer.html", text}, {"lib/a.lua", "x"}});
  // 40,000,000 + 27,108,863 + 1 byte for lib/a.lua = 67,108,864, which is 64 MiB.
  test_zip::declare_size(big, "lib/index.html", 40'000'000);
  test_zip::declare_size(big, "lib/explorer.html", 27'108'863);
  // With lib/a.lua's byte exactly 64 MiB: allowed.
  EXPECT_EQ(default_libraries::modules(big, release_of(big)).size(), 1u);
  // One byte over the total is enough to be refused.
  test_zip::declare_size(big, "lib/explorer.html", 27'108'864);
  EXPECT_EQ(modules_error(big), "默认扩展库解压后过大。");
}

TEST(Modules, AnEntryShorterOrLongerThanDeclaredIsRefused) {
  auto archive = test_zip::make({{"lib/a.lua", std::string(200, 'a')}});
  // The content really has 200 bytes: declaring 199 makes it one too long, and 201 below one too
  // short. Patching happens before modules_error computes the digest, so the digest still matches.
  test_zip::declare_size(archive, "lib/a.lua", 199);
  EXPECT_EQ(modules_error(archive), "默认扩展库文件大小无效。");
  test_zip::declare_size(archive, "lib/a.lua", 201);
  EXPECT_EQ(modules_error(archive), "默认扩展库文件大小无效。");
}

TEST(Modules, NotAZipFailsWithTheReadersError) {
  auto message = modules_error("this is not a zip archive");
  EXPECT_NE(message, "<no error>");
  // The module's own messages seen here start with this prefix. Its absence shows that the ZIP
  // reader's error is passed on instead.
  EXPECT_EQ(message.find("默认扩展库"), std::string::npos) << message;
}

TEST(ProjectKey, HashesLengthPrefixedEntriesInKeyOrder) {
  std::map<std::string, std::string> files = {{"b.lua", "2"}, {"a.lua", "1"}};
  std::string framed;
  // Appends the length as eight bytes, lowest first, so 5 becomes 05 followed by seven zero bytes.
  auto u64 = [&framed](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) framed += static_cast<char>((n >> (8 * i)) & 0xff);
  };
  // Each string is a five-byte name followed by one byte of content. They stand in key order,
  // although the map above was filled with b.lua first.
  for (const char* entry : {"a.lua1", "b.lua2"}) {
    std::string text(entry);
    u64(5);
    framed += text.substr(0, 5);
    u64(1);
    framed += text.substr(5);
  }
  EXPECT_EQ(default_libraries::project_key(files), common::sha256_hex(framed));

  std::map<std::string, std::string_view> views = {{"a.lua", "1"}, {"b.lua", "2"}};
  EXPECT_EQ(default_libraries::project_key(views), default_libraries::project_key(files));
  // A renamed file, or bytes moved across the name/content boundary, give a new key.
  EXPECT_NE(default_libraries::project_key(std::map<std::string, std::string>{{"a.lua", "1"}, {"c.lua", "2"}}),
            default_libraries::project_key(files));
  // Without the length prefixes both maps would hash the same text, "abc".
  EXPECT_NE(default_libraries::project_key(std::map<std::string, std::string>{{"ab", "c"}}),
            default_libraries::project_key(std::map<std::string, std::string>{{"a", "bc"}}));
}

// A bare file name has no directory part and is refused instead of being written to the working
// directory.
TEST(AtomicWrite, NeedsAParentDirectory) {
  EXPECT_EQ(error_of([] { default_libraries::atomic_write("plain.json", "x"); }),
            "无效的扩展库路径");
}

}  // namespace
