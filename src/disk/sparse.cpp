#include "disk/sparse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::disk {
namespace fs = std::filesystem;

namespace {

// A file descriptor closed on every way out.
class File {
 public:
  File(const fs::path& path, int flags, mode_t mode = 0)
      : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  Error error(std::string_view operation, int code) const {
    return Error::system(fmt::format("{} {}", operation, path_.string()), code);
  }
  // Closing is where a delayed write error can still show up.
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(error("close", errno));
    return ok();
  }

 private:
  fs::path path_;
  int fd_;
};

}  // namespace

Status CreateSparseFile(const fs::path& path, std::int64_t size) {
  File file(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (file.fd() < 0) return fail(file.error("open", errno));
  if (::ftruncate(file.fd(), size) != 0) return fail(file.error("truncate", errno));
  return file.close();
}

Status CopyInto(const fs::path& source, const fs::path& target, std::int64_t offset) {
  File in(source, O_RDONLY);
  if (in.fd() < 0) return fail(in.error("open", errno));
  File out(target, O_WRONLY);
  if (out.fd() < 0) return fail(out.error("open", errno));
  const off_t end = ::lseek(in.fd(), 0, SEEK_END);
  if (end < 0) return fail(in.error("seek", errno));
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (at < end) {
    const off_t data = ::lseek(in.fd(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return fail(in.error("seek", errno));
    }
    off_t hole = ::lseek(in.fd(), data, SEEK_HOLE);
    if (hole < 0) return fail(in.error("seek", errno));
    for (off_t pos = data; pos < hole;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, buffer.size()));
      const ssize_t got = ::pread(in.fd(), buffer.data(), want, pos);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(in.error("read", errno));
      }
      if (got == 0) return fail("read {}: unexpected end of file", source.string());
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::pwrite(out.fd(), buffer.data() + done, static_cast<std::size_t>(got - done),
                                     offset + pos + done);
        if (put < 0) {
          if (errno == EINTR) continue;
          return fail(out.error("write", errno));
        }
        done += put;
      }
      pos += got;
    }
    at = hole;
  }
  if (::fsync(out.fd()) != 0) return fail(out.error("sync", errno));
  return out.close();
}

}  // namespace vantrel::disk
