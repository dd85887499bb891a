#include "support/disk_support.hpp"

#include <algorithm>
#include <sstream>

#include "base/text.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

bool below(const std::string& path, const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// A loop device attached to `file`, or why there is none.
ProgramResult attach(const fs::path& file, std::vector<std::string> options) {
  std::vector<std::string> argv = {"losetup", "--find", "--show"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  ProgramResult r = run_program(argv);
  r.out = std::string(trim(r.out));
  return r;
}

}  // namespace

std::optional<std::string> loop_devices_unusable(const fs::path& scratch) {
  if (!fs::exists("/dev/loop-control")) return "no /dev/loop-control on this machine";
  const fs::path probe = scratch / "loop-probe.img";
  write(probe, std::string(1 << 20, '\0'));
  const ProgramResult attached = attach(probe, {});
  fs::remove(probe);
  if (attached.exit_code != 0) return "no usable loop device: " + attached.err;
  (void)run_program({"losetup", "-d", attached.out});
  return std::nullopt;
}

std::vector<std::string> loops_below(const fs::path& dir) {
  const ProgramResult listed =
      run_program({"losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"});
  std::vector<std::string> devices;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split_fields(line);
    if (fields.size() >= 2 && below(fields[1], dir)) devices.push_back(fields[0]);
  }
  return devices;
}

std::vector<std::string> mounts_below(const fs::path& dir) {
  std::vector<std::string> points;
  std::istringstream lines(slurp("/proc/self/mountinfo").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    const std::string point = unescape_mount_field(fields[4]);
    if (below(point, dir)) points.push_back(point);
  }
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

DiskSweeper::~DiskSweeper() {
  for (const auto& point : mounts_below(dir_)) (void)run_program({"umount", point});
  for (const auto& device : loops_below(dir_)) (void)run_program({"losetup", "-d", device});
}

PartitionView::PartitionView(const fs::path& image, std::int64_t offset, fs::path where)
    : where_(std::move(where)) {
  fs::create_directories(where_);
  const ProgramResult attached = attach(image, {"--read-only", "--offset", std::to_string(offset)});
  if (attached.exit_code != 0) {
    error_ = "losetup: " + attached.err;
    return;
  }
  device_ = attached.out;
  const ProgramResult r =
      run_program({"mount", "-t", "ext4", "-o", "ro,noload", device_, where_.string()});
  mounted_ = r.exit_code == 0;
  if (!mounted_) error_ = "mount: " + r.err;
}

PartitionView::~PartitionView() {
  if (mounted_) (void)run_program({"umount", where_.string()});
  if (!device_.empty()) (void)run_program({"losetup", "-d", device_});
}

}  // namespace vantrel::test
