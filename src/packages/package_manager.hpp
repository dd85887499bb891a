#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"

namespace vantrel {

// Acts on the target root filesystem: privileged file operations through sudo, and programs
// run inside it through sudo chroot. Every path inside the root filesystem is resolved as the
// image sees it, so that a link in the image can never make us write a host file.
class PackageManager {
 public:
  PackageManager(std::string rootfsDir, std::string workDir, int logLevel, Host& host);

  const std::string& rootfsDir() const { return rootfsDir_; }
  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }

  // Privileged file operations. `path` and `linkPath` name files as the image sees them
  // ("etc/timezone" or "/etc/timezone"); they are resolved inside the root filesystem first.
  Status writeFileWithSudo(const std::string& path, const std::string& content, mode_t mode);
  Status removeFileWithSudo(const std::string& path);
  Status createSymlinkWithSudo(const std::string& target, const std::string& linkPath);

  // apt inside the root filesystem.
  Status InstallPackages(const std::vector<std::string>& packages, bool update, bool clean);
  Status updatePackageLists();
  Status installPackages(const std::vector<std::string>& packages);
  Status cleanPackageCache();

  // Package sources and the optional apt-cacher-ng proxy.
  Status ConfigureSources(const std::string& mirror, const std::vector<std::string>& components,
                          const std::vector<std::string>& additionalSources);
  std::string detectAptCacherNG();
  bool isAptCacherNGAvailable(const std::string& url);

  // Locale, timezone, users.
  Status ConfigureLocale(const std::string& language, const std::string& defaultLocale,
                         const std::vector<std::string>& additionalLocales);
  Status ConfigureTimezone(const std::string& timezone);
  Status CreateUser(const std::string& username, const std::string& password,
                    const std::string& shell, const std::vector<std::string>& groups,
                    std::int64_t uid, std::int64_t gid, const std::string& comment);

 private:
  class ResolverStandIn;

  // Where `path` (as the image sees it) lies on the host, links resolved inside the image.
  Result<std::filesystem::path> inRoot(const std::string& path, LastLink last) const;
  // `sudo /usr/sbin/chroot <rootfsDir> <args...>` with output passed through; `secrets` never
  // show in its messages or output.
  Outcome chroot(std::vector<std::string> args, std::optional<std::string> input = {},
                 std::vector<std::string> secrets = {});
  // Whether the image's group database holds a group with this id.
  bool groupExists(std::int64_t gid) const;

  Logger logger_;
  std::string rootfsDir_;
  std::string workDir_;
  Host& host_;
};

// Rewrites an http(s) URL, or the URI of a "deb " line, to go through the proxy at `cacheURL`.
std::string convertToAptCacherNG(const std::string& text, const std::string& cacheURL);

std::unique_ptr<PackageManager> NewPackageManager(const std::string& rootfsDir,
                                                  const std::string& workDir, int logLevel,
                                                  Host& host);

}  // namespace vantrel
