// Catalog validation, the board index, and the cache's fall-back order.
#include "firmware_catalog/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "fetch/fake_client.h"

namespace {

namespace fs = std::filesystem;
using firmware_catalog::FirmwareCatalog;
using firmware_catalog::FirmwareCatalogCache;
using firmware_catalog::Module;
using nlohmann::json;

// A field passed as a discarded value is left out, whereas null or a value of the wrong type is
// still written. The tables can therefore test a missing field and a wrongly typed one separately.
json module(const json& name, const json& number, const json& boards) {
  json m = json::object();
  if (!name.is_discarded()) m["name"] = name;
  if (!number.is_discarded()) m["firmwareNumber"] = number;
  if (!boards.is_discarded()) m["boards"] = boards;
  return m;
}

std::string catalog_of(const json& modules) {
  return json{{"format", firmware_catalog::kFormat}, {"modules", modules}}.dump();
}

// Only common::Error is turned into text; another exception type escapes and fails the test. The
// marker for success matches no expected message, so a bad document that parses shows up as a
// mismatch.
std::string parse_error(std::string_view text) {
  try {
    FirmwareCatalog::parse(text);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "<no error>";
}

// Names and modules come back in document order, which is why indexes 3 and 4 below line up with
// the fourth and fifth names.
TEST(BuiltinCatalog, PassesItsOwnValidationAndServesBoardsAndNames) {
  auto catalog = FirmwareCatalog::parse(firmware_catalog::builtin_document());
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Vyx5210", "Vyx5301", "Vyx5302", "Vyx6000W",
                                                      "Vyx5470H", "Vyx5303"}));
  EXPECT_EQ(catalog.modules()[3], (Module{"Vyx6000W", "114"}));
  EXPECT_EQ(catalog.modules()[4], (Module{"Vyx5470H", "101"}));
  struct Case {
    std::string board;
    std::optional<std::string> module;
  };
  // Lookup ignores letter case and strips blanks at both ends, including the ideographic space
  // U+3000 and the no-break space U+00A0. It matches whole names: vyx62 is only a prefix and finds
  // nothing, and the inner blank of "vyx 6207" is kept, so that misses too.
  const std::vector<Case> cases = {
      {"  VYX6207C1 ", "Vyx5210"},
      {"vyx5210", "Vyx5210"},
      {"T6401_TTL_RTP_4_480X272_1", "Vyx5210"},
      {"\t\u3000vyx6101\u00a0\n", "Vyx6000W"},
      {"Vyx5470H", "Vyx5470H"},  // no boards: reachable by its name alone
      {"vyx6207", "Vyx5303"},
      {"vyx6205", "Vyx5301"},
      {"vyx6206m5", "Vyx5302"},
      {"vyx62", std::nullopt},
      {"", std::nullopt},
      {"vyx 6207", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = catalog.project_module(c.board);
    EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.module) << c.board;
  }
}

