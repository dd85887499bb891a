/*
 * Builds errors as chains from the outermost context to the first cause; root and exitStatus walk
 * the same links, so a status decided deep down still reaches the top.
 */
#include "base/error.hpp"

#include <cstring>

namespace vantrel {

Error Error::wrap(std::string_view context, Error cause) {
  std::string message = fmt::format("{}: {}", context, cause.message());
  return Error(std::move(message), std::move(cause));
}

Error Error::system(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, std::strerror(code)));
}

Error Error::system(std::string_view what, const std::error_code& code) {
  return Error(fmt::format("{}: {}", what, code.message()));
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

int Error::exitStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->exitStatus_ != 0) return e->exitStatus_;
  }
  return 1;
}

// The copy shares its causes with this error; a status of 0 leaves the decision to them.
Error Error::withExitStatus(int status) const {
  Error copy = *this;
  copy.exitStatus_ = status;
  return copy;
}

}  // namespace vantrel
