#include "packages/package_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "base/value.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kChroot = "/usr/sbin/chroot";

// Removes a temporary file on every way out; the result does not matter.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  fs::path path_;
};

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

constexpr const char* kHostResolverConfig = "/etc/resolv.conf";

}  // namespace

// Container images carry no etc/resolv.conf: a runtime provides one only while a container
// runs. apt-get in the bare tree could then not resolve the archive's name, so for as long as
// apt runs the host's resolver configuration stands in, and it is removed again afterwards.
// An image that has its own file (or link) keeps it untouched.
class PackageManager::ResolverStandIn {
 public:
  explicit ResolverStandIn(PackageManager& pm) : pm_(pm) {
    struct stat st{};
    auto etc = pm.inRoot("etc", LastLink::Follow);
    if (!etc || ::stat(etc->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    auto file = pm.inRoot("etc/resolv.conf", LastLink::Keep);
    if (!file || ::lstat(file->c_str(), &st) == 0 || errno != ENOENT) return;
    if (::stat(kHostResolverConfig, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (pm.host_.privileged("cp", {kHostResolverConfig, file->string()}, OutputMode::Discard).ok()) {
      placed_ = *file;
    }
  }
  ~ResolverStandIn() {
    if (placed_.empty()) return;
    Command rm;
    rm.program = "rm";
    rm.args = {"-f", placed_.string()};
    rm.release = true;  // the stand-in must not stay in the image, even after an interruption
    (void)pm_.host_.run(pm_.host_.privileged(std::move(rm)));
  }
  ResolverStandIn(const ResolverStandIn&) = delete;
  ResolverStandIn& operator=(const ResolverStandIn&) = delete;

 private:
  PackageManager& pm_;
  fs::path placed_;
};

PackageManager::PackageManager(std::string rootfsDir, std::string workDir, int logLevel, Host& host)
    : logger_(logLevel),
      rootfsDir_(std::move(rootfsDir)),
      workDir_(std::move(workDir)),
      host_(host) {}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& rootfsDir,
                                                  const std::string& workDir, int logLevel,
                                                  Host& host) {
  return std::make_unique<PackageManager>(rootfsDir, workDir, logLevel, host);
}

Result<fs::path> PackageManager::inRoot(const std::string& path, LastLink last) const {
  auto resolved = confined_path(rootfsDir_, path, last);
  if (!resolved) return wrap("failed to resolve path inside the root filesystem", resolved.error());
  return resolved;
}

Outcome PackageManager::chroot(std::vector<std::string> args, std::optional<std::string> input) {
  Command command;
  command.program = kChroot;
  command.args = {rootfsDir_};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  command.output = OutputMode::PassThrough;
  command.input = std::move(input);
  return host_.run(host_.privileged(std::move(command)));
}

Status PackageManager::writeFileWithSudo(const std::string& path, const std::string& content,
                                         mode_t mode) {
  auto target = inRoot(path, LastLink::Follow);
  if (!target) return fail(target.error());
  const fs::path temp = fs::path(workDir_) / ("temp_" + fs::path(path).filename().string());
  if (auto s = write_file(temp, content, mode); !s) {
    return wrap("failed to create temp file", s.error());
  }
  const TempFile guard(temp);

  if (auto o = host_.privileged("cp", {temp.string(), target->string()}, OutputMode::Discard); !o.ok()) {
    return wrap("failed to copy file with sudo", o.error());
  }
  const std::string octal = fmt::format("{:o}", mode);
  if (auto o = host_.privileged("chmod", {octal, target->string()}, OutputMode::Discard); !o.ok()) {
    logger_.warn("Failed to set permissions on {}: {}", target->string(), o.error());
  }
  return ok();
}

Status PackageManager::removeFileWithSudo(const std::string& path) {
  auto target = inRoot(path, LastLink::Keep);
  if (!target) return fail(target.error());
  if (auto o = host_.privileged("rm", {"-f", target->string()}, OutputMode::Discard); !o.ok()) {
    return wrap("failed to remove file with sudo", o.error());
  }
  return ok();
}

Status PackageManager::createSymlinkWithSudo(const std::string& target,
                                             const std::string& linkPath) {
  (void)removeFileWithSudo(linkPath);
  auto link = inRoot(linkPath, LastLink::Keep);
  if (!link) return fail(link.error());
  if (auto o = host_.privileged("ln", {"-s", target, link->string()}, OutputMode::Discard); !o.ok()) {
    return wrap("failed to create symlink with sudo", o.error());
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
  const ResolverStandIn resolver(*this);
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
  if (auto o = chroot({"apt-get", "update"}); !o.ok()) {
    return wrap("apt-get update failed", o.error());
  }
  logger_.info("Package lists updated successfully");
  return ok();
}

Status PackageManager::installPackages(const std::vector<std::string>& packages) {
  logger_.info("Installing {} packages", packages.size());
  std::vector<std::string> args = {"apt-get", "install", "-y", "--no-install-recommends"};
  args.insert(args.end(), packages.begin(), packages.end());
  if (auto o = chroot(std::move(args)); !o.ok()) return wrap("apt-get install failed", o.error());
  logger_.info("Successfully installed {} packages", packages.size());
  return ok();
}

Status PackageManager::cleanPackageCache() {
  logger_.info("Cleaning package cache");
  if (auto o = chroot({"apt-get", "clean"}); !o.ok()) {
    return wrap("apt-get clean failed", o.error());
  }
  logger_.info("Package cache cleaned successfully");
  return ok();
}

}  // namespace vantrel
