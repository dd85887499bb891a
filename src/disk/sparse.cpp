/*
 * Makes and fills disk images that use space only where they hold data. CreateSparseFile sets a
 * length without writing anything, and CopyInto lays one file into another at a byte offset, one
 * stretch of data at a time. CopyInto opens its target without creating it, so the target must
 * exist first.
 */
#include "disk/sparse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"

namespace vantrel::disk {
namespace fs = std::filesystem;

namespace {

Error failed(std::string_view operation, const fs::path& path, int code) {
  return Error::system(fmt::format("{} {}", operation, path.string()), code);
}

}  // namespace

Status CreateSparseFile(const fs::path& path, std::int64_t size) {
  auto file = OpenFd(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!file) return Fail(file.error());
  if (::ftruncate(file->get(), size) != 0) return Fail(failed("truncate", path, errno));
  return file->close(path);
}

// Holes are skipped, not written as zeros, so the target range must already read as zeros for an
// exact copy. With an offset of 1 MiB, data at 8 MiB of the source lands at 9 MiB.
Status CopyInto(const fs::path& source, const fs::path& target, std::int64_t offset) {
  auto opened = OpenFd(source, O_RDONLY);
  if (!opened) return Fail(opened.error());
  auto written = OpenFd(target, O_WRONLY);
  if (!written) return Fail(written.error());
  const int in = opened->get();
  const int out = written->get();
  const off_t end = ::lseek(in, 0, SEEK_END);
  if (end < 0) return Fail(failed("seek", source, errno));
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < end) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return Fail(failed("seek", source, errno));
    }
    // The end of the file counts as a hole, so the last stretch of data ends there.
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return Fail(failed("seek", source, errno));
    for (off_t pos = data; pos < hole;) {
      const auto want =
          static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
      const ssize_t got = ::pread(in, buffer.data(), want, pos);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(failed("read", source, errno));
      }
      // The source shrank meanwhile; without this `pos` would stand still and the loop would not
      // end.
      if (got == 0) return Fail("read {}: unexpected end of file", source.string());
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::pwrite(out, buffer.data() + done,
                                     static_cast<std::size_t>(got - done), offset + pos + done);
        if (put < 0) {
          if (errno == EINTR) continue;
          return Fail(failed("write", target, errno));
        }
        done += put;
      }
      pos += got;
    }
    at = hole;
  }
  // Write errors that the kernel reports late surface here instead of being lost.
  if (::fsync(out) != 0) return Fail(failed("sync", target, errno));
  return written->close(target);
}

}  // namespace vantrel::disk
