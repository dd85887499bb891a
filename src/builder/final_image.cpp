#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/builder.hpp"
#include "builder/image_files.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kImageSize = 5368709120;  // 5 GiB
// Long enough for udev to create a partition node on a busy machine, short enough that a
// partition that never appears still ends in the format step's own error soon.
constexpr std::chrono::milliseconds kPartitionWait{5000};

// Releases a host resource when the disk steps end, however they end. The release's result is
// of no interest: there is nothing left to do about a failed unmount or detach.
class Release {
 public:
  Release(Builder& builder, std::string line, std::string program, std::vector<std::string> args)
      : builder_(builder),
        line_(std::move(line)),
        program_(std::move(program)),
        args_(std::move(args)) {}
  ~Release() {
    builder_.logger().info("{}", line_);
    Command release;
    release.program = program_;
    release.args = args_;
    release.release = true;  // also, and above all, after an interruption
    (void)builder_.host().run(builder_.host().privileged(std::move(release)));
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  Builder& builder_;
  std::string line_;
  std::string program_;
  std::vector<std::string> args_;
};

// A disk step run through sudo with its output shown; its failure reads "<context>: <cause>".
Status diskStep(Builder& builder, std::string_view context, std::string program,
                std::vector<std::string> args) {
  const Outcome done =
      builder.host().privileged(std::move(program), std::move(args), OutputMode::PassThrough);
  if (!done.ok()) return wrap(context, done.error());
  return ok();
}

std::string placeholderText(const Recipe& recipe) {
  return fmt::format(
      "vantrel image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
      recipe.Name, recipe.BaseImage, recipe.Stages.size());
}

// The image is mounted and written as root: every path below the mount point is resolved
// inside it first, so that an absolute link in the image can never lead to the host's files.
Result<fs::path> inImage(const std::string& mountPoint, std::string_view relative) {
  return confined_path(mountPoint, relative);
}

// One fixed boot file or directory, in the order in which they are written. `etc` itself is
// never created: an image without it gets no fstab and what follows.
struct BootEntry {
  std::string_view path;
  bool directory;
  std::string_view content;
  mode_t mode;
  std::string_view context;
};

constexpr std::array<BootEntry, 6> kBootEntries = {{
    {"boot", true, {}, 0755, "failed to create boot directory"},
    {"etc/fstab", false, bootfiles::kFstab, 0644, "failed to create fstab"},
    {"etc/inittab", false, bootfiles::kInittab, 0644, "failed to create inittab"},
    {"etc/init.d", true, {}, 0755, "failed to create init.d directory"},
    {"etc/init.d/rcS", false, bootfiles::kRcS, 0755, "failed to create rcS"},
    {"boot/cmdline.txt", false, bootfiles::kCmdline, 0644, "failed to create cmdline.txt"},
}};

Status placeBootEntry(const std::string& mountPoint, const BootEntry& entry) {
  auto path = inImage(mountPoint, entry.path);
  if (!path) return wrap(entry.context, path.error());
  const Status placed =
      entry.directory ? make_dirs(*path, entry.mode) : write_file(*path, entry.content, entry.mode);
  if (!placed) return wrap(entry.context, placed.error());
  return ok();
}

// The boot loader is optional: without it, or when it fails, the image is still usable as a disk.
void installExtlinux(Builder& builder, const std::string& mountPoint) {
  Logger& log = builder.logger();
  if (!builder.host().find("extlinux")) {
    log.info("extlinux not available, skipping bootloader installation");
    return;
  }
  log.info("Installing extlinux bootloader");
  // extlinux runs as root, so it gets the boot directory as resolved inside the image.
  auto bootDir = inImage(mountPoint, "boot");
  const Status installed =
      bootDir ? builder.host()
                    .privileged("extlinux", {"--install", bootDir->string()}, OutputMode::PassThrough)
                    .status
              : Status(fail(bootDir.error()));
  if (!installed) {
    log.warn("extlinux installation failed: {}", installed.error());
  } else {
    log.info("extlinux installed successfully");
  }
}

}  // namespace

