#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.hpp"

namespace vantrel {

// A file descriptor of ours: move-only, closed when its holder goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; the holder no longer closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held so far and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now, for callers that care: a delayed write error can still show up here. Errors
  // read "close <path>: <reason>", `path` being what the descriptor was opened from.
  Status close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, closed on exec.
struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};
Result<Pipe> MakePipe();

// `path` opened with `flags` (O_CLOEXEC and O_NOCTTY added) and, for a new file, `mode` less the
// umask. Errors read "open <path>: <reason>".
Result<UniqueFd> OpenFd(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace vantrel
