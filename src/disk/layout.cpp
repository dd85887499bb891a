/*
 * Works out where the partitions lie on a GPT disk and how much the root file system can hold.
 * PlanLayout places the root partition first and the boot partition behind it, drawing UUIDs from
 * the source it is given, for which RandomUuid can serve. SfdiskScript turns that Layout into
 * sfdisk's input, in sectors. Ext4Capacity estimates separately, from the partition size alone,
 * the bytes left for files.
 */
#include "disk/layout.hpp"

#include <fmt/format.h>

#include <array>
#include <random>

namespace vantrel::disk {
namespace {

// The backup GPT: 32 sectors of partition entries and the header, at the very end of the disk.
constexpr std::int64_t kBackupGpt = 33 * kSector;

// mke2fs's default journal size for a file system of `blocks` 4 KiB blocks.
std::int64_t journalBlocks(std::int64_t blocks) {
  if (blocks < 2048) return 0;
  if (blocks < 32768) return 1024;
  if (blocks < std::int64_t{256} * 1024) return 4096;
  // 1 GiB is 262144 blocks, which is no longer below 256 * 1024, so its journal gets 8192 blocks,
  // 32 MiB.
  if (blocks < std::int64_t{512} * 1024) return 8192;
  if (blocks < std::int64_t{4096} * 1024) return 16384;
  if (blocks < std::int64_t{8192} * 1024) return 32768;
  if (blocks < std::int64_t{16384} * 1024) return 65536;
  if (blocks < std::int64_t{32768} * 1024) return 131072;
  return 262144;
}

}  // namespace

std::string RandomUuid() {
  std::random_device random;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const unsigned int word = random();
    // One random word fills four bytes, lowest byte first.
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

Result<Layout> PlanLayout(std::int64_t diskSize, std::int64_t bootPartitionSize,
                          bool legacyBootable, const UuidSource& uuids) {
  // The backup GPT takes the last 33 sectors, and rounding down gives up the rest of that MiB: a
  // 114 MiB disk leaves 113 MiB.
  const std::int64_t end = AlignDown(diskSize - kBackupGpt, kMiB);
  const std::int64_t rootEnd = end - bootPartitionSize;
  if (rootEnd - kRootStart < kMinRootSize) {
    return Fail("a disk of {} cannot hold the partitions: it needs at least {}",
                FormatSize(diskSize),
                FormatSize(kRootStart + kMinRootSize + bootPartitionSize + kMiB));
  }
  Layout layout;
  layout.DiskSize = diskSize;
  layout.DiskUuid = uuids();
  layout.Root = Partition{
      1, kRootStart, rootEnd - kRootStart, kLinuxFilesystemType, "primary", uuids(), false};
  if (bootPartitionSize > 0) {
    layout.Boot =
        Partition{2, rootEnd, bootPartitionSize, kEfiSystemType, "ESP", uuids(), legacyBootable};
  }
  return layout;
}

std::string SfdiskScript(const Layout& layout) {
  std::string script = fmt::format("label: gpt\nlabel-id: {}\nunit: sectors\n", layout.DiskUuid);
  const auto add = [&script](const Partition& p) {
    script += fmt::format("start={}, size={}, type={}, uuid={}, name=\"{}\"", p.Start / kSector,
                          p.Size / kSector, p.Type, p.Uuid, p.Name);
    if (p.LegacyBootable) script += ", attrs=\"LegacyBIOSBootable\"";
    script += '\n';
  };
  add(layout.Root);
  if (layout.Boot) add(*layout.Boot);
  return script;
}

std::int64_t Ext4Capacity(std::int64_t partitionSize) {
  // mke2fs gives small file systems one inode per 4 KiB, larger ones one per 16 KiB; 256 bytes
  // each. Bitmaps, group descriptors and their reserve take well under 1/256.
  const std::int64_t bytesPerInode = partitionSize < 512 * kMiB ? 4096 : 16384;
  const std::int64_t inodeTables = partitionSize / bytesPerInode * 256;
  const std::int64_t journal = journalBlocks(partitionSize / 4096) * 4096;
  // For 112 MiB this takes off 7 MiB of inode tables, 0.4375 MiB for bitmaps and descriptors and a
  // 4 MiB journal, leaving 100.5625 MiB.
  const std::int64_t capacity = partitionSize - inodeTables - partitionSize / 256 - journal;
  return capacity > 0 ? capacity : 0;
}

}  // namespace vantrel::disk