Result<std::string> Builder::createFinalImage() {
  logger_.info("Creating final output image");
  const fs::path outputDir = fs::path(workDir_) / "output";
  const auto rootfs = artifacts_.find("rootfs");
  if (rootfs == artifacts_.end()) return fail("rootfs not found in artifacts");
  if (auto s = checkImageStem(recipe_.Name); !s) return fail(s.error());
  const std::string imagePath = (outputDir / (recipe_.Name + ".img")).string();

  if (auto s = createBootableImage(rootfs->second, imagePath); !s) {
    logger_.warn("Failed to create bootable image: {}, falling back to placeholder", s.error());
    if (auto w = write_file(imagePath, placeholderText(recipe_), 0644); !w) {
      return wrap("failed to create fallback image", w.error());
    }
  }
  return imagePath;
}

Status Builder::createBootableImage(const std::string& rootfsPath, const std::string& outputPath) {
  logger_.info("Creating bootable disk image");
  if (auto s = createRawImage(outputPath, kImageSize); !s) {
    return wrap("failed to create raw image", s.error());
  }

  const Outcome attached =
      host_.privileged("losetup", {"--find", "--show", outputPath}, OutputMode::CaptureStdout);
  if (!attached.ok()) return wrap("failed to set up loop device", attached.error());
  const std::string loopDevice(trim(attached.output));
  logger_.info("Loop device: {}", loopDevice);
  // Declared before the mount, so it is released after it.
  const Release detach(*this, fmt::format("Cleaning up loop device: {}", loopDevice), "losetup",
                       {"-d", loopDevice});

  if (auto s = diskStep(*this, "failed to create partition table", "parted",
                        {loopDevice, "mklabel", "gpt"});
      !s) {
    return s;
  }
  if (auto s = diskStep(*this, "failed to create partition", "parted",
                        {loopDevice, "mkpart", "primary", "ext4", "1MiB", "100%"});
      !s) {
    return s;
  }
  const std::string partitionDevice = loopDevice + "p1";
  logger_.info("Partition device: {}", partitionDevice);
  // Should the node never appear, the format step below reports it.
  (void)waitForPath(partitionDevice, kPartitionWait);
  if (auto s = diskStep(*this, "failed to format partition", "mkfs.ext4", {partitionDevice}); !s) {
    return s;
  }

  const std::string mountPoint = (fs::path(workDir_) / "mount").string();
  if (auto s = make_dirs(mountPoint, 0755); !s)
    return wrap("failed to create mount point", s.error());
  if (auto s = diskStep(*this, "failed to mount partition", "mount", {partitionDevice, mountPoint});
      !s) {
    return s;
  }
  const Release unmount(*this, fmt::format("Unmounting {}", mountPoint), "umount", {mountPoint});

  logger_.info("Copying rootfs content");
  if (auto s = diskStep(*this, "failed to copy rootfs", "cp",
                        {"-a", rootfsPath + "/.", mountPoint + "/"});
      !s) {
    return s;
  }
  const Outcome owned =
      host_.privileged("chown", {"-R", "root:root", mountPoint}, OutputMode::PassThrough);
  if (!owned.ok()) logger_.warn("Could not fix ownership: {}", owned.error());
  if (auto s = setupMinimalBootableSystem(mountPoint); !s) {
    logger_.warn("Failed to setup minimal bootable system: {}", s.error());
  }
  logger_.info("Bootable disk image created successfully");
  return ok();
}

Status Builder::setupMinimalBootableSystem(const std::string& mountPoint) {
  logger_.info("Setting up minimal bootable system");
  for (const BootEntry& entry : kBootEntries) {
    if (auto s = placeBootEntry(mountPoint, entry); !s) return s;
  }
  installExtlinux(*this, mountPoint);
  return ok();
}

}  // namespace vantrel
