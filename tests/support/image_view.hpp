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
  std::int64_t start = 0;  // bytes
  std::int64_t size = 0;   // bytes
  std::string type;
  std::string uuid;
  std::string name;
  std::string attrs;
};

struct GptView {
  std::string label;  // "gpt"
  std::string id;     // the disk's GUID
  std::vector<GptEntry> partitions;
};

// The partition table, or why it cannot be read.
std::optional<GptView> read_gpt(const std::filesystem::path& image, std::string* why = nullptr);

// `size` bytes of the file from `offset`.
std::string read_bytes(const std::filesystem::path& image, std::int64_t offset, std::size_t size);

// A file of the FAT file system at `offset`, or nothing when it is not there.
std::optional<std::string> fat_file(const std::filesystem::path& image, std::int64_t offset,
                                    const std::string& path);
// Names in a directory of the FAT file system at `offset` (long names, "." and ".." left out).
std::vector<std::string> fat_names(const std::filesystem::path& image, std::int64_t offset,
                                   const std::string& dir);

// A file of the ext4 file system at `offset`, or nothing when it is not there.
std::optional<std::string> ext4_file(const std::filesystem::path& image, std::int64_t offset,
                                     const std::string& path);

struct Ext4Inode {
  std::string type;  // "regular", "directory", "symlink", ...
  mode_t mode = 0;   // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Ext4Inode> ext4_stat(const std::filesystem::path& image, std::int64_t offset,
                                   const std::string& path);
// The target of a symbolic link.
std::optional<std::string> ext4_link(const std::filesystem::path& image, std::int64_t offset,
                                     const std::string& path);

// What `e2fsck -fn` says about the ext4 file system at `offset`; empty when it is clean.
std::string ext4_problems(const std::filesystem::path& image, std::int64_t offset);

}  // namespace vantrel::test
