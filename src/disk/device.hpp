#pragma once

#include <chrono>
#include <filesystem>

namespace vantrel::disk {

// Waits until `path` exists, polling, for at most `timeout`. A loop device's node can show up a
// moment after losetup has returned (udev, or none at all here); answers whether it is there.
bool WaitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace vantrel::disk