TEST(CatalogParse, ValidationTable) {
  const json ok = module("Vyx5301", "103", json::array({"a"}));
  const json discarded = json(json::value_t::discarded);
  struct Case {
    std::string name;
    std::string document;
    std::string message;
  };
  // Format is judged before the modules, so a bare array reports the format. Module names and
  // boards share one set of keys across the document, compared in lower case: VYX6207 in one
  // module collides with vyx6207 in the next, and the message quotes the lower-case key. A board
  // that is not text, such as the number 7, leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"format missing", json{{"modules", json::array({ok})}}.dump(), "型号目录格式不受支持。"},
      {"format other", json{{"format", "quelor-studio-source-firmware-v2"}, {"modules", json::array({ok})}}.dump(),
       "型号目录格式不受支持。"},
      {"format number", json{{"format", 1}, {"modules", json::array({ok})}}.dump(), "型号目录格式不受支持。"},
      {"not an object", "[]", "型号目录格式不受支持。"},
      {"modules missing", json{{"format", firmware_catalog::kFormat}}.dump(), "型号目录没有主控配置。"},
      {"modules empty", catalog_of(json::array()), "型号目录没有主控配置。"},
      {"modules object", catalog_of(json::object({{"a", ok}})), "型号目录没有主控配置。"},
      {"module not object", catalog_of(json::array({"Vyx5301"})), "主控名称无效。"},
      {"name missing", catalog_of(json::array({module(discarded, "103", json::array())})), "主控名称无效。"},
      {"name no digits", catalog_of(json::array({module("Vyx", "103", json::array())})), "主控名称无效。"},
      {"name other prefix", catalog_of(json::array({module("Abc5301", "103", json::array())})), "主控名称无效。"},
      {"name letter first", catalog_of(json::array({module("VyxA5301", "103", json::array())})), "主控名称无效。"},
      {"name too long", catalog_of(json::array({module("Vyx" + std::string(25, '1'), "103", json::array())})),
       "主控名称无效。"},
      {"name dash", catalog_of(json::array({module("Vyx5301-A", "103", json::array())})), "主控名称无效。"},
      {"number long", catalog_of(json::array({module("Vyx5301", "1234567", json::array())})), "固件编号无效。"},
      {"number empty", catalog_of(json::array({module("Vyx5301", "", json::array())})), "固件编号无效。"},
      {"number numeric", catalog_of(json::array({module("Vyx5301", 103, json::array())})), "固件编号无效。"},
      {"number letters", catalog_of(json::array({module("Vyx5301", "10a", json::array())})), "固件编号无效。"},
      {"boards missing", catalog_of(json::array({module("Vyx5301", "103", discarded)})), "型号别名列表无效。"},
      {"boards object", catalog_of(json::array({module("Vyx5301", "103", json::object())})), "型号别名列表无效。"},
      {"board twice across modules",
       catalog_of(json::array({module("Vyx5301", "103", json::array({"VYX6207"})),
                               module("Vyx5303", "103", json::array({"vyx6207"}))})),
       "型号或别名无效或重复：vyx6207"},
      {"board equals a module name",
       catalog_of(json::array({module("Vyx5301", "103", json::array()),
                               module("Vyx5303", "103", json::array({"Vyx5301"}))})),
       "型号或别名无效或重复：vyx5301"},
      {"module name twice ignoring case",
       catalog_of(json::array({module("Vyx5301", "103", json::array()),
                               module("VYX5301", "103", json::array())})),
       "型号或别名无效或重复：vyx5301"},
      {"board number", catalog_of(json::array({module("Vyx5301", "103", json::array({7}))})),
       "型号或别名无效或重复："},
      {"board dash first", catalog_of(json::array({module("Vyx5301", "103", json::array({"-x"}))})),
       "型号或别名无效或重复：-x"},
      {"board too long", catalog_of(json::array({module("Vyx5301", "103", json::array({std::string(65, 'b')}))})),
       "型号或别名无效或重复：" + std::string(65, 'b')},
      {"board non-ascii", catalog_of(json::array({module("Vyx5301", "103", json::array({"板"}))})),
       "型号或别名无效或重复：板"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.document), c.message) << c.name;
}

TEST(CatalogParse, AcceptsTheEdgesOfEachRule) {
  // These are the longest accepted values: 24 characters after the prefix, six digits in the
  // number and 64 characters in a board. The table above refuses 25, 7 and 65. The prefix passes
  // as vyx, Vyx and VYX, and names() keeps the spelling given.
  auto catalog = FirmwareCatalog::parse(catalog_of(json::array(
      {module("vyx" + std::string(24, '1'), "000000", json::array({"A_B-C", std::string(64, 'b')})),
       module("Vyx1A", "1", json::array()), module("VYX2", "2", json::array())})));
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"vyx" + std::string(24, '1'), "Vyx1A", "VYX2"}));
  EXPECT_EQ(catalog.project_module("a_b-c")->name, "vyx" + std::string(24, '1'));
  EXPECT_EQ(catalog.project_module("vyx1a")->firmware_number, "1");
}

