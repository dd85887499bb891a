/*
 * Wraps losetup, mount and umount for tests that need real loop devices, and finds again what is
 * left over by asking the system rather than by keeping a list. LoopsBelow reads losetup's listing
 * and MountsBelow reads the kernel's mount table; both keep only paths under the given directory.
 * DiskSweeper combines the two on destruction, while PartitionView remembers its own device and
 * mount and undoes just those.
 */
#include "support/disk_support.hpp"

#include <algorithm>
#include <sstream>

#include "base/text.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

// The added slash makes this a match on whole path components: for /tmp/a, /tmp/a/x is below but
// /tmp/ab and /tmp/a itself are not.
bool below(const std::string& path, const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// A loop device attached to `file`, or why there is none.
ProgramResult attach(const fs::path& file, std::vector<std::string> options) {
  std::vector<std::string> argv = {"losetup", "--find", "--show"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  ProgramResult r = RunProgram(argv);
  // losetup ends the device path with a newline, which would spoil the path when callers pass it
  // on as an argument.
  r.Out = std::string(Trim(r.Out));
  return r;
}

}  // namespace

std::optional<std::string> LoopDevicesUnusable(const fs::path& scratch) {
  if (!fs::exists("/dev/loop-control")) return "no /dev/loop-control on this machine";
  const fs::path probe = scratch / "loop-probe.img";
  Write(probe, std::string(1 << 20, '\0'));
  const ProgramResult attached = attach(probe, {});
  // Removed before the result is checked, so no path leaves the probe behind; an attached device
  // keeps the unlinked file open.
  fs::remove(probe);
  if (attached.ExitCode != 0) return "no usable loop device: " + attached.Err;
  (void)RunProgram({"losetup", "-d", attached.Out});
  return std::nullopt;
}

std::vector<std::string> LoopsBelow(const fs::path& dir) {
  const ProgramResult listed =
      RunProgram({"losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"});
  std::vector<std::string> devices;
  std::istringstream lines(listed.Out);
  for (std::string line; std::getline(lines, line);) {
    const auto fields = SplitFields(line);
    if (fields.size() >= 2 && below(fields[1], dir)) devices.push_back(fields[0]);
  }
  return devices;
}

std::vector<std::string> MountsBelow(const fs::path& dir) {
  std::vector<std::string> points;
  std::istringstream lines(Slurp("/proc/self/mountinfo").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = SplitFields(line);
    if (fields.size() < 5) continue;
    // The kernel writes blanks in a mount point as octal escapes, so the field is decoded before
    // it is compared.
    const std::string point = UnescapeMountField(fields[4]);
    if (below(point, dir)) points.push_back(point);
  }
  // A nested mount point is longer than the one that holds it, so sorting by length puts children
  // first.
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

DiskSweeper::~DiskSweeper() {
  // Mounts go first, because a mounted filesystem keeps its loop device in use.
  for (const auto& point : MountsBelow(dir_)) (void)RunProgram({"umount", point});
  for (const auto& device : LoopsBelow(dir_)) (void)RunProgram({"losetup", "-d", device});
}

PartitionView::PartitionView(const fs::path& image, std::int64_t offset, fs::path where)
    : where_(std::move(where)) {
  fs::create_directories(where_);
  const ProgramResult attached = attach(image, {"--read-only", "--offset", std::to_string(offset)});
  if (attached.ExitCode != 0) {
    error_ = "losetup: " + attached.Err;
    return;
  }
  // Kept even if the mount below fails, so that the destructor still detaches the device.
  device_ = attached.Out;
  // noload skips the journal, whose replay would have to write to a read-only device.
  const ProgramResult r =
      RunProgram({"mount", "-t", "ext4", "-o", "ro,noload", device_, where_.string()});
  mounted_ = r.ExitCode == 0;
  if (!mounted_) error_ = "mount: " + r.Err;
}

PartitionView::~PartitionView() {
  if (mounted_) (void)RunProgram({"umount", where_.string()});
  if (!device_.empty()) (void)RunProgram({"losetup", "-d", device_});
}

}  // namespace vantrel::test
