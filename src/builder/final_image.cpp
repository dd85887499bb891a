#include <algorithm>
#include <array>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/final_image.hpp"
#include "builder/image_files.hpp"
#include "builder/qemu_stage.hpp"
#include "disk/disk_image.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultImageSize = "5G";

std::string placeholderText(const Recipe& recipe) {
  return fmt::format(
      "vantrel image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
      recipe.Name, recipe.BaseImage, recipe.Stages.size());
}

// One fixed boot file or directory, in the order in which they are placed. `etc` itself is
// never created: an image without it gets no fstab and nothing after it.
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

// The disk steps as the build's log tells them.
class LoggedSteps final : public disk::DiskObserver {
 public:
  explicit LoggedSteps(Logger& logger) : logger_(logger) {}
  void starting(disk::DiskStep step) override {
    switch (step) {
      case disk::DiskStep::PartitionTable:
        return logger_.info("Creating GPT partition table");
      case disk::DiskStep::RootFilesystem:
        return logger_.info("Copying rootfs content");
      case disk::DiskStep::BootFiles:
        return logger_.info("Writing boot files into the root filesystem");
      case disk::DiskStep::FilesystemCheck:
        return logger_.info("Checking root filesystem");
      case disk::DiskStep::BootPartition:
        return logger_.info("Creating EFI system partition");
      case disk::DiskStep::BiosLoader:
        return logger_.info("Installing syslinux bootloader (BIOS)");
      case disk::DiskStep::UefiLoader:
        return logger_.info("Installing systemd-boot bootloader (UEFI)");
    }
  }

 private:
  Logger& logger_;
};

// The formats of `output.formats` to write besides the raw image, once each, in their order.
Result<std::vector<std::string>> extraFormats(const std::vector<std::string>& formats) {
  std::vector<std::string> extra;
  for (const std::string& format : formats) {
    if (auto s = disk::CheckFormat(format); !s) return wrap("invalid output.formats", s.error());
    if (format != "raw" && std::find(extra.begin(), extra.end(), format) == extra.end()) {
      extra.push_back(format);
    }
  }
  return extra;
}

// The planned disk image written at its path.
Status createBootableImage(Host& host, Logger& logger, const disk::DiskPlan& plan) {
  if (plan.bootable()) {
    logger.info("Creating bootable disk image");
  } else {
    logger.info("Creating disk image");
  }
  logger.info("Disk image: {}, root filesystem of {} in a partition of {}",
               disk::FormatSize(plan.size), disk::FormatSize(plan.tree_bytes),
               disk::FormatSize(plan.layout.root.size));
  if (plan.kernel) {
    logger.info("Kernel: {}{}, booting with {}", plan.kernel->kernel,
                 plan.kernel->initrd.empty() ? "" : ", initrd " + plan.kernel->initrd,
                 plan.firmware == disk::Firmware::Hybrid ? "BIOS and UEFI"
                 : plan.firmware == disk::Firmware::Bios ? "BIOS"
                                                          : "UEFI");
  }
  // An image left from an earlier build must not lend its bytes to this one.
  std::error_code ec;
  fs::remove(plan.request.image, ec);
  if (auto s = CreateRawImage(host, logger, plan.request.image.string(), plan.size); !s) {
    return wrap("failed to create raw image", s.error());
  }
  LoggedSteps steps(logger);
  if (auto s = disk::AssembleDiskImage(host, plan, steps); !s) return s;
  if (plan.bootable()) {
    logger.info("Bootable disk image created successfully");
  } else {
    logger.info("Disk image created successfully, without a boot loader: {}",
                 plan.request.boot == disk::BootChoice::None
                     ? "output.boot is none"
                     : "the root filesystem holds no kernel (boot/vmlinuz-*)");
  }
  return ok();
}

// The fixed boot files, resolved against the root filesystem into the plan.
Status setupMinimalBootableSystem(Logger& logger, disk::DiskPlan& plan) {
  logger.info("Setting up minimal bootable system");
  const std::string fstab =
      plan.bootable() ? bootfiles::FstabWithRoot("UUID=" + plan.filesystem_uuid)
                      : std::string(bootfiles::kFstab);
  disk::PlacementPlanner planner(plan.request.rootfs);
  for (const BootEntry& entry : kBootEntries) {
    disk::ImageFile file{std::string(entry.path), entry.directory,
                         entry.path == "etc/fstab" ? fstab : std::string(entry.content),
                         entry.mode, false};
    auto placed = planner.resolve(file);
    if (!placed) return wrap(entry.context, placed.error());
    plan.files.insert(plan.files.end(), placed->begin(), placed->end());
  }
  return ok();
}

}  // namespace

std::vector<std::string> FinalImageNames(const Recipe& recipe) {
  std::vector<std::string> names = {recipe.Name + ".img"};
  if (auto formats = extraFormats(recipe.Output.Formats)) {
    for (const std::string& format : *formats) names.push_back(fmt::format("{}.img.{}", recipe.Name, format));
  }
  return names;
}

Result<std::string> CreateFinalImage(Host& host, Logger& logger, const Recipe& recipe,
                                     const std::string& workDir, const std::string& rootfs,
                                     const disk::DiskSettings& settings) {
  const fs::path outputDir = fs::path(workDir) / "output";
  if (auto s = checkImageStem(recipe.Name); !s) return fail(s.error());
  const std::string imagePath = (outputDir / (recipe.Name + ".img")).string();

  // Everything that can be known before the image is touched is checked first.
  const std::string sizeText =
      recipe.Output.Size.empty() ? std::string(kDefaultImageSize) : recipe.Output.Size;
  const auto size = parseSize(sizeText);
  if (!size) return wrap("invalid output.size", size.error());
  const auto boot = disk::ParseBootChoice(recipe.Output.Boot);
  if (!boot) return fail(boot.error());
  const auto formats = extraFormats(recipe.Output.Formats);
  if (!formats) return fail(formats.error());
  if (!formats->empty() && !host.find("qemu-img")) {
    return fail("output.formats {} needs qemu-img, which is not installed", to_text(recipe.Output.Formats));
  }
  disk::DiskRequest request;
  request.rootfs = rootfs;
  request.image = imagePath;
  request.size = *size;
  request.boot = *boot;
  request.work_dir = workDir;
  request.mount_point = fs::path(workDir) / "mount";
  request.settings = settings;
  auto plan = disk::PlanDiskImage(host, std::move(request));
  if (!plan) return fail(plan.error());
  if (auto s = setupMinimalBootableSystem(logger, *plan); !s) {
    logger.warn("Failed to setup minimal bootable system: {}", s.error());
  }

  if (auto s = createBootableImage(host, logger, *plan); !s) {
    logger.warn("Failed to create bootable image: {}, falling back to placeholder", s.error());
    if (auto w = write_file(imagePath, placeholderText(recipe), 0644); !w) {
      return wrap("failed to create fallback image", w.error());
    }
    return fail(s.error());
  }
  for (const std::string& format : *formats) {
    // "<name>.img.<format>": the QEMU stage's blank images are "<stem>.<format>", and a stage
    // named like the recipe must not lose its image to this one.
    const fs::path converted = outputDir / fmt::format("{}.img.{}", recipe.Name, format);
    logger.info("Writing {} image: {}", format, converted.string());
    if (auto s = disk::ConvertImage(host, imagePath, format, converted); !s) {
      std::error_code ec;
      fs::remove(converted, ec);
      return fail(s.error());
    }
  }
  return imagePath;
}

}  // namespace vantrel
