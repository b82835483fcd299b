/*
 * Checks how an error with its chain of causes is printed and how other exceptions are turned into
 * one. The report form spreads the causes over lines, while joined and what put the chain on one
 * line, outermost first. The conversion tests show which text an exception contributes and which
 * exceptions are not taken as errors.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// A single cause is printed without a number; two or more are numbered from 0.
TEST(ErrorReport, PrintsMessageAndCausesInTheThreeForms) {
  struct Case {
    common::Error error;
    std::string report;
    std::string joined;
  } cases[] = {
      {common::Error("助手路径无效。"), "Error: 助手路径无效。", "助手路径无效。"},
      {common::Error("无法监听本机端口 1，请检查。", std::vector<std::string>{"Address already in use"}),
       "Error: 无法监听本机端口 1，请检查。\n\nCaused by:\n    Address already in use",
       "无法监听本机端口 1，请检查。: Address already in use"},
      {common::Error("outer", std::vector<std::string>{"middle", "inner"}),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner", "outer: middle: inner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.report(), c.report);
    EXPECT_EQ(c.error.joined(), c.joined);
    EXPECT_STREQ(c.error.what(), c.joined.c_str());
  }
}

// Eleven causes give the indexes 0 to 10, the fewest that mix widths: 9 gets four blanks before it
// and 10 gets three, so the colons line up.
TEST(ErrorReport, IndexesPastTenStayRightAligned) {
  std::vector<std::string> causes(11, "c");
  auto report = common::Error("m", causes).report();
  EXPECT_NE(report.find("\n    9: c\n   10: c"), std::string::npos) << report;
}

TEST(ErrorChain, ContextKeepsTheWholeChainOutermostFirst) {
  common::Error inner("inner", std::vector<std::string>{"root"});
  common::Error outer("outer", inner);
  EXPECT_EQ(outer.joined(), "outer: inner: root");

  auto from_system = common::Error::caused_by(
      "HTTPS", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::address_in_use))));
  EXPECT_EQ(from_system.causes(), std::vector<std::string>{"Address already in use"});

  auto from_logic = common::Error::caused_by("x", std::make_exception_ptr(std::logic_error("bug")));
  EXPECT_EQ(from_logic.joined(), "x: bug");
}

TEST(AsError, OperationFailuresAreErrorsOtherExceptionsAreNot) {
  EXPECT_EQ(common::as_error(std::make_exception_ptr(common::Error("m")))->joined(), "m");
  // The text passed here must not show up: the message is that of the error code alone.
  auto fs = common::as_error(std::make_exception_ptr(std::filesystem::filesystem_error(
      "ignored", std::make_error_code(std::errc::no_such_file_or_directory))));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->message(), "No such file or directory");
  // A logic error or exhausted memory yields an empty result, as does a null exception pointer.
  EXPECT_FALSE(common::as_error(std::make_exception_ptr(std::logic_error("bug"))));
  EXPECT_FALSE(common::as_error(std::make_exception_ptr(std::bad_alloc())));
  EXPECT_FALSE(common::as_error(nullptr));
}

}  // namespace
