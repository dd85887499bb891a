#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Reads a disk image file the way its users do, with the standard tools and without attaching
// or mounting it: the GPT through sfdisk, FAT partitions through mtools, ext4 through debugfs.
namespace vantrel::test {

struct GptEntry {
  std::int64_t Start = 0;  // bytes
  std::int64_t Size = 0;   // bytes
  std::string Type;
  std::string Uuid;
  std::string Name;
  std::string Attrs;
};

struct GptView {
  std::string Label;  // "gpt"
  std::string Id;     // the disk's GUID
  std::vector<GptEntry> Partitions;
};

// The partition table, or why it cannot be read.
std::optional<GptView> ReadGpt(const std::filesystem::path& image, std::string* why = nullptr);

// `size` bytes of the file from `offset`.
std::string ReadBytes(const std::filesystem::path& image, std::int64_t offset, std::size_t size);

// A file of the FAT file system at `offset`, or nothing when it is not there.
std::optional<std::string> FatFile(const std::filesystem::path& image, std::int64_t offset,
                                   const std::string& path);
// Names in a directory of the FAT file system at `offset` (long names, "." and ".." left out).
std::vector<std::string> FatNames(const std::filesystem::path& image, std::int64_t offset,
                                  const std::string& dir);

// A file of the ext4 file system at `offset`, or nothing when it is not there.
std::optional<std::string> Ext4File(const std::filesystem::path& image, std::int64_t offset,
                                    const std::string& path);

struct Ext4Inode {
  std::string Type;  // "regular", "directory", "symlink", ...
  mode_t Mode = 0;   // permission bits
  uid_t Uid = 0;
  gid_t Gid = 0;
};
std::optional<Ext4Inode> Ext4Stat(const std::filesystem::path& image, std::int64_t offset,
                                  const std::string& path);
// The target of a symbolic link.
std::optional<std::string> Ext4Link(const std::filesystem::path& image, std::int64_t offset,
                                    const std::string& path);

// What `e2fsck -fn` says about the ext4 file system at `offset`; empty when it is clean.
std::string Ext4Problems(const std::filesystem::path& image, std::int64_t offset);

}  // namespace vantrel::test
