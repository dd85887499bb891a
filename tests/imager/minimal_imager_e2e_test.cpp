// The built minimal-imager on a small root filesystem with the host's real disk tools, loop
// devices and sudo, then the image taken apart. The tool's mount point is one fixed path for the
// whole host, so runs of this test take turns through a lock and leave alone a mount point that
// someone else is using.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "imager/transcript.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using vantrel::test::TempDir;

constexpr const char* kMountPoint = "/tmp/vantrel-mount";
constexpr const char* kLockFile = "/tmp/vantrel-mount.lock";
constexpr std::uint64_t kPartitionStart = 1048576;

// Holds an exclusive lock on the file for as long as it lives.
class RunLock {
 public:
  explicit RunLock(const char* path)
      : fd_(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RunLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct MountEntry {
  std::string mount_point;
  std::string source;
};

std::vector<MountEntry> mounts() {
  std::vector<MountEntry> all;
  std::istringstream info(vantrel::test::slurp("/proc/self/mountinfo").value_or(""));
  for (std::string line; std::getline(info, line);) {
    const auto fields = split_fields(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    all.push_back({fields[4], *(dash + 2)});
  }
  return all;
}

bool isMountPoint(const std::string& path) {
  for (const auto& m : mounts()) {
    if (m.mount_point == path) return true;
  }
  return false;
}

ProcessHost& host() {
  static ProcessHost process_host;
  return process_host;
}

// Loop devices whose backing file is `file`.
std::vector<std::string> loopsBackedBy(const fs::path& file) {
  std::vector<std::string> devices;
  const auto listed = host().run("losetup", {"-j", file.string()}, OutputMode::CaptureStdout);
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) devices.push_back(line.substr(0, colon));
  }
  return devices;
}

// Whatever a failed run of the tool left of the image on the host: its mount on the mount point
// and its loop devices; nothing that belongs to another image is touched.
class LeftoverCleanup {
 public:
  explicit LeftoverCleanup(fs::path image) : image_(std::move(image)) {}
  ~LeftoverCleanup() {
    const auto loops = loopsBackedBy(image_);
    for (const auto& m : mounts()) {
      for (const auto& loop : loops) {
        if (m.mount_point == kMountPoint && m.source == loop + "p1") {
          host().run("umount", {kMountPoint}, OutputMode::Discard);
        }
      }
    }
    for (const auto& loop : loops) host().run("losetup", {"-d", loop}, OutputMode::Discard);
  }
  LeftoverCleanup(const LeftoverCleanup&) = delete;
  LeftoverCleanup& operator=(const LeftoverCleanup&) = delete;

 private:
  fs::path image_;
};

// A read-only view of the image's partition on a loop device of this test's own.
class PartitionView {
 public:
  PartitionView(const fs::path& image, fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const auto attached = host().run("losetup",
                                     {"--find", "--show", "--read-only", "--offset",
                                      std::to_string(kPartitionStart), image.string()},
                                     OutputMode::CaptureStdout);
    if (!attached.ok()) return;
    device_ = std::string(trim(attached.output));
    mounted_ = host()
                   .run("mount", {"-o", "ro,noload", "-t", "ext4", device_, dir_.string()},
                        OutputMode::Discard)
                   .ok();
  }
  ~PartitionView() {
    if (mounted_) host().run("umount", {dir_.string()}, OutputMode::Discard);
    if (!device_.empty()) host().run("losetup", {"-d", device_}, OutputMode::Discard);
  }
  PartitionView(const PartitionView&) = delete;
  PartitionView& operator=(const PartitionView&) = delete;
  bool mounted() const { return mounted_; }
  fs::path operator/(const std::string& inside) const { return dir_ / inside; }

 private:
  fs::path dir_;
  std::string device_;
  bool mounted_ = false;
};

std::optional<std::string> missingPrerequisite(const TempDir& dir) {
  if (::geteuid() != 0) return "needs root to give the root filesystem files of other owners";
  for (const char* program : {"sudo", "qemu-img", "losetup", "parted", "mkfs.ext4", "mount",
                              "umount", "cp", "chown", "chmod", "tee", "extlinux", "syslinux"}) {
    if (!find_on_path(program)) return std::string(program) + " is not installed";
  }
  if (!host().run("sudo", {"-n", "true"}, OutputMode::Discard).ok()) {
    return "sudo cannot run without a password";
  }
  if (!fs::exists("/dev/loop-control")) return "no /dev/loop-control on this machine";
  const fs::path probe = dir / "probe.img";
  vantrel::test::write(probe, std::string(1 << 20, '\0'));
  const auto attached =
      host().run("losetup", {"--find", "--show", probe.string()}, OutputMode::CaptureCombined);
  if (!attached.ok()) {
    return "no usable loop device: losetup: " + std::string(trim(attached.output));
  }
  host().run("losetup", {"-d", std::string(trim(attached.output))}, OutputMode::Discard);
  return std::nullopt;
}

// Why the fixed mount point cannot be used for this test right now, if it cannot.
std::optional<std::string> mountPointInUse() {
  if (isMountPoint(kMountPoint)) {
    return std::string(kMountPoint) + " is a mount point already and not this test's to unmount";
  }
  struct stat st {};
  if (::lstat(kMountPoint, &st) == 0 &&
      (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::getuid()))) {
    return std::string(kMountPoint) + " exists as something the tool refuses to mount on";
  }
  return std::nullopt;
}