TEST(CatalogParse, SizeIsCheckedBeforeTheJson) {
  std::string document = catalog_of(json::array({module("Vyx5301", "103", json::array())}));
  // Trailing blanks are valid JSON, so the padding changes only the length. At exactly
  // kMaxDocumentBytes the document is accepted, and one blank more is refused.
  std::string exact = document + std::string(firmware_catalog::kMaxDocumentBytes - document.size(), ' ');
  EXPECT_EQ(FirmwareCatalog::parse(exact).names().size(), 1u);
  EXPECT_EQ(parse_error(exact + " "), "型号目录超过大小限制。");
  // These bytes are not JSON either; getting the size message shows that the length is tested
  // before the parser runs.
  EXPECT_EQ(parse_error(std::string(firmware_catalog::kMaxDocumentBytes + 1, '{')), "型号目录超过大小限制。");
  auto not_json = parse_error("{\"format\":");
  EXPECT_NE(not_json.find("parse error"), std::string::npos) << not_json;
}

// The cache with an in-memory origin and a clock the test moves.
class CatalogCache : public ::testing::Test {
 protected:
  // The directory is named but not created, so a test starts with no saved copy. The variable is
  // cleared because a value inherited from the shell would make load() read that file instead of
  // asking the fake origin.
  void SetUp() override {
    state_ = fs::temp_directory_path() / ("qs-catalog-" + common::random_hex(6));
    ::unsetenv("QUELOR_STUDIO_FIRMWARE_CATALOG");
  }
  // This also runs after a failed assertion, so a variable set by one test cannot reach the next
  // one in the same process.
  void TearDown() override {
    fs::remove_all(state_);
    ::unsetenv("QUELOR_STUDIO_FIRMWARE_CATALOG");
  }

  FirmwareCatalogCache make_cache() {
    // The lambda reads now_ through the fixture at the time of the call, so moving now_ later also
    // moves the time of caches already made.
    return FirmwareCatalogCache([this] { return now_; });
  }
  std::shared_ptr<const FirmwareCatalog> load(FirmwareCatalogCache& cache) {
    return cache.load(state_, client_, kOrigin);
  }
  void serve(long status, std::string body) { client_.reply(kUrl, status, std::move(body)); }
  std::size_t requests() const { return client_.urls().size(); }

