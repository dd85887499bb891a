#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/host.hpp"

namespace vantrel::imager {

// Where the partition is mounted: one fixed place for every run on the host.
inline constexpr const char* kMountPoint = "/tmp/vantrel-mount";

// What the tool takes as given about its host. The defaults are the real ones; tests move the
// mount point into a directory of their own and skip the wait for device nodes.
struct ImagerSettings {
  std::filesystem::path mount_point = kMountPoint;
  // How long to wait for the partition's device node to appear after partitioning.
  std::chrono::milliseconds partition_wait{5000};
};

// Runs minimal-imager with its arguments (program name excluded), printing every line to `out`
// and starting every child through `host`; gives the exit status.
int RunImager(const std::vector<std::string>& args, Host& host, std::FILE* out,
              const ImagerSettings& settings = {});

}  // namespace vantrel::imager
