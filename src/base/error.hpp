#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace vantrel {

// An error is a message plus the error it was made from. Each layer adds a short lower-case
// context phrase, so a message reads from the outermost step to the innermost cause.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A message that already contains the cause's text in its own words ("..: %w, output: %s").
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: <cause message>", keeping the cause reachable.
  static Error wrap(std::string_view context, Error cause);
  // An operating-system error: "<what>: <strerror(code)>".
  static Error system(std::string_view what, int code);
  static Error system(std::string_view what, const std::error_code& code);

  const std::string& message() const { return message_; }
  // The error this one was made from, or nullptr for an innermost error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when it has no cause).
  const Error& root() const;

  // The exit status of a program that this error ends. It is decided where the failure is
  // known for what it is (a command line the parser refuses, an interruption) and holds for
  // every error wrapped around it: the outermost one set along the chain counts, else 1.
  int exitStatus() const;
  Error withExitStatus(int status) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int exitStatus_ = 0;  // 0: not decided here
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline Status Ok() { return {}; }

// A failure made of a formatted message.
template <typename... Args>
tl::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected(std::move(error)); }

// A failure that wraps `cause` as "context: <cause>".
inline tl::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return tl::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace vantrel

// fmt support, so that an error prints as its message wherever a message is formatted.
template <>
struct fmt::formatter<vantrel::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vantrel::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
