// The final disk image made by the builder with the real tools on a small tree, read back from
// the image file itself (sfdisk, mtools, debugfs, e2fsck); no loop device or mount is used by
// the build. Also: output.size, output.formats, and a work directory on a nearly full file
// system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/builder.hpp"
#include "disk/boot.hpp"
#include "support/disk_support.hpp"
#include "support/image_view.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Also the byte offset of the first partition, hence its use as the offset in the ext4 checks.
constexpr std::int64_t kMiB = 1048576;

// Returns the reason to skip, or nothing when the real tools can be used; the first missing
// program is the one named.
std::optional<std::string> missingTool() {
  if (::geteuid() != 0) return "needs root to make a tree of root's files and a tmpfs";
  for (const char* program : {"sfdisk", "mkfs.ext4", "debugfs", "e2fsck", "mkfs.vfat", "mcopy",
                              "mmd", "mtype", "mdir", "syslinux", "qemu-img", "du"}) {
    if (!FindOnPath(program)) return std::string(program) + " is not installed";
  }
  // The boot code is a data file and not a program, so it is looked up in a list of candidate
  // paths instead of on PATH.
  if (!disk::FindMbrCode(disk::DefaultMbrCodeCandidates())) return "gptmbr.bin is not installed";
  return std::nullopt;
}

// A tmpfs of `size` mounted at `where` for the test, unmounted when it ends.
class SmallFilesystem {
 public:
  SmallFilesystem(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    // A failed mount does not throw. errno is saved at once, before another call can change it,
    // and the test decides whether to skip.
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFilesystem() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open there, so
    // the temporary directory below can be removed.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

class RealFinalImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before the tree is made, and the test body does not run.
    if (auto why = missingTool()) GTEST_SKIP() << *why;
    recipe_.Name = "e2e";
    recipe_.BaseImage = "debian:trixie";
    // build() does not execute stages, so an empty one is enough; it only shows up as "stages: 1"
    // in the placeholder.
    recipe_.Stages.resize(1);
    recipe_.Output.Formats = {"raw"};
    test::Write(rootfs() / "etc/hostname", "e2e\n");
    // A recognisable old content: the image must get a new fstab while this file stays unchanged.
    test::Write(rootfs() / "etc/fstab", "# old\n");
    fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", rootfs() / "etc/localtime");
    test::Write(rootfs() / "root/.secret", "s3cret\n");
    // Root's private directory must reach the image with its contents, although other users cannot
    // read it.
    fs::permissions(rootfs() / "root", fs::perms(0700));
  }

  // A kernel and initrd in boot/ are what make the builder choose the bootable layout; without
  // this call the image gets a single partition.
  void addKernel() {
    test::Write(rootfs() / "boot/vmlinuz-6.12.9-amd64", "MZ fake kernel");
    test::Write(rootfs() / "boot/initrd.img-6.12.9-amd64", "fake initrd");
    // A systemd-boot of the tree's own, so the test fetches nothing.
    test::Write(rootfs() / std::string(disk::kSystemdBootInTree), "MZ fake systemd-boot");
  }

  Result<std::string> build(const fs::path& workDir) {
    // Kept in the fixture, so the builder outlives this function.
    builder_ = NewBuilder(recipe_, workDir.string(), 4, host_);
    builder_->diskSettings().CacheDir = tmp_ / "cache";
    // Setup runs before the capture starts, so this early return leaves no capture open, and log_
    // covers only the image creation.
    if (auto s = builder_->setupWorkDir(); !s) return Fail(s.error());
    // Points the builder at the prepared tree in place of extracting a base image and running
    // stages.
    builder_->setRootfs(rootfs().string());
    ::testing::internal::CaptureStderr();
    auto made = builder_->createFinalImage();
    log_ = ::testing::internal::GetCapturedStderr();
    return made;
  }