std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  }
  return value;
}

std::string readAt(const fs::path& file, std::uint64_t offset, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct GptPartition {
  std::uint64_t first_byte;
  std::string name;
};

// The used entries of the disk's GPT (512-byte sectors), or nothing when there is no GPT.
std::optional<std::vector<GptPartition>> gptPartitions(const fs::path& image) {
  const std::string header = readAt(image, 512, 92);
  if (header.size() < 92 || header.compare(0, 8, "EFI PART") != 0) return std::nullopt;
  const auto entries_at = little(header, 72, 8) * 512;
  const auto count = little(header, 80, 4);
  const auto size = little(header, 84, 4);
  const std::string entries = readAt(image, entries_at, count * size);
  std::vector<GptPartition> used;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string entry = entries.substr(i * size, size);
    if (entry.substr(0, 16) == std::string(16, '\0')) continue;
    std::string name;
    for (std::size_t at = 56; at + 1 < 128 && (entry[at] != 0 || entry[at + 1] != 0); at += 2) {
      name.push_back(entry[at]);
    }
    used.push_back({little(entry, 32, 8) * 512, name});
  }
  return used;
}

// Whether `wanted` appears in `lines` in order, other lines (the children's) in between; both
// sides without surrounding white space, as the tools redraw their progress with \r.
bool appearsInOrder(const std::vector<std::string>& wanted, const std::vector<std::string>& lines,
                    std::string& missing) {
  std::size_t at = 0;
  for (const auto& want : wanted) {
    while (at < lines.size() && trim(lines[at]) != trim(want)) ++at;
    if (at == lines.size()) {
      missing = want;
      return false;
    }
    ++at;
  }
  return true;
}

struct FileFacts {
  std::uint32_t uid;
  std::uint32_t gid;
  mode_t mode;
};

std::optional<FileFacts> facts(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{st.st_uid, st.st_gid, st.st_mode};
}

