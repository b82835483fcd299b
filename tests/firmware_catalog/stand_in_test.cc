// The catalog cache against the hosted-origin stand-in over real HTTP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.h"
#include "common/random.h"
#include "firmware_catalog/catalog.h"
#include "origin/stand_in.h"

namespace {

namespace fs = std::filesystem;
using firmware_catalog::FirmwareCatalogCache;

TEST(StandInCatalog, FreshStaleSavedAndBuiltInCopies) {
  ::unsetenv("QUELOR_STUDIO_FIRMWARE_CATALOG");
  const auto state = fs::temp_directory_path() / ("qs-catalog-origin-" + common::random_hex(6));
  test_origin::StandIn origin({});
  fetch::CurlClient client;
  std::chrono::steady_clock::time_point now{};
  FirmwareCatalogCache cache([&] { return now; });
  auto requests = [&] {
    return origin.control("/__stats")["counts"].value("/catalog/source-firmware.json", 0);
  };

  // Fresh: the published catalog (seven modules), saved for later runs.
  auto fresh = cache.load(state, client, origin.origin());
  EXPECT_EQ(fresh->names().size(), 7u);
  EXPECT_EQ(fresh->project_module("VYX7101")->name, "Vyx7001");
  EXPECT_TRUE(fs::exists(state / "source-firmware.json"));
  EXPECT_EQ(cache.load(state, client, origin.origin()), fresh);
  EXPECT_EQ(requests(), 1);

  // Stale: the server fails; the previous catalog is kept.
  origin.control("/__control?catalog=500");
  now += std::chrono::seconds(300);
  EXPECT_EQ(cache.load(state, client, origin.origin()), fresh);
  EXPECT_EQ(requests(), 2);
  origin.control("/__control?catalog=oversize");
  now += std::chrono::seconds(30);
  EXPECT_EQ(cache.load(state, client, origin.origin()), fresh);
  EXPECT_EQ(requests(), 3);

  // Saved: a new cache (a restarted service) with the server failing.
  origin.control("/__control?catalog=badjson");
  FirmwareCatalogCache restarted([&] { return now; });
  EXPECT_EQ(restarted.load(state, client, origin.origin())->names().size(), 7u);

  // Built-in: no saved copy either.
  fs::remove(state / "source-firmware.json");
  FirmwareCatalogCache bare([&] { return now; });
  EXPECT_EQ(bare.load(state, client, origin.origin())->names().size(), 6u);
  fs::remove_all(state);
}

}  // namespace
