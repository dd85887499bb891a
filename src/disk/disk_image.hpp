#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "disk/boot.hpp"
#include "disk/layout.hpp"
#include "disk/placement.hpp"

// A raw disk image made from a root file system tree, on the image file itself: no loop device
// and no mount, unless the host's mke2fs is too old to fill a file system from a directory.
//
// Partition 1 is the ext4 root file system at 1 MiB, made with `mkfs.ext4 -d` from the tree,
// plus the files a program adds (placed with debugfs). When the image is to boot, partition 2
// at the end of the disk is a FAT32 EFI system partition that holds the kernel and initrd,
// syslinux for BIOS (with syslinux's GPT boot code in the MBR and the partition's legacy
// BIOS bootable attribute) and systemd-boot for UEFI. The root file system is checked with
// e2fsck before the image counts as made.
namespace vantrel::disk {

// What the disk library takes as given about its host. The defaults are the real ones; tests
// make the UUIDs predictable and bring their own boot code and cache.
struct DiskSettings {
  std::filesystem::path CacheDir = DefaultCacheDir();
  std::vector<std::filesystem::path> MbrCandidates = DefaultMbrCodeCandidates();
  UuidSource Uuids = RandomUuid;
  // How long to wait for a loop device's node to appear (old mke2fs only).
  std::chrono::milliseconds DeviceWait{5000};
};

struct DiskRequest {
  std::filesystem::path Rootfs;
  std::filesystem::path Image;  // the raw image file, made by the caller at the planned size
  std::int64_t Size = 5 * kGiB;
  BootChoice Boot = BootChoice::Auto;
  // The assembly's own files (staged contents, debugfs commands) go into a directory of
  // this one, removed when it is done.
  std::filesystem::path WorkDir;
  // Only used when the tree has to be copied through a mount (old mke2fs).
  std::filesystem::path MountPoint;
  DiskSettings Settings;
};

// How the root file system gets the tree.
enum class Filling {
  FromTree,      // mkfs.ext4 -d, then debugfs for the added files
  ThroughMount,  // loop device, mkfs.ext4, mount, cp -a, the added files, unmount, detach
};

struct DiskPlan {
  DiskRequest Request;
  std::int64_t Size = 0;  // the image's size in bytes: the request's, in whole MiB
  Firmware BootFirmware = Firmware::None;
  std::optional<KernelFiles> Kernel;
  Layout Partitions;
  std::string FilesystemUuid;  // of the root file system
  std::int64_t TreeBytes = 0;  // what the tree takes on disk
  Filling RootFilling = Filling::FromTree;
  EfiProgram Efi;                 // for UEFI
  std::filesystem::path MbrCode;  // for BIOS
  std::string KernelOptions;
  // What the program adds to the tree; resolved by the program (PlacementPlanner) after
  // planning, since some of it (the fstab of a bootable image) depends on the plan.
  std::vector<Placement> Files;

  bool bootable() const { return BootFirmware != Firmware::None; }
};

// Everything decided before any byte of the image is written: the kernel and the firmware, the
// size the tree needs against the size asked for, the layout and UUIDs, how the file system
// is filled, and the boot-loader files (systemd-boot may be fetched into the cache here). Fails
// with the reason when the image cannot be made as asked.
Result<DiskPlan> PlanDiskImage(Host& host, DiskRequest request);

// The steps of AssembleDiskImage, announced before each one runs.
enum class DiskStep {
  PartitionTable,
  RootFilesystem,
  BootFiles,
  FilesystemCheck,
  BootPartition,
  BiosLoader,
  UefiLoader,
};

class DiskObserver {
 public:
  virtual ~DiskObserver() = default;
  virtual void starting(DiskStep step) = 0;
  virtual void finished(DiskStep /*step*/) {}
};

// Writes the planned image into the existing raw file `plan.request.image` of `plan.size`
// bytes. Every step is checked; the first failure ends the assembly with its cause, after
// whatever it attached or mounted has been released.
Status AssembleDiskImage(Host& host, const DiskPlan& plan, DiskObserver& observer);

// The image formats besides raw that can be written next to the raw image.
inline constexpr std::string_view kConvertibleFormats[] = {"qcow2", "vmdk", "vdi"};
// Refuses a format that is none of raw, qcow2, vmdk and vdi.
Status CheckFormat(std::string_view format);
// `qemu-img convert` of the raw image into `format` at `output`.
Status ConvertImage(Host& host, const std::filesystem::path& raw, std::string_view format,
                    const std::filesystem::path& output);

}  // namespace vantrel::disk
