#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace vantrel {

// A new, empty file that no one else has, removed when its holder goes away unless it was kept
// under its final name. A file that must appear whole is written here first and then kept.
class TempFile {
 public:
  // Made from `pattern`, which ends in "XXXXXX", with mode 0600. Errors read
  // "mkstemp <pattern>: <reason>".
  static Result<TempFile> create(const std::string& pattern);
  // "<$TMPDIR or /tmp>/vantrel-<stem>-XXXXXX".
  static Result<TempFile> inTempDir(const std::string& stem);

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Gives the file its final name; from then on it is no longer removed. Errors read
  // "rename <path> <final>: <reason>".
  Status keepAs(const std::filesystem::path& finalPath);

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace vantrel
