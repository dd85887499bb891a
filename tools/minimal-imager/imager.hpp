#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "disk/disk_image.hpp"

namespace vantrel::imager {

// Where the partition is mounted when the host's mke2fs is too old to fill it from a
// directory: one fixed place for every run on the host.
inline constexpr const char* kMountPoint = "/tmp/vantrel-mount";

// What the tool takes as given about its host. The defaults are the real ones; tests move the
// places into directories of their own and make the UUIDs predictable.
struct ImagerSettings {
  std::filesystem::path MountPoint = kMountPoint;
  // Where the run keeps its own files while it works; empty: a fresh directory below /tmp.
  std::filesystem::path WorkDir;
  disk::DiskSettings Disk;
};

// Runs minimal-imager with its arguments (program name excluded), printing every line to `out`
// and starting every child through `host`; gives the exit status.
int RunImager(const std::vector<std::string>& args, Host& host, std::FILE* out,
              const ImagerSettings& settings = {});

}  // namespace vantrel::imager
