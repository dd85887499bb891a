#include "base/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantrel {

Result<TempFile> TempFile::create(const std::string& pattern) {
  std::string path = pattern;  // mkostemp fills in the Xs, also when it fails
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::system(fmt::format("mkstemp {}", pattern), errno));
  ::close(fd);
  return TempFile(std::move(path));
}

Result<TempFile> TempFile::inTempDir(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  return create(fmt::format("{}/vantrel-{}-XXXXXX", dir != nullptr && *dir ? dir : "/tmp", stem));
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::keepAs(const std::filesystem::path& finalPath) {
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
    return Fail(
        Error::system(fmt::format("rename {} {}", path_.string(), finalPath.string()), errno));
  }
  path_.clear();
  return Ok();
}

}  // namespace vantrel
