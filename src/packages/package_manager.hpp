#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "base/root_files.hpp"
#include "base/sandbox.hpp"

namespace vantrel {

// Acts on the target root filesystem: files written with root rights through the confined
// file operations, and the image's own programs run inside it in the sandbox. Every path inside
// the root filesystem is resolved as the image sees it, so that a link in the image can never
// make us write a host file.
class PackageManager {
 public:
  PackageManager(std::string rootfsDir, std::string workDir, int logLevel, Host& host);

  const std::string& rootfsDir() const { return rootfsDir_; }
  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }
  RootFiles& files() { return files_; }

  // Privileged file operations. `path` and `linkPath` name files as the image sees them
  // ("etc/timezone" or "/etc/timezone"); they are resolved inside the root filesystem first.
  // They run `cp`, `chmod`, `rm` and `ln` with root rights: behind sudo for an ordinary user.
  Status writeFileWithSudo(const std::string& path, const std::string& content, mode_t mode);
  Status removeFileWithSudo(const std::string& path);
  Status createSymlinkWithSudo(const std::string& target, const std::string& linkPath);

  // apt inside the root filesystem.
  Status InstallPackages(const std::vector<std::string>& packages, bool update, bool clean);
  Status updatePackageLists();
  Status installPackages(const std::vector<std::string>& packages);
  Status cleanPackageCache();

  // Package sources and the optional apt-cacher-ng proxy. `configuredProxy` is the proxy that
  // the build was told of (empty for none): without one, the candidates are probed.
  // `detected`, when given, is the outcome of detectAptCacherNG that the caller already had (the
  // build cache keys the stage by it), so that the proxies are not probed twice.
  Status ConfigureSources(const std::string& mirror, const std::vector<std::string>& components,
                          const std::vector<std::string>& additionalSources,
                          const std::string& configuredProxy,
                          const std::optional<std::string>& detected = std::nullopt);
  // `configuredProxy` when it is not empty, else the first candidate that answers, else empty.
  std::string detectAptCacherNG(const std::string& configuredProxy);
  bool isAptCacherNGAvailable(const std::string& url);
  // The proxy serves the build only: every list that ConfigureSources wrote through it gets
  // back what it would hold without a proxy, if it still holds exactly what was written. A
  // list that changed since then (another stage's work) is left as it is, with a warning.
  Status restoreDirectSources();

  // A sources list as written through the proxy, and as it reads without one.
  struct ProxiedList {
    std::string Direct;
    std::string Written;
  };
  // By path inside the root filesystem: what RestoreDirectSources will put back. A build that
  // takes a sources stage's result from its cache hands over what that stage remembered.
  const std::map<std::string, ProxiedList>& proxiedLists() const { return proxiedLists_; }
  void setProxiedLists(std::map<std::string, ProxiedList> lists) {
    proxiedLists_ = std::move(lists);
  }

  // Locale, timezone, users.
  Status ConfigureLocale(const std::string& language, const std::string& defaultLocale,
                         const std::vector<std::string>& additionalLocales);
  Status ConfigureTimezone(const std::string& timezone);
  Status CreateUser(const std::string& username, const std::string& password,
                    const std::string& shell, const std::vector<std::string>& groups,
                    std::int64_t uid, std::int64_t gid, const std::string& comment);

 private:
  // Runs one of the image's programs in the sandbox, output passed through; `secrets` never
  // show in its messages or output.
  Outcome inImage(const std::vector<std::string>& args, std::optional<std::string> input = {},
                  std::vector<std::string> secrets = {});
  // Whether the image's group database holds a group with this id.
  bool groupExists(std::int64_t gid) const;
  // Writes one package sources list; `direct` is its content without the proxy, remembered
  // for RestoreDirectSources when `written` differs from it.
  Status writeSourcesList(const std::string& path, const std::string& direct,
                          const std::string& written);
  Status writeListFile(const std::string& path, const std::string& content);

  Logger logger_;
  std::string rootfsDir_;
  std::string workDir_;
  Host& host_;
  // By path inside the root filesystem.
  std::map<std::string, ProxiedList> proxiedLists_;
  RootFiles files_;
  Sandbox sandbox_;
};

// The proxy that APT_CACHER_NG_URL names, empty when it is unset. A build reads it once, when it
// starts, and hands it on from there.
std::string AptCacherNGFromEnvironment();

// Rewrites an http(s) URL, or the URI of a "deb " line, to go through the proxy at `cacheURL`.
std::string convertToAptCacherNG(const std::string& text, const std::string& cacheURL);

std::unique_ptr<PackageManager> NewPackageManager(const std::string& rootfsDir,
                                                  const std::string& workDir, int logLevel,
                                                  Host& host);

}  // namespace vantrel
