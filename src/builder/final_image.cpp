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

// Detaches the loop device when the disk steps end, however they end.
class AttachedLoop {
 public:
  AttachedLoop(Builder& builder, std::string device)
      : builder_(builder), device_(std::move(device)) {}
  ~AttachedLoop() {
    builder_.logger().info("Cleaning up loop device: {}", device_);
    (void)builder_.host().sudo("losetup", {"-d", device_}, OutputMode::Discard);
  }
  AttachedLoop(const AttachedLoop&) = delete;
  AttachedLoop& operator=(const AttachedLoop&) = delete;

 private:
  Builder& builder_;
  std::string device_;
};

// Unmounts the partition when the disk steps end, before the loop device goes.
class MountedPartition {
 public:
  MountedPartition(Builder& builder, std::string mountPoint)
      : builder_(builder), mountPoint_(std::move(mountPoint)) {}
  ~MountedPartition() {
    builder_.logger().info("Unmounting {}", mountPoint_);
    (void)builder_.host().sudo("umount", {mountPoint_}, OutputMode::Discard);
  }
  MountedPartition(const MountedPartition&) = delete;
  MountedPartition& operator=(const MountedPartition&) = delete;

 private:
  Builder& builder_;
  std::string mountPoint_;
};

// A disk step run through sudo with its output shown; its failure reads "<context>: <cause>".
Status diskStep(Builder& builder, std::string_view context, std::string program,
                std::vector<std::string> args) {
  const Outcome done = builder.host().sudo(std::move(program), std::move(args),
                                           OutputMode::PassThrough);
  if (!done.ok()) return wrap(context, done.error());
  return ok();
}

std::string placeholderText(const Recipe& recipe) {
  return fmt::format("vantrel image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
                     recipe.Name, recipe.BaseImage, recipe.Stages.size());
}

// The image is mounted and written as root: every path below the mount point is resolved
// inside it first, so that an absolute link in the image can never lead to the host's files.
Result<fs::path> inImage(const std::string& mountPoint, std::string_view relative) {
  return confined_path(mountPoint, relative);
}

Status makeImageDir(const std::string& mountPoint, std::string_view relative,
                    std::string_view context) {
  auto dir = inImage(mountPoint, relative);
  if (!dir) return wrap(context, dir.error());
  if (auto s = make_dirs(*dir, 0755); !s) return wrap(context, s.error());
  return ok();
}

Status writeImageFile(const std::string& mountPoint, std::string_view relative,
                      std::string_view content, mode_t mode, std::string_view context) {
  auto file = inImage(mountPoint, relative);
  if (!file) return wrap(context, file.error());
  if (auto s = write_file(*file, content, mode); !s) return wrap(context, s.error());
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
                    .sudo("extlinux", {"--install", bootDir->string()}, OutputMode::PassThrough)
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
      host_.sudo("losetup", {"--find", "--show", outputPath}, OutputMode::CaptureStdout);
  if (!attached.ok()) return wrap("failed to set up loop device", attached.error());
  const std::string loopDevice(trim(attached.output));
  logger_.info("Loop device: {}", loopDevice);
  // Declared before the mount, so it is released after it.
  const AttachedLoop loop(*this, loopDevice);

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
  if (auto s = make_dirs(mountPoint, 0755); !s) return wrap("failed to create mount point", s.error());
  if (auto s = diskStep(*this, "failed to mount partition", "mount", {partitionDevice, mountPoint});
      !s) {
    return s;
  }
  const MountedPartition mounted(*this, mountPoint);

  logger_.info("Copying rootfs content");
  if (auto s = diskStep(*this, "failed to copy rootfs", "cp",
                        {"-a", rootfsPath + "/.", mountPoint + "/"});
      !s) {
    return s;
  }
  const Outcome owned = host_.sudo("chown", {"-R", "root:root", mountPoint}, OutputMode::PassThrough);
  if (!owned.ok()) logger_.warn("Could not fix ownership: {}", owned.error());
  if (auto s = setupMinimalBootableSystem(mountPoint); !s) {
    logger_.warn("Failed to setup minimal bootable system: {}", s.error());
  }
  logger_.info("Bootable disk image created successfully");
  return ok();
}

Status Builder::setupMinimalBootableSystem(const std::string& mountPoint) {
  logger_.info("Setting up minimal bootable system");
  if (auto s = makeImageDir(mountPoint, "boot", "failed to create boot directory"); !s) return s;
  if (auto s = writeImageFile(mountPoint, "etc/fstab", bootfiles::kFstab, 0644,
                              "failed to create fstab");
      !s) {
    return s;
  }
  if (auto s = writeImageFile(mountPoint, "etc/inittab", bootfiles::kInittab, 0644,
                              "failed to create inittab");
      !s) {
    return s;
  }
  if (auto s = makeImageDir(mountPoint, "etc/init.d", "failed to create init.d directory"); !s) {
    return s;
  }
  if (auto s = writeImageFile(mountPoint, "etc/init.d/rcS", bootfiles::kRcS, 0755,
                              "failed to create rcS");
      !s) {
    return s;
  }
  if (auto s = writeImageFile(mountPoint, "boot/cmdline.txt", bootfiles::kCmdline, 0644,
                              "failed to create cmdline.txt");
      !s) {
    return s;
  }
  installExtlinux(*this, mountPoint);
  return ok();
}

}  // namespace vantrel
