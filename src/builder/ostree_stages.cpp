#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "builder/builder.hpp"
#include "recipe/options.hpp"

// The OSTree stages: repository and commit, boot directory, deployment settings. They work with
// the invoking user's rights, without sudo or chroot. Every place they touch is named by a
// recipe option relative to the work directory or the image, so each one is resolved with
// confined_path: ".." cannot climb out of its base and the image's own symbolic links (often
// absolute) lead to places inside the image, never onto the host.
namespace vantrel {
namespace fs = std::filesystem;

namespace {

Result<std::string> rootfsOf(const std::map<std::string, std::string>& artifacts) {
  const auto it = artifacts.find("rootfs");
  if (it == artifacts.end()) return fail("rootfs not found in artifacts");
  return it->second;
}

// Resolves `relative` inside `base` and creates it with its missing parents.
Result<fs::path> makeConfinedDirs(const fs::path& base, std::string_view relative) {
  auto dir = confined_path(base, relative);
  if (!dir) return dir;
  if (auto s = make_dirs(*dir, 0755); !s) return fail(s.error());
  return dir;
}

Status changeMode(const fs::path& rootfs, const std::string& entry, mode_t mode) {
  auto path = confined_path(rootfs, entry);
  if (!path) return fail(path.error());
  if (::chmod(path->c_str(), mode) != 0) {
    return fail(Error::system(fmt::format("chmod {}", path->string()), errno));
  }
  return ok();
}

Status createBootupdDir(const fs::path& rootfs) {
  if (auto s = makeConfinedDirs(rootfs, "etc/bootupd"); !s) {
    return wrap("failed to create bootupd config directory", s.error());
  }
  return ok();
}

// The configuration text goes in byte for byte; a link in its place is followed inside the image.
Status writeBootupdConfig(const fs::path& rootfs, const std::string& text, Logger& logger) {
  auto path = confined_path(rootfs, "etc/bootupd/bootupd.conf");
  Status written = path ? write_file(*path, text, 0644) : Status(fail(path.error()));
  if (!written) return wrap("failed to write bootupd config", written.error());
  logger.info("bootupd configuration written");
  return ok();
}

// One directory list of the deploy stage and the mode its entries get.
struct DirModeList {
  const char* key;
  const char* word;  // "immutable" or "mutable", as the log lines name it
  mode_t mode;
};

constexpr DirModeList kDirModeLists[] = {
    {"immutable_dirs", "immutable", 0555},
    {"mutable_dirs", "mutable", 0755},
};

// A failed entry is only a warning: the deployment settings are best effort per directory.
void applyDirModes(const Map& options, const DirModeList& list, const fs::path& rootfs,
                   Logger& logger) {
  const List* entries = option_list(options, list.key);
  if (entries == nullptr || entries->empty()) return;
  logger.info("Configuring {} directories", list.word);
  for (const std::string& entry : option_texts(options, list.key)) {
    if (auto s = changeMode(rootfs, entry, list.mode); !s) {
      logger.warn("Failed to make {} {}: {}", entry, list.word, s.error().message());
    }
  }
}

}  // namespace

Status Builder::executeOSTreeStage(const StageRun& run) {
  logger_.info("Executing OSTree stage");
  const Map& options = run.options();
  const std::string repo = option_text(options, "ostree_repo", "vantrel-repo");
  const std::string branch = option_text(options, "ostree_branch");
  const std::string ref = option_text(options, "ostree_ref");
  const std::string mode = option_text(options, "ostree_mode", "archive");
  logger_.info("OSTree configuration: repo={}, branch={}, ref={}, mode={}", repo, branch, ref,
               mode);

  auto repoPath = makeConfinedDirs(workDir_, repo);
  if (!repoPath) return wrap("failed to create OSTree repo directory", repoPath.error());

  const Outcome init = host_.run("ostree", {"init", "--repo", repoPath->string(), "--mode", mode},
                                 OutputMode::Discard);
  if (!init.ok()) return wrap("failed to initialize OSTree repo", init.error());
  logger_.info("OSTree repository initialized");

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  const Outcome commit = host_.run(
      "ostree",
      {"commit", "--repo", repoPath->string(), "--branch", branch, "--tree=dir=" + *rootfs},
      OutputMode::Discard);
  if (!commit.ok()) return wrap("failed to create OSTree commit", commit.error());
  logger_.info("OSTree commit created successfully from rootfs");

  return run.writeMarker();
}

Status Builder::executeOSTreeBootStage(const StageRun& run) {
  logger_.info("Executing OSTree boot stage");
  const Map& options = run.options();
  const std::string bootDir = option_text(options, "ostree_boot_dir", "/usr/lib/ostree-boot");
  const std::string kernel = option_text(options, "kernel_path");
  const std::string initrd = option_text(options, "initrd_path");
  const bool bootupd = option_bool(options, "bootupd_enable");
  const std::string bootupdConfig = option_text(options, "bootupd_config");
  logger_.info("OSTree boot configuration: boot_dir={}, kernel={}, initrd={}", bootDir, kernel,
               initrd);

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  if (auto s = makeConfinedDirs(*rootfs, bootDir); !s) {
    return wrap("failed to create OSTree boot directory", s.error());
  }
  if (bootupd) {
    if (auto s = createBootupdDir(*rootfs); !s) return s;
    if (!bootupdConfig.empty()) {
      if (auto s = writeBootupdConfig(*rootfs, bootupdConfig, logger_); !s) return s;
    }
  }
  return run.writeMarker();
}

Status Builder::executeOSTreeDeployStage(const StageRun& run) {
  logger_.info("Executing OSTree deploy stage");
  const Map& options = run.options();
  const std::string repo = option_text(options, "ostree_repo");
  const std::string ref = option_text(options, "ostree_ref");
  const std::string mode = option_text(options, "deployment_mode", "ostree");
  const std::string bootloader = option_text(options, "bootloader");
  const std::string bootloaderConfig = option_text(options, "bootloader_config");
  logger_.info("OSTree deployment: repo={}, ref={}, mode={}, bootloader={}", repo, ref, mode,
               bootloader);

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  // Immutable first, so a directory named in both lists ends up writable.
  for (const DirModeList& list : kDirModeLists) applyDirModes(options, list, *rootfs, logger_);

  if (bootloader == "bootupd" && !bootloaderConfig.empty()) {
    if (auto s = createBootupdDir(*rootfs); !s) return s;
    if (auto s = writeBootupdConfig(*rootfs, bootloaderConfig, logger_); !s) return s;
  }
  return run.writeMarker();
}

}  // namespace vantrel
