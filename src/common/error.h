// The one error type of the service: a user-facing message plus the chain
// of causes that led to it, outermost first.
//
// Convention: raise with `throw common::Error(...)`; add context with
// `common::Error::caused_by(message, std::current_exception())` inside a
// catch block. Boundaries (request handlers, threads, `main`) turn whatever
// was thrown into an Error with `common::as_error`, or treat it as an
// abnormal end when it is not an operation failure.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace common {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});
  Error(std::string message, std::initializer_list<std::string> causes)
      : Error(std::move(message), std::vector<std::string>(causes)) {}

  // An error with `message` whose causes are `cause`'s message and causes.
  Error(std::string message, const Error& cause);

  // `message` caused by the exception in `cause` (an Error, a system error
  // or any other std::exception; its text becomes the first cause).
  static Error caused_by(std::string message, std::exception_ptr cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Message and causes joined with ": ", as replies and warnings show them.
  std::string joined() const;

  // The form `main` prints on standard error (no trailing newline):
  // "Error: msg", then a blank line, "Caused by:" and the causes.
  std::string report() const;

  const char* what() const noexcept override { return joined_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string joined_;
};

// The operation failure carried by `e`: an Error as it is, a system or
// filesystem error as its system message. Anything else (a logic error, a
// JSON exception, bad_alloc, ...) is an abnormal end: nullopt.
std::optional<Error> as_error(std::exception_ptr e);

// The text of the exception in `error`: an Error's message and causes
// joined with ": ", any other exception's what(), else "unknown error".
std::string describe(std::exception_ptr error);

// The system's message for `errno_value`, as "the system's error" reads.
std::string system_message(int errno_value);

// Throws an Error carrying the system message of `errno_value`.
[[noreturn]] void throw_system(int errno_value);

// Throws `message` caused by the system message of `errno_value`.
[[noreturn]] void throw_system(std::string message, int errno_value);

}  // namespace common