void make(const fs::path& path, const std::string& content, mode_t mode, uid_t uid = 0) {
  vantrel::test::write(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

TEST(MinimalImagerReal, MakesABootableImageFromARootFilesystem) {
  TempDir dir;
  if (auto missing = missingPrerequisite(dir)) GTEST_SKIP() << *missing;
  const RunLock lock(kLockFile);
  ASSERT_TRUE(lock.held()) << "cannot lock " << kLockFile;
  if (auto in_use = mountPointInUse()) GTEST_SKIP() << *in_use;

  // A small root filesystem: other owners, unusual modes, hidden entries, links of both kinds,
  // and an fstab that is an absolute link to a file that also exists on the host.
  const fs::path rootfs = dir / "root fs";
  const fs::path host_fstab = dir / "host/fstab";
  vantrel::test::write(host_fstab, "HOST FSTAB\n");
  make(rootfs / "etc/os-release", "ID=vantrel-test\n", 0644);
  make(rootfs / "etc/inittab", "old inittab\n", 0600);
  fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", rootfs / "etc/localtime");
  fs::create_symlink(host_fstab, rootfs / "etc/fstab");
  fs::create_directories(rootfs / host_fstab.parent_path().relative_path());
  make(rootfs / "home/user/notes.txt", "notes\n", 0640, 1000);
  ASSERT_EQ(::chmod((rootfs / "home/user").c_str(), 0700), 0);
  ASSERT_EQ(::chown((rootfs / "home/user").c_str(), 1000, 1000), 0);
  make(rootfs / "usr/bin/tool", "#!/bin/sh\n", 0751);
  fs::create_symlink("usr/bin", rootfs / "bin");
  make(rootfs / ".hidden", "dot\n", 0644);

  const fs::path image = dir / "disk image.img";
  const LeftoverCleanup leftovers(image);
  vantrel::test::ProgramOptions options;
  options.cwd = dir.path();
  const auto ran =
      vantrel::test::run_program({MINIMAL_IMAGER_BINARY, rootfs.string(), image.string()}, options);
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;

  // Every line of the tool in order, the children's output in between. This host may refuse
  // extlinux's boot-sector write to a mounted device, and syslinux wants a FAT volume: for
  // those two only their success or their warning is required.
  const auto lines = expect::lines_of(ran.out);
  const auto loop_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Loop device: ", 0) == 0;
  });
  ASSERT_NE(loop_line, lines.end()) << ran.out;
  const expect::Places places{rootfs.string(), image.string(), kMountPoint,
                              loop_line->substr(std::string("Loop device: ").size())};
  auto wanted = expect::success_lines(places);
  for (const char* loader : {"extlinux", "syslinux"}) {
    const std::string success = std::string(loader) + " installed successfully";
    if (std::find(lines.begin(), lines.end(), success) == lines.end()) {
      // The warning ends with the loader's own words, which depend on the host.
      const std::string warning =
          "Warning: " + std::string(loader) + " installation failed: exit status 1";
      const auto shown = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l == warning || l.rfind(warning + ": ", 0) == 0;
      });
      std::replace(wanted.begin(), wanted.end(), success, shown != lines.end() ? *shown : warning);
      std::cout << "note: " << loader << " reported a failure on this host\n";
    }
  }
  std::string absent;
  EXPECT_TRUE(appearsInOrder(wanted, lines, absent)) << "missing line: " << absent << "\n"
                                                     << ran.out;

  // Nothing of the run is left attached or mounted.
  EXPECT_TRUE(loopsBackedBy(image).empty());
  EXPECT_FALSE(isMountPoint(kMountPoint));

  EXPECT_EQ(fs::file_size(image), 5368709120u);
  const auto partitions = gptPartitions(image);
  ASSERT_TRUE(partitions.has_value()) << "no GPT header";
  ASSERT_EQ(partitions->size(), 1u);
  EXPECT_EQ(partitions->front().first_byte, kPartitionStart);
  EXPECT_EQ(partitions->front().name, "primary");
  EXPECT_EQ(little(readAt(image, kPartitionStart + 1024 + 0x38, 2), 0, 2), 0xEF53u)
      << "no ext4 superblock at the partition's start";

  const PartitionView view(image, dir / "view");
  ASSERT_TRUE(view.mounted());
  // The copy, handed to root, with modes, links and hidden entries kept.
  const std::vector<std::pair<std::string, mode_t>> copied = {
      {"etc/os-release", 0100644},
      {"home/user/notes.txt", 0100640},
      {"home/user", 040700},
      {"usr/bin/tool", 0100751},
      {".hidden", 0100644},
      {"etc/localtime", 0120777},
      {"bin", 0120777},
      {"etc/fstab", 0120777},
  };
  for (const auto& [path, mode] : copied) {
    SCOPED_TRACE(path);
    const auto f = facts(view / path);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->uid, 0u);
    EXPECT_EQ(f->gid, 0u);
    EXPECT_EQ(f->mode, mode);
  }
  EXPECT_EQ(vantrel::test::slurp(view / "home/user/notes.txt"), "notes\n");
  EXPECT_EQ(fs::read_symlink(view / "etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
  EXPECT_EQ(fs::read_symlink(view / "bin"), "usr/bin");

  // The boot files, byte for byte; the linked fstab is written where the link points inside the
  // image, and the host's file of that name is untouched.
  EXPECT_EQ(read_file(host_fstab).value_or(""), "HOST FSTAB\n");
  EXPECT_EQ(read_file(view / host_fstab.relative_path().string()).value_or(""), bootfiles::kFstab);
  EXPECT_EQ(read_file(view / "etc/inittab").value_or(""), bootfiles::kInittab);
  EXPECT_EQ(facts(view / "etc/inittab")->mode, 0100600u);
  EXPECT_EQ(read_file(view / "etc/init.d/rcS").value_or(""), bootfiles::kRcS);
  EXPECT_EQ(facts(view / "etc/init.d/rcS")->mode & 0111, 0111u);
  const auto cmdline = read_file(view / "boot/cmdline.txt").value_or("");
  EXPECT_EQ(cmdline, std::string(bootfiles::kCmdline) + "\n");
  EXPECT_EQ(cmdline.size(), 45u);
  EXPECT_EQ(read_file(view / "boot/syslinux.cfg").value_or(""), bootfiles::kSyslinuxCfg);
  // extlinux's own files.
  EXPECT_TRUE(fs::is_regular_file(view / "boot/ldlinux.sys"));
  EXPECT_TRUE(fs::is_regular_file(view / "boot/ldlinux.c32"));
}

}  // namespace
}  // namespace vantrel::imager
