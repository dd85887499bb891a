/*
 * Builds the raw disk image from the finished root filesystem and converts it to the other formats
 * the recipe lists. CreateFinalImage checks the recipe's values, has a disk plan made, adds the
 * fixed boot files to that plan and then has the image written from it. The plan carries the state
 * between these steps, so the boot files must be in it before the image is assembled. Conversion
 * reads the finished raw image and comes last. FinalImageNames filters the formats with the same
 * helper, so its names match the files written.
 */
#include "builder/final_image.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/image_files.hpp"
#include "builder/qemu_stage.hpp"
#include "disk/disk_image.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultImageSize = "5G";

// The stages line holds their number, not their names. This text takes the place of the image, so
// the path then holds a few readable lines instead of a disk.
std::string placeholderText(const Recipe& recipe) {
  return fmt::format(
      "vantrel image: {}\nbase-image: {}\nstages: {}\nNote: Bootable image creation failed",
      recipe.Name, recipe.BaseImage, recipe.Stages.size());
}

// One fixed boot file or directory, in the order in which they are placed. `etc` itself is
// never created: an image without it gets no fstab and nothing after it.
struct BootEntry {
  // Relative to the root filesystem, with no leading slash. setupMinimalBootableSystem compares it
  // with "etc/fstab" to swap in the fstab made for the plan.
  std::string_view Path;
  bool Directory;
  std::string_view Content;
  mode_t Mode;
  // Put in front of the error when the entry cannot be placed.
  std::string_view Context;
};

// A directory stands before the files inside it: etc/init.d comes before etc/init.d/rcS. Placement
// stops at the first failure, so a new entry also decides what is lost after it.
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
    // There is no default case, so a DiskStep added later is passed over silently here until it
    // gets its own line.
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
  // Held by reference, so the logger must outlive this observer.
  Logger& logger_;
};

// The formats of `output.formats` to write besides the raw image, once each, in their order.
Result<std::vector<std::string>> extraFormats(const std::vector<std::string>& formats) {
  std::vector<std::string> extra;
  for (const std::string& format : formats) {
    // Checked before the filter below, so one bad entry refuses the whole list. With accepted
    // names, {"qcow2", "raw", "qcow2"} gives {"qcow2"}.
    if (auto s = disk::CheckFormat(format); !s) return Wrap("invalid output.formats", s.error());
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
              disk::FormatSize(plan.Size), disk::FormatSize(plan.TreeBytes),
              disk::FormatSize(plan.Partitions.Root.Size));
  if (plan.Kernel) {
    // The initrd is left out of the line when the plan has none. Any firmware other than Hybrid
    // and Bios is logged as UEFI.
    logger.info("Kernel: {}{}, booting with {}", plan.Kernel->Kernel,
                plan.Kernel->Initrd.empty() ? "" : ", initrd " + plan.Kernel->Initrd,
                plan.BootFirmware == disk::Firmware::Hybrid ? "BIOS and UEFI"
                : plan.BootFirmware == disk::Firmware::Bios ? "BIOS"
                                                            : "UEFI");
  }
  // An image left from an earlier build must not lend its bytes to this one.
  std::error_code ec;
  // With ec passed in, a failed removal does not throw, and a missing image is no error at all.
  fs::remove(plan.Request.Image, ec);
  if (auto s = CreateRawImage(host, logger, plan.Request.Image.string(), plan.Size); !s) {
    return Wrap("failed to create raw image", s.error());
  }
  LoggedSteps steps(logger);
  if (auto s = disk::AssembleDiskImage(host, plan, steps); !s) return s;
  if (plan.bootable()) {
    logger.info("Bootable disk image created successfully");
  } else {
    logger.info("Disk image created successfully, without a boot loader: {}",
                plan.Request.Boot == disk::BootChoice::None
                    ? "output.boot is none"
                    : "the root filesystem holds no kernel (boot/vmlinuz-*)");
  }
  return Ok();
}

