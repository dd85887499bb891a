#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close(const std::filesystem::path& path) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) {
    return Fail(Error::system(fmt::format("close {}", path.string()), errno));
  }
  return Ok();
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::system("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> OpenFd(const std::filesystem::path& path, int flags, mode_t mode) {
  // A terminal opened here never becomes our controlling terminal.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(Error::system(fmt::format("open {}", path.string()), errno));
  return UniqueFd(fd);
}

}  // namespace vantrel
