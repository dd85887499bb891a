/*
 * Writes files into a root filesystem and runs apt-get inside it. File changes go through
 * `files_`, and programs go through inImage to the sandbox. InstallPackages strings the apt steps
 * together in the order update, install, clean, and stops at the first that fails. Failures come
 * back as a Status with a prefix for the step, so nested calls build up a readable chain.
 */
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
      return Fail("invalid package name {}: a package name must not begin with \"-\"",
                  QuoteText(name));
    }
  }
  return Ok();
}

}  // namespace

// Members are initialized in the order the class declares them: `files_` reads the members
// `rootfsDir_` and `workDir_`, since the parameters are already moved from, and `sandbox_` takes
// `files_`. Declaring `files_` above the two strings would hand it strings that do not exist yet.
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

Outcome PackageManager::inImage(const std::vector<std::string>& args,
                                std::optional<std::string> input,
                                std::vector<std::string> secrets) {
  return sandbox_.run(args, OutputMode::PassThrough, std::move(input), std::move(secrets));
}

// Success means that the content is in place; a failed chmod is only logged, so the file may then
// have another mode.
Status PackageManager::writeFileWithSudo(const std::string& path, const std::string& content,
                                         mode_t mode) {
  auto staged = files_.stage(path, content, mode);
  if (!staged) return Fail(staged.error());
  if (auto s = files_.install(*staged); !s) return Wrap("failed to copy file with sudo", s.error());
  if (auto s = files_.changeMode(path, mode); !s) {
    logger_.warn("Failed to set permissions on {}: {}", staged->target().string(), s.error());
  }
  return Ok();
}

Status PackageManager::removeFileWithSudo(const std::string& path) {
  if (auto s = files_.remove(path); !s) return Wrap("failed to remove file with sudo", s.error());
  return Ok();
}

Status PackageManager::createSymlinkWithSudo(const std::string& target,
                                             const std::string& linkPath) {
  // A failed removal does not stop the attempt; its error is kept for the case that the link fails
  // too.
  const Status removed = removeFileWithSudo(linkPath);
  if (auto s = files_.symlink(target, linkPath); !s) {
    // ln then only finds the old entry still there; the removal tells why.
    return Wrap("failed to create symlink with sudo", removed ? s.error() : removed.error());
  }
  return Ok();
}

// An empty list ends the call before update and clean, even when they were asked for. If only the
// cleaning fails, the call fails although the packages are installed.
Status PackageManager::InstallPackages(const std::vector<std::string>& packages, bool update,
                                       bool clean) {
  logger_.info("Installing packages: {}", ToText(packages));
  if (packages.empty()) {
    logger_.info("No packages to install");
    return Ok();
  }
  // Done before the update, so that a bad name fails before anything runs in the image;
  // installPackages does not check names itself.
  if (auto s = checkPackageNames(packages); !s) return s;
  if (update) {
    if (auto s = updatePackageLists(); !s) return Wrap("failed to update package lists", s.error());
  }
  if (auto s = installPackages(packages); !s) return Wrap("failed to install packages", s.error());
  if (clean) {
    if (auto s = cleanPackageCache(); !s) return Wrap("failed to clean package cache", s.error());
  }
  logger_.info("Package installation completed successfully");
  return Ok();
}

Status PackageManager::updatePackageLists() {
  logger_.info("Updating package lists");
  if (auto o = inImage({"apt-get", "update"}); !o.ok()) {
    return Wrap("apt-get update failed", o.error());
  }
  logger_.info("Package lists updated successfully");
  return Ok();
}

Status PackageManager::installPackages(const std::vector<std::string>& packages) {
  logger_.info("Installing {} packages", packages.size());
  // -y answers apt's questions, as no input is passed to the program. For curl and vim the command
  // ends in "--no-install-recommends curl vim".
  std::vector<std::string> args = {"apt-get", "install", "-y", "--no-install-recommends"};
  args.insert(args.end(), packages.begin(), packages.end());
  if (auto o = inImage(args); !o.ok()) return Wrap("apt-get install failed", o.error());
  logger_.info("Successfully installed {} packages", packages.size());
  return Ok();
}

Status PackageManager::cleanPackageCache() {
  logger_.info("Cleaning package cache");
  // This removes downloaded package files and leaves the package lists in place.
  if (auto o = inImage({"apt-get", "clean"}); !o.ok()) {
    return Wrap("apt-get clean failed", o.error());
  }
  logger_.info("Package cache cleaned successfully");
  return Ok();
}

}  // namespace vantrel
