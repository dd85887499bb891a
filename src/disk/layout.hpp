#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/size.hpp"

// Where the partitions of a disk image lie, and the table that says so.
namespace vantrel::disk {

inline constexpr std::int64_t kSector = 512;
inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kGiB = 1024 * kMiB;
// Partition 1 holds the root file system at 1 MiB on every image, bootable or not, so that
// whatever reads these images finds it where it always was.
inline constexpr std::int64_t kRootStart = kMiB;
// Room for a kernel and its initrd with space to spare; larger trees get a larger partition.
inline constexpr std::int64_t kMinBootPartitionSize = 256 * kMiB;
// Below this the root partition cannot hold an ext4 file system worth having.
inline constexpr std::int64_t kMinRootSize = 8 * kMiB;

inline constexpr std::string_view kLinuxFilesystemType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr std::string_view kEfiSystemType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// Gives a fresh UUID each call; tests replace the random one with a predictable sequence.
using UuidSource = std::function<std::string()>;

// A random (version 4) UUID in its usual lower-case text form.
std::string RandomUuid();

struct Partition {
  int Number = 0;
  std::int64_t Start = 0;  // bytes from the start of the disk
  std::int64_t Size = 0;   // bytes
  std::string_view Type;   // GPT type GUID
  std::string Name;        // GPT partition name
  std::string Uuid;        // GPT partition GUID (PARTUUID)
  bool LegacyBootable = false;
};

struct Layout {
  std::int64_t DiskSize = 0;
  std::string DiskUuid;
  Partition Root;
  // The EFI system partition, at the end of the disk behind the root partition; it holds the
  // kernel and both boot loaders.
  std::optional<Partition> Boot;
};

// The layout of a disk of `diskSize` bytes: the root partition from 1 MiB, and when
// `bootPartitionSize` is not zero a boot partition of that size at the end (before the backup
// GPT), marked legacy-BIOS-bootable when `legacyBootable`. Fails when the disk is too small.
Result<Layout> PlanLayout(std::int64_t diskSize, std::int64_t bootPartitionSize,
                          bool legacyBootable, const UuidSource& uuids);

// The sfdisk script that writes `layout` as a GPT.
std::string SfdiskScript(const Layout& layout);

// Bytes the ext4 file system of a partition of `partitionSize` bytes leaves for files, after
// its inode tables, journal and other metadata as mke2fs lays them out by default (rounded down
// a little).
std::int64_t Ext4Capacity(std::int64_t partitionSize);

using vantrel::FormatSize;

inline std::int64_t AlignDown(std::int64_t value, std::int64_t unit) { return value / unit * unit; }
inline std::int64_t AlignUp(std::int64_t value, std::int64_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace vantrel::disk
