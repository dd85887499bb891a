// The built minimal-imager on small root filesystems with the host's real disk tools, then the
// image taken apart from the file itself. Programs that would attach or mount something are
// replaced by stubs that fail and leave a mark: the tool must not need them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "disk/boot.hpp"
#include "imager/transcript.hpp"
#include "support/image_view.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;
using vantrel::test::TempDir;

constexpr std::int64_t kPartitionStart = 1048576;
constexpr const char* kKernel = "boot/vmlinuz-6.12.9-amd64";

std::optional<std::string> missingPrerequisite() {
  if (::geteuid() != 0) return "needs root to give the root filesystem files of other owners";
  for (const char* program : {"qemu-img", "sfdisk", "mkfs.ext4", "debugfs", "e2fsck", "du",
                              "mkfs.vfat", "mcopy", "mmd", "mtype", "mdir", "syslinux"}) {
    if (!FindOnPath(program)) return std::string(program) + " is not installed";
  }
  if (!disk::FindMbrCode(disk::DefaultMbrCodeCandidates())) return "gptmbr.bin is not installed";
  return std::nullopt;
}

// Whether `wanted` appears in `lines` in order, other lines (the children's) in between.
bool appearsInOrder(const std::vector<std::string>& wanted, const std::vector<std::string>& lines,
                    std::string& missing) {
  std::size_t at = 0;
  for (const auto& want : wanted) {
    while (at < lines.size() && Trim(lines[at]) != Trim(want)) ++at;
    if (at == lines.size()) {
      missing = want;
      return false;
    }
    ++at;
  }
  return true;
}

class MinimalImagerReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingPrerequisite()) GTEST_SKIP() << *missing;
    for (const char* program : {"losetup", "mount", "umount"}) {
      vantrel::test::WriteStub(dir_ / "stubs", program,
                               "echo \"$0 $*\" >> " + (dir_ / "used").string() + "; exit 1");
    }
    vantrel::test::Write(rootfs() / "etc/os-release", "ID=vantrel-test\n");
    vantrel::test::Write(rootfs() / "etc/inittab", "old inittab\n");
    ASSERT_EQ(::chmod((rootfs() / "etc/inittab").c_str(), 0600), 0);
    vantrel::test::Write(rootfs() / "home/user/notes.txt", "notes\n");
    ASSERT_EQ(::chown((rootfs() / "home/user").c_str(), 1000, 1000), 0);
    fs::create_symlink("usr/bin", rootfs() / "bin");
  }

  vantrel::test::ProgramResult run() {
    vantrel::test::ProgramOptions options;
    options.Cwd = dir_.path();
    options.Env["PATH"] = vantrel::test::PathWith(dir_ / "stubs");
    options.Env["VANTREL_CACHE_DIR"] = (dir_ / "cache").string();
    return vantrel::test::RunProgram({MINIMAL_IMAGER_BINARY, rootfs().string(), image().string()},
                                     options);
  }

  fs::path rootfs() const { return dir_ / "root fs"; }
  fs::path image() const { return dir_ / "disk image.img"; }
  std::string used() const { return vantrel::test::Slurp(dir_ / "used").value_or(""); }

  TempDir dir_;
};

TEST_F(MinimalImagerReal, MakesABootableImageFromARootFilesystemWithAKernel) {
  vantrel::test::Write(rootfs() / kKernel, "MZ fake kernel");
  vantrel::test::Write(rootfs() / std::string(disk::kSystemdBootInTree), "MZ fake systemd-boot");
  const auto ran = run();
  ASSERT_EQ(ran.ExitCode, 0) << ran.Out << ran.Err;
  EXPECT_EQ(used(), "");
  std::string absent;
  const expect::Places places{rootfs().string(), image().string(), kKernel};
  EXPECT_TRUE(appearsInOrder(expect::SuccessLines(places), expect::LinesOf(ran.Out), absent))
      << "missing line: " << absent << "\n"
      << ran.Out;

  EXPECT_EQ(fs::file_size(image()), 5368709120u);
  const auto gpt = vantrel::test::ReadGpt(image());
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 2u);
  EXPECT_EQ(gpt->Partitions[0].Start, kPartitionStart);
  EXPECT_EQ(gpt->Partitions[0].Name, "primary");
  EXPECT_EQ(gpt->Partitions[1].Attrs, "LegacyBIOSBootable");
  const std::int64_t boot = gpt->Partitions[1].Start;
  EXPECT_THAT(
      vantrel::test::FatNames(image(), boot, "/"),
      IsSupersetOf({"vmlinuz", "syslinux.cfg", "ldlinux.sys", "ldlinux.c32", "EFI", "loader"}));
  EXPECT_EQ(vantrel::test::FatFile(image(), boot, "/vmlinuz"), "MZ fake kernel");

  EXPECT_EQ(vantrel::test::Ext4Problems(image(), kPartitionStart), "");
  EXPECT_EQ(vantrel::test::Ext4File(image(), kPartitionStart, "/etc/os-release"),
            "ID=vantrel-test\n");
  EXPECT_EQ(vantrel::test::Ext4Stat(image(), kPartitionStart, "/home/user")->Uid, 1000u);
  EXPECT_EQ(vantrel::test::Ext4File(image(), kPartitionStart, "/etc/inittab"),
            std::string(bootfiles::kInittab));
  EXPECT_EQ(vantrel::test::Ext4Stat(image(), kPartitionStart, "/etc/inittab")->Mode, 0600u);
  EXPECT_THAT(vantrel::test::Ext4File(image(), kPartitionStart, "/etc/fstab").value_or(""),
              ::testing::StartsWith("# /etc/fstab for vantrel\nUUID="));
  EXPECT_EQ(vantrel::test::Ext4File(image(), kPartitionStart, "/boot/cmdline.txt"),
            std::string(bootfiles::kCmdline) + "\n");
  EXPECT_EQ(vantrel::test::Ext4Stat(image(), kPartitionStart, "/boot/syslinux.cfg"), std::nullopt);
  EXPECT_EQ(vantrel::test::Ext4Link(image(), kPartitionStart, "/bin"), "usr/bin");
  EXPECT_FALSE(fs::exists(rootfs() / "etc/fstab"));
}

TEST_F(MinimalImagerReal, RootFilesystemWithoutKernelGetsThePlainImage) {
  const auto ran = run();
  ASSERT_EQ(ran.ExitCode, 0) << ran.Out << ran.Err;
  EXPECT_EQ(used(), "");
  std::string absent;
  const expect::Places places{rootfs().string(), image().string(), ""};
  EXPECT_TRUE(appearsInOrder(expect::SuccessLines(places), expect::LinesOf(ran.Out), absent))
      << "missing line: " << absent << "\n"
      << ran.Out;
  const auto gpt = vantrel::test::ReadGpt(image());
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 1u);
  EXPECT_EQ(vantrel::test::ReadBytes(image(), 0, 440), std::string(440, '\0'));
  EXPECT_EQ(vantrel::test::Ext4Problems(image(), kPartitionStart), "");
  EXPECT_EQ(vantrel::test::Ext4File(image(), kPartitionStart, "/etc/fstab"),
            std::string(bootfiles::kFstab));
  EXPECT_EQ(vantrel::test::Ext4File(image(), kPartitionStart, "/boot/syslinux.cfg"),
            std::string(bootfiles::kSyslinuxCfg));
  EXPECT_EQ(vantrel::test::Ext4Stat(image(), kPartitionStart, "/etc/init.d/rcS")->Mode, 0755u);
}

}  // namespace
}  // namespace vantrel::imager