  static constexpr const char* kOrigin = "https://origin.test";
  const std::string kUrl = std::string(kOrigin) + "/catalog/source-firmware.json";
  const std::string published_ =
      catalog_of(json::array({module("Vyx7001", "120", json::array({"board-a"}))}));
  const std::string newer_ =
      catalog_of(json::array({module("Vyx7002", "121", json::array({"board-b"}))}));
  fs::path state_;
  test_fetch::FakeClient client_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(CatalogCache, ADownloadIsSavedAndFreshForFiveMinutes) {
  auto cache = make_cache();
  serve(200, published_);
  auto first = load(cache);
  EXPECT_EQ(first->names(), std::vector<std::string>{"Vyx7001"});
  EXPECT_EQ(common::read_file(state_ / "source-firmware.json"), published_);
  EXPECT_EQ(client_.urls(), std::vector<std::string>{kUrl});

  serve(200, newer_);
  now_ += std::chrono::seconds(299);
  // Compares the shared pointers: within the period the very same object comes back, not a second
  // parse of equal text.
  EXPECT_EQ(load(cache), first);
  EXPECT_EQ(requests(), 1u);
  // 299 + 1 = 300 seconds: the entry is stale at exactly five minutes, not just after it.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7002"});
  EXPECT_EQ(requests(), 2u);
}

TEST_F(CatalogCache, AFailedDownloadKeepsThePreviousCatalogForThirtySeconds) {
  auto cache = make_cache();
  serve(200, published_);
  auto first = load(cache);
  now_ += std::chrono::seconds(300);
  // The failing reply carries a valid catalog, so keeping the old one proves that the status is
  // looked at and not just the body.
  serve(500, newer_);
  EXPECT_EQ(load(cache), first);
  EXPECT_EQ(requests(), 2u);
  // The failure starts its own wait: 329 seconds after the first load there is no request, and at
  // 330 the origin is asked again.
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(load(cache), first);
  EXPECT_EQ(requests(), 2u);
  now_ += std::chrono::seconds(1);
  serve(200, newer_);
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7002"});
  EXPECT_EQ(requests(), 3u);
}

TEST_F(CatalogCache, AnEmptyCacheFallsBackToTheSavedCopyThenTheBuiltInOne) {
  // The download breaks at a different stage in each entry: no reply, status, size, JSON,
  // validation. The 404 and oversize bodies hold the published catalog, the latter with 131072
  // blanks added, so a skipped check would show up as Vyx7001.
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"unreachable", [this] { client_.clear(); }},
      {"404", [this] { serve(404, published_); }},
      {"oversize", [this] { serve(200, published_ + std::string(131072, ' ')); }},
      {"bad json", [this] { serve(200, "{"); }},
      {"invalid catalog", [this] { serve(200, catalog_of(json::array())); }},
  };
  for (const auto& [name, fail] : failures) {
    fs::remove_all(state_);
    // No saved copy: the built-in catalog, asked again after 30 s.
    fail();
    auto cache = make_cache();
    EXPECT_EQ(load(cache)->names().size(), 6u) << name;
    // Neither the bad reply nor the built-in catalog may be written as the saved copy, or a later
    // run would take it for an earlier download.
    EXPECT_FALSE(fs::exists(state_ / "source-firmware.json")) << name;
    // A saved copy from an earlier run serves a new cache.
    fs::create_directories(state_);
    common::atomic_write(state_ / "source-firmware.json", newer_);
    auto restarted = make_cache();
    EXPECT_EQ(load(restarted)->names(), std::vector<std::string>{"Vyx7002"}) << name;
    // A damaged saved copy is passed over for the built-in one.
    common::atomic_write(state_ / "source-firmware.json", "{\"format\":1}");
    auto damaged = make_cache();
    EXPECT_EQ(load(damaged)->names().size(), 6u) << name;
    // The fall-back stays fresh for 30 s, then the server is asked again.
    client_.forget();
    now_ += std::chrono::seconds(29);
    load(damaged);
    EXPECT_EQ(requests(), 0u) << name;
    now_ += std::chrono::seconds(1);
    load(damaged);
    EXPECT_EQ(requests(), 1u) << name;
  }
}

TEST_F(CatalogCache, AFailedSaveStillServesTheDownload) {
  // A plain file in place of the directory makes the save impossible without relying on
  // permissions, so the test also works for a privileged user.
  common::atomic_write(state_, "a file where the state directory should be");
  auto cache = make_cache();
  serve(200, published_);
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7001"});
}

TEST_F(CatalogCache, TheEnvironmentFileIsReadOnEveryCallWithoutNetworkOrCache) {
  fs::create_directories(state_);
  auto file = state_ / "override.json";
  common::atomic_write(file, published_);
  ::setenv("QUELOR_STUDIO_FIRMWARE_CATALOG", file.c_str(), 1);
  auto cache = make_cache();
  serve(200, newer_);
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7001"});
  // The clock does not move here; the new content appears because the file is read again, not
  // because something expired.
  common::atomic_write(file, newer_);
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7002"});
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(state_ / "source-firmware.json"));

  // Replaces the file, or leaves it missing, and returns the error text of the load. Unlike a
  // failed download, a bad override has no fall-back: the error reaches the caller.
  auto error_for = [&](const std::string& content, bool exists) {
    fs::remove(file);
    if (exists) common::atomic_write(file, content);
    try {
      load(cache);
    } catch (const common::Error& e) {
      return e.joined();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(error_for("", false), "No such file or directory");
  EXPECT_EQ(error_for(catalog_of(json::array()), true), "型号目录没有主控配置。");
  EXPECT_EQ(error_for(published_ + std::string(131072, ' '), true), "型号目录超过大小限制。");
  EXPECT_EQ(requests(), 0u);
  // Without the variable the cache is used as if the file never was.
  ::unsetenv("QUELOR_STUDIO_FIRMWARE_CATALOG");
  // One request now, although load() ran several times before: the overrides left nothing in the
  // cache that could count as fresh.
  EXPECT_EQ(load(cache)->names(), std::vector<std::string>{"Vyx7002"});
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
