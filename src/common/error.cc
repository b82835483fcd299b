/*
 * Builds errors as a message plus a flat list of causes, and turns caught exceptions into that
 * form or into text. Wrapping an error puts its message ahead of its own causes, so the list runs
 * from the outermost to the innermost. as_error() decides which exceptions count as operation
 * failures; caused_by() and describe() ask it first and fall back to what() for the rest.
 */
#include "common/error.h"

#include <fmt/format.h>

#include <system_error>

namespace common {
namespace {

std::string join(const std::string& message, const std::vector<std::string>& causes) {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace

// joined_ is declared last, so the two members it is built from are already set. It is stored
// because what() hands out a pointer into it.
Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)), joined_(join(message_, causes_)) {}

// Wrapping "a" with cause "b" in "c" gives the causes {"a", "b"} and the joined text "c: a: b".
Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
  causes_.reserve(cause.causes_.size() + 1);
  causes_.push_back(cause.message_);
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
  joined_ = join(message_, causes_);
}

Error Error::caused_by(std::string message, std::exception_ptr cause) {
  if (auto inner = as_error(cause)) return Error(std::move(message), *inner);
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return Error(std::move(message), std::vector<std::string>{e.what()});
  } catch (...) {
    return Error(std::move(message), std::vector<std::string>{"unknown error"});
  }
}

std::string Error::joined() const { return joined_; }

std::string Error::report() const {
  std::string out = "Error: " + message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is indented without a number; several are numbered from 0, right-aligned to
  // five columns.
  if (causes_.size() == 1) return out + "\n    " + causes_.front();
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += fmt::format("\n{:>5}: {}", i, causes_[i]);
  }
  return out;
}

std::optional<Error> as_error(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const Error& error) {
    // Returned by copy, so the result does not depend on the exception staying alive.
    return error;
  } catch (const std::system_error& error) {
    // Takes the code's message rather than what(), which for a filesystem error would also carry
    // the operation and paths.
    return Error(error.code().message());
  } catch (...) {
    return std::nullopt;
  }
}

std::string system_message(int errno_value) {
  return std::generic_category().message(errno_value);
}

void throw_system(int errno_value) { throw Error(system_message(errno_value)); }

void throw_system(std::string message, int errno_value) {
  throw Error(std::move(message), std::vector<std::string>{system_message(errno_value)});
}

std::string describe(std::exception_ptr error) {
  if (auto e = as_error(error)) return e->joined();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace common