// The fixed boot files, resolved against the root filesystem into the plan.
Status setupMinimalBootableSystem(Logger& logger, disk::DiskPlan& plan) {
  logger.info("Setting up minimal bootable system");
  // The UUID comes from the plan, so the fstab's root entry names the filesystem this very image
  // will get. Without a boot loader the fixed text is used unchanged.
  const std::string fstab = plan.bootable()
                                ? bootfiles::FstabWithRoot("UUID=" + plan.FilesystemUuid)
                                : std::string(bootfiles::kFstab);
  disk::PlacementPlanner planner(plan.Request.Rootfs);
  for (const BootEntry& entry : kBootEntries) {
    disk::ImageFile file{std::string(entry.Path), entry.Directory,
                         entry.Path == "etc/fstab" ? fstab : std::string(entry.Content), entry.Mode,
                         false};
    // Resolving yields a range, which is appended whole to the plan. When a later entry fails,
    // those already appended stay in the plan.
    auto placed = planner.resolve(file);
    if (!placed) return Wrap(entry.Context, placed.error());
    plan.Files.insert(plan.Files.end(), placed->begin(), placed->end());
  }
  return Ok();
}

}  // namespace

std::vector<std::string> FinalImageNames(const Recipe& recipe) {
  std::vector<std::string> names = {recipe.Name + ".img"};
  // A bad format list leaves just the raw name here, with no error; CreateFinalImage reports it. A
  // recipe "demo" with "raw" and "qcow2" gives "demo.img" and "demo.img.qcow2".
  if (auto formats = extraFormats(recipe.Output.Formats)) {
    for (const std::string& format : *formats)
      names.push_back(fmt::format("{}.img.{}", recipe.Name, format));
  }
  return names;
}

Result<std::string> CreateFinalImage(Host& host, Logger& logger, const Recipe& recipe,
                                     const std::string& workDir, const std::string& rootfs,
                                     const disk::DiskSettings& settings) {
  const fs::path outputDir = fs::path(workDir) / "output";
  if (auto s = CheckImageStem(recipe.Name); !s) return Fail(s.error());
  const std::string imagePath = (outputDir / (recipe.Name + ".img")).string();

  // Everything that can be known before the image is touched is checked first.
  const std::string sizeText =
      recipe.Output.Size.empty() ? std::string(kDefaultImageSize) : recipe.Output.Size;
  const auto size = ParseSize(sizeText);
  if (!size) return Wrap("invalid output.size", size.error());
  const auto boot = disk::ParseBootChoice(recipe.Output.Boot);
  if (!boot) return Fail(boot.error());
  const auto formats = extraFormats(recipe.Output.Formats);
  if (!formats) return Fail(formats.error());
  // A list that is empty or holds only "raw" needs no conversion and so no qemu-img. Looking for
  // the tool now avoids building a whole image before finding it absent.
  if (!formats->empty() && !host.find("qemu-img")) {
    return Fail("output.formats {} needs qemu-img, which is not installed",
                ToText(recipe.Output.Formats));
  }
  disk::DiskRequest request;
  request.Rootfs = rootfs;
  request.Image = imagePath;
  request.Size = *size;
  request.Boot = *boot;
  request.WorkDir = workDir;
  request.MountPoint = fs::path(workDir) / "mount";
  request.Settings = settings;
  // The request is moved into the call; from here on its values are read through plan->Request.
  auto plan = disk::PlanDiskImage(host, std::move(request));
  if (!plan) return Fail(plan.error());
  // Not fatal: the image is still built, with the boot files placed before the failure.
  if (auto s = setupMinimalBootableSystem(logger, *plan); !s) {
    logger.warn("Failed to setup minimal bootable system: {}", s.error());
  }

  if (auto s = createBootableImage(host, logger, *plan); !s) {
    logger.warn("Failed to create bootable image: {}, falling back to placeholder", s.error());
    // If even the placeholder cannot be written, that error is returned and the disk error is
    // found only in the log. Failures before this point return without a placeholder.
    if (auto w = WriteFile(imagePath, placeholderText(recipe), 0644); !w) {
      return Wrap("failed to create fallback image", w.error());
    }
    return Fail(s.error());
  }
  for (const std::string& format : *formats) {
    // "<name>.img.<format>": the QEMU stage's blank images are "<stem>.<format>", and a stage
    // named like the recipe must not lose its image to this one.
    const fs::path converted = outputDir / fmt::format("{}.img.{}", recipe.Name, format);
    logger.info("Writing {} image: {}", format, converted.string());
    // A failed conversion removes its own partial file and ends the build step. The raw image and
    // the formats converted earlier stay, and no placeholder is written.
    if (auto s = disk::ConvertImage(host, imagePath, format, converted); !s) {
      std::error_code ec;
      fs::remove(converted, ec);
      return Fail(s.error());
    }
  }
  return imagePath;
}

}  // namespace vantrel
