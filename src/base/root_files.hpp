#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/host.hpp"

namespace vantrel {

// Runs `command` with root rights through the host's privileged runner. When that runner is
// sudo and sudo itself cannot be started, the error says so, so that it does not read as a
// failure of the program behind it.
Outcome RunPrivileged(Host& host, Command command);
Outcome RunPrivileged(Host& host, std::string program, std::vector<std::string> args,
                      OutputMode output);

// The file operations inside a tree that belongs to root (the root filesystem of an image, or
// a mounted image). Each one resolves its path with ConfinedPath first, as the tree sees it,
// so that neither ".." nor a link of the tree leads outside; then it acts with root rights
// through the privileged runner, as root and as an ordinary user alike. Errors name the program
// and the place, e.g. "cp /work/rootfs/etc/timezone: exit status 1".
class RootFiles {
 public:
  // Content to be copied in: a temporary file in the work directory, removed when this goes.
  class Staged {
   public:
    Staged(std::filesystem::path temp, std::filesystem::path target)
        : temp_(std::move(temp)), target_(std::move(target)) {}
    ~Staged();
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&&) = delete;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::filesystem::path& temp() const { return temp_; }
    // Where the content goes, already resolved inside the tree.
    const std::filesystem::path& target() const { return target_; }

   private:
    std::filesystem::path temp_;
    std::filesystem::path target_;
  };

  // `root` is the tree; temporary files lie directly in `workDir`, which is ours.
  RootFiles(Host& host, const std::filesystem::path& root, const std::filesystem::path& workDir);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& workDir() const { return workDir_; }

  // Where `path` (as the tree sees it: "etc/x" or "/etc/x") lies on the host.
  Result<std::filesystem::path> resolve(std::string_view path,
                                        LastLink last = LastLink::Follow) const;

  // Writes `content` for `path` into the temporary file "temp_<base name>" with mode `mode`
  // (less the umask), replacing whatever was there.
  Result<Staged> stage(std::string_view path, std::string_view content, mode_t mode) const;
  // `cp <temp> <target>`: an existing file keeps its mode, a new one gets the temporary file's.
  Status install(const Staged& staged);

  // Stage and Install in one: the file's content replaced, its mode set only when it is new.
  Status write(std::string_view path, std::string_view content, mode_t mode);
  // `mkdir -p -m <mode> <dir>`: an existing directory keeps its mode.
  Status makeDirs(std::string_view path, mode_t mode = 0755);
  // `chmod <mode> <path>`, the mode in octal digits.
  Status changeMode(std::string_view path, mode_t mode);
  // `ln -s <target> <link>`: the link itself is created, `target` taken verbatim.
  Status symlink(std::string_view target, std::string_view linkPath);
  // `rm -f <path>`: a file or a link (never followed); a missing one is no error. A `release`
  // removes what we placed for a while only (it still runs after an interruption).
  Status remove(std::string_view path, bool release = false);

 private:
  Status act(std::string program, std::vector<std::string> args, const std::filesystem::path& place,
             bool release = false);

  Host& host_;
  std::filesystem::path root_;
  std::filesystem::path workDir_;
};

}  // namespace vantrel
