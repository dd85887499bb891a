#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"
#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {

Status writeAll(int fd, const char* data, std::size_t size, off_t at, bool positioned,
                const std::string& dst) {
  while (size > 0) {
    const ssize_t n = positioned ? ::pwrite(fd, data, size, at) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::system(fmt::format("write {}", dst), errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return Ok();
}

// Copies `src` from `from` up to `to` (or its end, when `to` is negative) to the same offsets
// of `dst`; not `positioned`, both are read and written as streams from where they stand.
Status copyRange(int in, int out, off_t from, off_t to, bool positioned, const std::string& src,
                 const std::string& dst) {
  std::vector<char> buffer(1 << 20);
  off_t at = from;
  while (to < 0 || at < to) {
    std::size_t want = buffer.size();
    if (to >= 0 && static_cast<off_t>(want) > to - at) want = static_cast<std::size_t>(to - at);
    const ssize_t n =
        positioned ? ::pread(in, buffer.data(), want, at) : ::read(in, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::system(fmt::format("read {}", src), errno));
    }
    if (n == 0) break;
    if (auto s = writeAll(out, buffer.data(), static_cast<std::size_t>(n), at, positioned, dst);
        !s) {
      return s;
    }
    at += n;
  }
  return Ok();
}

// A disk image is mostly holes; copying only the parts that hold data keeps the copy as
// sparse as the original and takes a fraction of the time.
Status copySparse(int in, int out, off_t size, const std::string& src, const std::string& dst) {
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = pos;                 // the file system cannot tell: copy everything
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    if (auto s = copyRange(in, out, data, hole, true, src, dst); !s) return s;
    pos = hole;
  }
  if (::ftruncate(out, size) != 0)
    return Fail(Error::system(fmt::format("truncate {}", dst), errno));
  return Ok();
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  auto opened = OpenFd(src, O_RDONLY);
  if (!opened) return Fail(opened.error());
  // Not O_TRUNC: the destination may be the source under another name (a link, "..", "//"),
  // which only the opened files' device and inode numbers reveal.
  auto created = OpenFd(dst, O_RDWR | O_CREAT, 0666);
  if (!created) return Fail(created.error());
  // Errors from closing are of no interest here: the holders close on every way out.
  const int in = opened->get();
  const int out = created->get();
  struct stat from {};
  struct stat to {};
  if (::fstat(in, &from) != 0) return Fail(Error::system(fmt::format("stat {}", src), errno));
  if (::fstat(out, &to) != 0) return Fail(Error::system(fmt::format("stat {}", dst), errno));
  if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    return Fail("{} and {} are the same file", dst, src);
  }
  // Devices and pipes (/dev/null, /dev/stdout) take the bytes as a stream.
  if (!S_ISREG(to.st_mode) || !S_ISREG(from.st_mode)) {
    return copyRange(in, out, 0, -1, false, src, dst);
  }
  if (::ftruncate(out, 0) != 0) {
    return Fail(Error::system(fmt::format("truncate {}", dst), errno));
  }
  return copySparse(in, out, from.st_size, src, dst);
}

}  // namespace vantrel::cli
