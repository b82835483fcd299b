// The lab's case suites are built here from the WDX module; the files
// under tests/fixtures/acceptance must match (QS_UPDATE_SUITES=1 rewrites
// them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "common/error.h"
#include "wdx/hex.h"
#include "wdx/protocol.h"
#include "wdx_acceptance/case_builders.h"
#include "wdx_acceptance/cases.h"
#include "wdx_acceptance/fixture.h"

namespace wdx_acceptance {
namespace {

using nlohmann::json;
using wdx::Bytes;
using wdx_acceptance_test::entry;
using wdx_acceptance_test::handshake;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The expected acknowledgement carries the command it answers between two zero bytes, so one for a
// page switch does not pass for one for a write.
json write(const std::string& name, const Bytes& entries) {
  return {{"name", name}, {"send", wdx::hex(wdx::protocol::build_frame(kWrite, entries))}, {"reply", kAck},
          {"payload", wdx::hex(Bytes{0x00, kWrite, 0x00})}};
}

// A read of the entries' addresses expecting exactly those entries back.
json read(const std::string& name, const std::vector<Bytes>& entries) {
  Bytes addresses;
  // The first two bytes of an entry are its address: of 01 00 05 00 02 01 F4 the frame asks for 01
  // 00. Each entry must have at least these two. The expected payload lists the entries in the
  // order asked.
  for (const auto& e : entries) addresses.insert(addresses.end(), e.begin(), e.begin() + 2);
  Bytes report;
  for (const auto& e : entries) report.insert(report.end(), e.begin(), e.end());
  return {{"name", name}, {"send", wdx::hex(wdx::protocol::build_frame(kRead, addresses))}, {"reply", kReport},
          {"payload", wdx::hex(report)}};
}

// The index goes into the low byte alone, so it must stay below 256.
json page(unsigned index) {
  return {{"name", "page " + std::to_string(index)},
          {"send", wdx::hex(wdx::protocol::build_frame(kPage, Bytes{0x00, static_cast<unsigned char>(index)}))},
          {"reply", kAck},
          {"payload", wdx::hex(Bytes{0x00, kPage, 0x00})}};
}

json basic() {
  Bytes temp = entry(0x0100, 0x05, {0x01, 0xF4});  // I16 500
  return {{"uart_id", 1}, {"cases", {handshake(), write("write temp", temp), read("read temp", {temp}), page(1)}}};
}

json full() {
  struct Variable {
    std::string name;
    Bytes entry;
  } variables[] = {
      {"temp", entry(0x0100, 0x05, {0x01, 0xF4})},               // I16 500
      {"humidity", entry(0x0101, 0x02, {0x00, 0x64})},           // U16 100
      {"mode", entry(0x0102, 0x01, {0x01})},                     // U8 1
      {"power", entry(0x0103, 0x03, {0x00, 0x01, 0x11, 0x70})},  // U32 70000
      {"label", entry(0x0110, 0x10, {'O', 'K'})},                // STR "OK"
      {"color", entry(0x0120, 0x12, {0xF8, 0x00})},              // COLOR red
  };
  json list = {handshake()};
  // Each read expects the value written just before it, so the order within a pair matters.
  for (const auto& v : variables) {
    list.push_back(write("write " + v.name, v.entry));
    list.push_back(read("read " + v.name, {v.entry}));
  }
  // As a signed 16-bit number 0xFFD8 is 65496 - 65536 = -40. Both values differ from the ones
  // written earlier, so a screen that kept an old value fails the read.
  Bytes cold = entry(0x0100, 0x05, {0xFF, 0xD8});  // I16 -40
  Bytes heat = entry(0x0102, 0x01, {0x02});
  // Two entries in one frame, with addresses that are not adjacent.
  list.push_back(write("write temp and mode", join({cold, heat})));
  list.push_back(read("read temp and mode", {cold, heat}));
  list.push_back(page(2));
  return {{"uart_id", 1}, {"cases", list}};
}

TEST(AcceptanceSuites, FilesMatchTheFramesBuiltHereAndPassTheChecks) {
  std::map<std::string, json> built{{"basic", basic()}, {"full", full()}};
  project::FileMap files{{"screen.wdx.json", common::read_file(wdx_acceptance_test::source_dir() /
                                                                 "tests/fixtures/projects/wdx-screen/screen.wdx.json")}};
  json dictionary = load_dictionary(files);
  for (const auto& [name, value] : built) {
    SCOPED_TRACE(name);
    // The rewrite comes before the comparison, which then sees the new file. The variable counts
    // as set even when it is empty.
    if (std::getenv("QS_UPDATE_SUITES")) common::atomic_write(wdx_acceptance_test::suite_path(name), value.dump(2) + "\n");
    EXPECT_EQ(wdx_acceptance_test::suite(name), value);
    auto list = cases(value["cases"]);
    EXPECT_NO_THROW(check_case_dictionary(list, dictionary));
  }
  // One handshake, two cases for each of six variables, a combined write and read and one page
  // make 16. The full suite uses up the limit, so a new case has to replace another.
  EXPECT_EQ(built["full"]["cases"].size(), kMaxCases);
}

}  // namespace
}  // namespace wdx_acceptance
