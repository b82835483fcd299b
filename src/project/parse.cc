/*
 * Parses JSON through common::parse and, when that refuses, runs a second pass that builds no
 * value and serves only to find the message for the error.
 */
#include "project/parse.h"

#include "common/error.h"
#include "common/json.h"

namespace project {
namespace {

using nlohmann::json;

// Passes on the parser's own description of a malformed document.
class DescribeError : public nlohmann::json_sax<json> {
 public:
  // Stands when the second pass meets no syntax error: the text is then well-formed, and
  // common::parse refused it for its depth.
  std::string message = "JSON nesting too deep";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Copies the text, as the exception belongs to the parser; returning false ends the pass at
    // this first error.
    message = e.what();
    return false;
  }
};

}  // namespace

json parse_json(std::string_view bytes) {
  if (auto value = common::parse(bytes)) return std::move(*value);
  DescribeError describe;
  json::sax_parse(bytes.begin(), bytes.end(), &describe);
  throw common::Error(describe.message);
}

}  // namespace project