  fs::path rootfs() const { return tmp_ / "rootfs"; }
  fs::path work() const { return tmp_ / "work"; }

  test::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, while the directory still exists.
  const test::DiskSweeper sweeper_{tmp_.path()};
  Recipe recipe_;
  ProcessHost host_;
  std::unique_ptr<Builder> builder_;
  std::string log_;
};

TEST_F(RealFinalImage, BootableImageFromATreeWithAKernel) {
  addKernel();
  recipe_.Output.Size = "2G";
  recipe_.Output.Formats = {"raw", "qcow2"};
  const auto path = build(work());
  ASSERT_TRUE(path) << path.error().message() << "\n" << log_;
  const fs::path image = *path;
  // The image takes its file name from the recipe name.
  EXPECT_EQ(image, work() / "output/e2e.img");
  EXPECT_TRUE(test::LoopsBelow(tmp_.path()).empty());
  EXPECT_TRUE(test::MountsBelow(tmp_.path()).empty());
  EXPECT_FALSE(fs::exists(work() / "mount"));
  EXPECT_THAT(log_, HasSubstr("Bootable disk image created successfully"));

  // output.size and output.formats.
  EXPECT_EQ(fs::file_size(image), 2u * 1024 * kMiB);
  const auto info = test::RunProgram(
      {"qemu-img", "info", "--output=json", (work() / "output/e2e.img.qcow2").string()});
  // With false, bad JSON gives a discarded value instead of an exception, and the next check then
  // prints what qemu-img wrote to standard error.
  const auto json = nlohmann::json::parse(info.Out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << info.Err;
  EXPECT_EQ(json.value("format", ""), "qcow2");
  // The qcow2 file itself may be much smaller; the disk it presents must have the full 2 * 1024
  // MiB.
  EXPECT_EQ(json.value("virtual-size", std::int64_t{0}), 2 * 1024 * kMiB);

  const auto gpt = test::ReadGpt(image);
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 2u);
  // The root partition comes first and the boot partition second; the checks below read each at
  // its own start offset.
  const auto& root = gpt->Partitions[0];
  const auto& boot = gpt->Partitions[1];
  EXPECT_EQ(root.Start, kMiB);
  EXPECT_EQ(root.Name, "primary");
  EXPECT_EQ(boot.Attrs, "LegacyBIOSBootable");
  EXPECT_EQ(boot.Type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  const auto code = ReadFile(*disk::FindMbrCode(disk::DefaultMbrCodeCandidates()));
  // Compares only as many bytes as the boot code has, because the rest of the first sector holds
  // other data.
  EXPECT_EQ(test::ReadBytes(image, 0, code->size()), *code);

  EXPECT_THAT(
      test::FatNames(image, boot.Start, "/"),
      IsSupersetOf({"vmlinuz", "initrd.img", "syslinux.cfg", "ldlinux.sys", "EFI", "loader"}));
  EXPECT_EQ(test::FatFile(image, boot.Start, "/EFI/BOOT/BOOTX64.EFI"), "MZ fake systemd-boot");
  std::string partuuid = root.Uuid;  // sfdisk shows it in upper case
  std::transform(partuuid.begin(), partuuid.end(), partuuid.begin(), ::tolower);
  // value_or turns a missing file into an empty text, so the test fails on the match rather than
  // on an empty optional.
  EXPECT_THAT(
      test::FatFile(image, boot.Start, "/loader/entries/vantrel.conf").value_or(""),
      HasSubstr("options root=PARTUUID=" + partuuid + " ro console=ttyS0,115200 console=tty0\n"));

  EXPECT_EQ(test::Ext4Problems(image, kMiB), "");
  // The file system's UUID is only known after the image is made. -p probes the image directly and
  // -O points at the partition; Trim removes the newline that blkid prints.
  const auto uuid = test::RunProgram(
      {"blkid", "-p", "-o", "value", "-s", "UUID", "-O", std::to_string(kMiB), image.string()});
  EXPECT_EQ(test::Ext4File(image, kMiB, "/etc/fstab"),
            bootfiles::FstabWithRoot("UUID=" + std::string(Trim(uuid.Out))));
  EXPECT_EQ(test::Ext4File(image, kMiB, "/etc/inittab"), std::string(bootfiles::kInittab));
  EXPECT_EQ(test::Ext4File(image, kMiB, "/root/.secret"), "s3cret\n");
  EXPECT_EQ(test::Ext4Stat(image, kMiB, "/etc/init.d/rcS")->Mode, 0755u);
  EXPECT_EQ(test::Ext4Link(image, kMiB, "/etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
  // The build's root filesystem is left as it was.
  EXPECT_EQ(test::Slurp(rootfs() / "etc/fstab"), "# old\n");
  // The boot files go into the image only, not into the tree it was filled from.
  EXPECT_FALSE(fs::exists(rootfs() / "etc/inittab"));
}

TEST_F(RealFinalImage, TreeWithoutKernelKeepsThePartsImage) {
  const auto path = build(work());
  ASSERT_TRUE(path) << path.error().message() << "\n" << log_;
  // No size is set in this recipe, so the default applies: 5 * 1024 MiB.
  EXPECT_EQ(fs::file_size(*path), 5u * 1024 * kMiB);
  const auto gpt = test::ReadGpt(*path);
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 1u);
  EXPECT_EQ(gpt->Partitions[0].Start, kMiB);
  EXPECT_EQ(test::Ext4Problems(*path, kMiB), "");
  // The fixed fstab is used here, whereas the bootable image names its root by UUID.
  EXPECT_EQ(test::Ext4File(*path, kMiB, "/etc/fstab"), std::string(bootfiles::kFstab));
  EXPECT_EQ(test::Ext4File(*path, kMiB, "/boot/cmdline.txt"), std::string(bootfiles::kCmdline));
  EXPECT_EQ(test::Ext4File(*path, kMiB, "/etc/init.d/rcS"), std::string(bootfiles::kRcS));
  EXPECT_THAT(log_, HasSubstr("Disk image created successfully, without a boot loader"));
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("Bootable disk image created successfully")));
}

