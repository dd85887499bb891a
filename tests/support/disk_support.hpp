#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Loop devices and mounts of the real-component tests. Other programs on this machine use loop
// devices too, so these helpers only ever touch what belongs to a test's own directory.
namespace vantrel::test {

// Why loop devices cannot be attached here, or nothing when they can. A probe file is made in
// `scratch`.
std::optional<std::string> LoopDevicesUnusable(const std::filesystem::path& scratch);

// Loop devices whose backing file lies below `dir`.
std::vector<std::string> LoopsBelow(const std::filesystem::path& dir);

// Mount points below `dir`, the deepest first.
std::vector<std::string> MountsBelow(const std::filesystem::path& dir);

// When it goes away, unmounts and detaches whatever the programs under test left mounted or
// attached below `dir`, so that a run that stops half way leaves the host as it was.
class DiskSweeper {
 public:
  explicit DiskSweeper(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DiskSweeper();
  DiskSweeper(const DiskSweeper&) = delete;
  DiskSweeper& operator=(const DiskSweeper&) = delete;

 private:
  std::filesystem::path dir_;
};

// A read-only view of the ext4 partition that starts `offset` bytes into `image`, mounted at
// `where` through a loop device of the test's own; unmounted and detached when it goes away.
class PartitionView {
 public:
  PartitionView(const std::filesystem::path& image, std::int64_t offset,
                std::filesystem::path where);
  ~PartitionView();
  PartitionView(const PartitionView&) = delete;
  PartitionView& operator=(const PartitionView&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& error() const { return error_; }
  std::filesystem::path operator/(const std::string& inside) const { return where_ / inside; }

 private:
  std::filesystem::path where_;
  std::string device_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vantrel::test
