#include "packages/package_manager.hpp"

#include "base/text.hpp"
#include "base/value.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// A name that begins with "-" would reach apt-get as an option instead of a package.
Status checkPackageNames(const std::vector<std::string>& packages) {
  for (const auto& name : packages) {
    if (!name.empty() && name.front() == '-') {
      return fail("invalid package name {}: a package name must not begin with \"-\"",
                  quote_text(name));
    }
  }
  return ok();
}

}  // namespace

PackageManager::PackageManager(std::string rootfsDir, std::string workDir, int logLevel, Host& host)
    : logger_(logLevel),
      rootfsDir_(std::move(rootfsDir)),
      workDir_(std::move(workDir)),
      host_(host),
      files_(host, rootfsDir_, workDir_),
      sandbox_(host, files_) {}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& rootfsDir,
                                                  const std::string& workDir, int logLevel,
                                                  Host& host) {
  return std::make_unique<PackageManager>(rootfsDir, workDir, logLevel, host);
}

Outcome PackageManager::inImage(std::vector<std::string> args, std::optional<std::string> input,
                                std::vector<std::string> secrets) {
  return sandbox_.Run(args, OutputMode::PassThrough, std::move(input), std::move(secrets));
}

Status PackageManager::writeFileWithSudo(const std::string& path, const std::string& content,
                                         mode_t mode) {
  auto staged = files_.Stage(path, content, mode);
  if (!staged) return fail(staged.error());
  if (auto s = files_.Install(*staged); !s) return wrap("failed to copy file with sudo", s.error());
  if (auto s = files_.ChangeMode(path, mode); !s) {
    logger_.warn("Failed to set permissions on {}: {}", staged->target().string(), s.error());
  }
  return ok();
}

Status PackageManager::removeFileWithSudo(const std::string& path) {
  if (auto s = files_.Remove(path); !s) return wrap("failed to remove file with sudo", s.error());
  return ok();
}

Status PackageManager::createSymlinkWithSudo(const std::string& target,
                                             const std::string& linkPath) {
  const Status removed = removeFileWithSudo(linkPath);
  if (auto s = files_.Symlink(target, linkPath); !s) {
    // ln then only finds the old entry still there; the removal tells why.
    return wrap("failed to create symlink with sudo", removed ? s.error() : removed.error());
  }
  return ok();
}

Status PackageManager::InstallPackages(const std::vector<std::string>& packages, bool update,
                                       bool clean) {
  logger_.info("Installing packages: {}", to_text(packages));
  if (packages.empty()) {
    logger_.info("No packages to install");
    return ok();
  }
  if (auto s = checkPackageNames(packages); !s) return s;
  if (update) {
    if (auto s = updatePackageLists(); !s) return wrap("failed to update package lists", s.error());
  }
  if (auto s = installPackages(packages); !s) return wrap("failed to install packages", s.error());
  if (clean) {
    if (auto s = cleanPackageCache(); !s) return wrap("failed to clean package cache", s.error());
  }
  logger_.info("Package installation completed successfully");
  return ok();
}

Status PackageManager::updatePackageLists() {
  logger_.info("Updating package lists");
  if (auto o = inImage({"apt-get", "update"}); !o.ok()) {
    return wrap("apt-get update failed", o.error());
  }
  logger_.info("Package lists updated successfully");
  return ok();
}

Status PackageManager::installPackages(const std::vector<std::string>& packages) {
  logger_.info("Installing {} packages", packages.size());
  std::vector<std::string> args = {"apt-get", "install", "-y", "--no-install-recommends"};
  args.insert(args.end(), packages.begin(), packages.end());
  if (auto o = inImage(std::move(args)); !o.ok()) return wrap("apt-get install failed", o.error());
  logger_.info("Successfully installed {} packages", packages.size());
  return ok();
}

Status PackageManager::cleanPackageCache() {
  logger_.info("Cleaning package cache");
  if (auto o = inImage({"apt-get", "clean"}); !o.ok()) {
    return wrap("apt-get clean failed", o.error());
  }
  logger_.info("Package cache cleaned successfully");
  return ok();
}

}  // namespace vantrel