// A work directory with room for the tree but not for the image's data: the build fails with
// the cause, the placeholder stands at the image path, nothing stays mounted or attached.
TEST_F(RealFinalImage, WorkDirectoryOnANearlyFullFilesystemFailsWithTheCause) {
  // 24 MiB of data cannot fit on the 16 MiB tmpfs. The tree itself lies outside it, so only the
  // image runs out of space.
  test::Write(rootfs() / "usr/share/blob", std::string(24 * kMiB, 'x'));
  const SmallFilesystem small(tmp_ / "small", "16M");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const auto path = build(tmp_ / "small" / "work");
  ASSERT_FALSE(path) << "the build said success on a full file system";
  // mkfs.ext4 copies the tree while making the file system, so the lack of space shows up there.
  // The error is returned even though a placeholder was written.
  EXPECT_THAT(path.error().message(), HasSubstr("mkfs.ext4"));
  EXPECT_THAT(log_, HasSubstr("falling back to placeholder"));
  EXPECT_EQ(test::Slurp(tmp_ / "small/work/output/e2e.img"),
            "vantrel image: e2e\nbase-image: debian:trixie\nstages: 1\n"
            "Note: Bootable image creation failed");
  // The scratch directory is removed on failure too.
  EXPECT_FALSE(fs::exists(tmp_ / "small/work/disk-work"));
  // The one mount left is the test's own tmpfs, which lasts until small is destroyed.
  EXPECT_EQ(test::MountsBelow(tmp_.path()), std::vector<std::string>{(tmp_ / "small").string()});
  EXPECT_TRUE(test::LoopsBelow(tmp_.path()).empty());
}

}  // namespace
}  // namespace vantrel
