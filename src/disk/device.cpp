/*
 * Polls with stat until a path appears or a steady-clock deadline passes.
 */
#include "disk/device.hpp"

#include <sys/stat.h>

#include <thread>

namespace vantrel::disk {

bool WaitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPollInterval = std::chrono::milliseconds(20);
  const auto deadline = Clock::now() + timeout;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    // Tested after the stat, so a zero timeout still looks for the path once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace vantrel::disk
