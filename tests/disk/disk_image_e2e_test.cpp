// The disk library with the real tools on image files of the test's own: the layout read back
// from the file with sfdisk, mtools and debugfs, e2fsck clean, and neither a loop device nor a
// mount used on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/files.hpp"
#include "base/host.hpp"
#include "disk/disk_image.hpp"
#include "support/image_view.hpp"
#include "support/test_support.hpp"

namespace vantrel::disk {
namespace {
namespace fs = std::filesystem;
using ::testing::IsSupersetOf;

// The generator is seeded with a fixed number, and the standard fixes the output of mt19937, so a
// given size and seed yield the same bytes on each run. Distinct seeds give each large file its
// own content, so a kernel and an initrd that changed places would show up in a comparison.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Sets owner first and mode second, because a chown may clear the setuid and setgid bits of a
// file. The function returns void since the ASSERT macros need that; a failure here leaves this
// function but not the caller, which goes on with the test marked as failed.
void own(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
  // chmod follows symbolic links, unlike lchown, so for a link it would change the target, or fail
  // when the link dangles.
  if (!fs::is_symlink(p)) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
}

// Returns the first reason why these tests cannot run here, or nullopt when they can. Root is
// asked for first, as no list of installed programs helps without the right to give files away.
std::optional<std::string> missingTool() {
  if (::geteuid() != 0) return "needs root to give the tree files of other owners";
  for (const char* program : {"sfdisk", "mkfs.ext4", "debugfs", "e2fsck", "mkfs.vfat", "mcopy",
                              "mmd", "mtype", "mdir", "syslinux", "du"}) {
    if (!FindOnPath(program)) return std::string(program) + " is not installed";
  }
  // The boot code is a data file and not a program, so the search on PATH above cannot find it and
  // it needs a lookup of its own.
  if (!FindMbrCode(DefaultMbrCodeCandidates())) return "syslinux's gptmbr.bin is not installed";
  return std::nullopt;
}

// Every program that would attach or mount something fails loudly and leaves a mark: the
// assembly must never need them.
class NoLoopsOrMounts {
 public:
  // The stubs shadow the real programs only while this object lives, since path_ holds the changed
  // PATH. It has to exist before the assembly starts. Each stub appends its own name and arguments
  // to the file "used" and exits with 1, so a call leaves a trace even if the caller ignores the
  // failure.
  explicit NoLoopsOrMounts(const fs::path& dir) : dir_(dir), path_("PATH", test::PathWith(dir)) {
    for (const char* program : {"losetup", "mount", "umount", "kpartx", "partx"}) {
      test::WriteStub(dir, program, "echo \"$0 $*\" >> " + (dir / "used").string() + "; exit 1");
    }
  }
  // The file comes into being with the first stub call, so a missing file reads as the empty
  // string and means that none of the programs ran.
  std::string used() const { return test::Slurp(dir_ / "used").value_or(""); }

 private:
  fs::path dir_;
  test::ScopedEnv path_;
};

class RealDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so the bodies can rely on root
    // and on the listed tools.
    if (auto why = missingTool()) GTEST_SKIP() << *why;
  }

  // A small tree: owners, modes, links, a root-only file, hard links, and a kernel when asked.
  void makeTree(bool withKernel) {
    // The owners and modes differ from what a plain copy made by root would give, so lost metadata
    // shows in the image. The tests compare these exact values later, so a change here needs the
    // same change in their tables.
    const fs::path r = rootfs();
    test::Write(r / "etc/hostname", "disk-test\n");
    test::Write(r / "etc/shadow", "root:*:1::::::\n");
    own(r / "etc/shadow", 0, 42, 0640);
    test::Write(r / "etc/fstab", "# old\n");
    own(r / "etc/fstab", 0, 0, 0600);
    test::Write(r / "home/user/.profile", "PS1='$ '\n");
    own(r / "home/user", 1000, 1000, 0700);
    own(r / "home/user/.profile", 1000, 1000, 0644);
    fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", r / "etc/localtime");
    test::Write(r / "usr/bin/tool", noise(300000, 1));
    fs::create_hard_link(r / "usr/bin/tool", r / "usr/bin/tool2");
    if (withKernel) {
      // Two kernels are present so that the planner has to choose: 6.1.0-9 must win over 5.10.0-1.
      // Only the newer one has an initrd.
      test::Write(r / "boot/vmlinuz-6.1.0-9-amd64", kernel_);
      test::Write(r / "boot/initrd.img-6.1.0-9-amd64", initrd_);
      test::Write(r / "boot/vmlinuz-5.10.0-1-amd64", "older kernel");
      own(r / "boot/initrd.img-6.1.0-9-amd64", 0, 0, 0600);
      test::Write(r / std::string(kSystemdBootInTree), efi_);
    }
  }

  // The boot choice keeps its default, so the tree decides the firmware: with a kernel the plan
  // becomes hybrid, without one it gets no boot loader. Only the work directory is created here; a
  // test that calls make() must create the directory of the image itself.
  DiskRequest request(std::int64_t size) {
    DiskRequest r;
    r.Rootfs = rootfs();
    r.Image = image();
    r.Size = size;
    r.WorkDir = tmp_ / "work";
    r.MountPoint = tmp_ / "work" / "mount";
    r.Settings.CacheDir = tmp_ / "cache";
    // The counter lives in the lambda, so each request starts again at 1 and the n-th UUID taken
    // is known in advance. The first is 00000001-1111-4222-8333-444444444445, as 0x444444444444 +
    // 1 ends in 5. The tests use this to tell in which order the UUIDs were handed out.
    r.Settings.Uuids = [n = 0]() mutable {
      ++n;
      return fmt::format("{:08x}-1111-4222-8333-{:012x}", n, 0x444444444444 + n);
    };
    fs::create_directories(r.WorkDir);
    return r;
  }

  struct Steps final : DiskObserver {
    void starting(DiskStep step) override { Seen.push_back(step); }
    std::vector<DiskStep> Seen;
  };

  // Plans, adds `files`, makes the raw file and assembles, as a program does.
  Result<DiskPlan> make(DiskRequest r, const std::vector<ImageFile>& files) {
    // Planning comes first because it fixes the size that truncate needs and the tree that the
    // added files are resolved against. An error of any stage is returned as it is, so a test can
    // print its message.
    ProcessHost host;
    auto plan = PlanDiskImage(host, std::move(r));
    if (!plan) return plan;
    // One planner resolves all files, so that a later file can lie in a directory which an earlier
    // entry adds.
    PlacementPlanner planner(plan->Request.Rootfs);
    for (const ImageFile& f : files) {
      auto placed = planner.resolve(f);
      if (!placed) return Fail(placed.error());
      plan->Files.insert(plan->Files.end(), placed->begin(), placed->end());
    }
    // The assembly works on an image that already has its full size. truncate makes it sparse, so
    // 5 GiB of image do not take 5 GiB of disk.
    if (auto s = test::RunProgram({"truncate", "-s", std::to_string(plan->Size), image().string()});
        s.ExitCode != 0) {
      return Fail("truncate: {}", s.Err);
    }
    if (auto s = AssembleDiskImage(host, *plan, steps_); !s) return Fail(s.error());
    return plan;
  }

  fs::path rootfs() const { return tmp_ / "rootfs"; }
  fs::path image() const { return tmp_ / "out" / "disk.img"; }

  test::TempDir tmp_;
  Steps steps_;
  // The sizes are 3 MiB and 5 MiB of noise, so the files span many clusters and a wrong cluster
  // chain would alter the content. The "MZ" in front is the mark with which EFI programs begin.
  std::string kernel_ = "MZ" + noise(3 << 20, 2);
  std::string initrd_ = noise(5 << 20, 3);
  std::string efi_ = "MZ" + noise(100000, 4);
};

// The largest layout is checked from the outside in: the steps and the plan, then the partition
// table, the boot code, the FAT partition and at last the ext4 file system, each read from the
// image and not from the plan alone.
TEST_F(RealDisk, HybridImageHoldsRootFilesystemBootPartitionAndBothLoaders) {
  makeTree(true);
  fs::create_directories(image().parent_path());
  const NoLoopsOrMounts guard(tmp_ / "stubs");
  const std::vector<ImageFile> files = {
      {"boot/grub/x", true, "", 0750, false},
      {"etc/fstab", false, "new fstab\n", 0644, false},
      {"etc/motd", false, "hello\n", 0640, false},
  };
  const auto plan = make(request(5 * kGiB), files);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(guard.used(), "");
  EXPECT_EQ(plan->BootFirmware, Firmware::Hybrid);
  EXPECT_EQ(plan->Kernel->Kernel, "boot/vmlinuz-6.1.0-9-amd64");
  EXPECT_EQ(steps_.Seen, (std::vector<DiskStep>{DiskStep::PartitionTable, DiskStep::RootFilesystem,
                                                DiskStep::BootFiles, DiskStep::FilesystemCheck,
                                                DiskStep::BootPartition, DiskStep::BiosLoader,
                                                DiskStep::UefiLoader}));
  EXPECT_FALSE(fs::exists(tmp_ / "work" / "disk-work"));

  std::string why;
  const auto gpt = test::ReadGpt(image(), &why);
  ASSERT_TRUE(gpt) << why;
  EXPECT_EQ(fs::file_size(image()), static_cast<std::uintmax_t>(5 * kGiB));
  EXPECT_EQ(gpt->Label, "gpt");
  // The first UUID goes to the disk, the second to the root partition, the third to the boot
  // partition and the fourth to the ext4 file system.
  EXPECT_EQ(gpt->Id, "00000001-1111-4222-8333-444444444445");
  ASSERT_EQ(gpt->Partitions.size(), 2u);
  const auto& root = gpt->Partitions[0];
  const auto& boot = gpt->Partitions[1];
  EXPECT_EQ(root.Start, kMiB);
  EXPECT_EQ(root.Name, "primary");
  EXPECT_EQ(root.Type, kLinuxFilesystemType);
  EXPECT_EQ(root.Uuid, "00000002-1111-4222-8333-444444444446");
  EXPECT_EQ(root.Attrs, "");
  EXPECT_EQ(boot.Start, root.Start + root.Size);
  EXPECT_EQ(boot.Size, 256 * kMiB);
  // The last MiB stays free for the backup GPT. Of 5120 MiB the root thus gets 5120 - 1 - 1 - 256
  // = 4862 MiB.
  EXPECT_EQ(boot.Start + boot.Size, 5 * kGiB - kMiB);
  EXPECT_EQ(boot.Type, kEfiSystemType);
  EXPECT_EQ(boot.Attrs, "LegacyBIOSBootable");

  // syslinux's GPT boot code in front of the disk signature and the protective MBR.
  const auto code = ReadFile(plan->MbrCode);
  ASSERT_TRUE(code);
  EXPECT_EQ(test::ReadBytes(image(), 0, code->size()), *code);
  EXPECT_EQ(test::ReadBytes(image(), 510, 2), "\x55\xaa");

  // The boot partition, read through mtools.
  EXPECT_THAT(test::FatNames(image(), boot.Start, "/"),
              IsSupersetOf({"vmlinuz", "initrd.img", "syslinux.cfg", "ldlinux.sys", "ldlinux.c32",
                            "EFI", "loader"}));
  // The comparison sits inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
  // data, as EXPECT_EQ would.
  EXPECT_TRUE(test::FatFile(image(), boot.Start, "/vmlinuz") == kernel_);
  EXPECT_TRUE(test::FatFile(image(), boot.Start, "/initrd.img") == initrd_);
  EXPECT_TRUE(test::FatFile(image(), boot.Start, "/EFI/BOOT/BOOTX64.EFI") == efi_);
  const std::string options =
      "root=PARTUUID=00000002-1111-4222-8333-444444444446 ro console=ttyS0,115200 console=tty0";
  EXPECT_EQ(test::FatFile(image(), boot.Start, "/syslinux.cfg"),
            "DEFAULT vantrel\nPROMPT 0\nTIMEOUT 0\n\nLABEL vantrel\n  LINUX /vmlinuz\n"
            "  INITRD /initrd.img\n  APPEND " +
                options + "\n");
  EXPECT_EQ(test::FatFile(image(), boot.Start, "/loader/loader.conf"),
            "default vantrel.conf\ntimeout 0\n");
  EXPECT_EQ(test::FatFile(image(), boot.Start, "/loader/entries/vantrel.conf"),
            "title vantrel\nlinux /vmlinuz\ninitrd /initrd.img\noptions " + options + "\n");

  // The root file system, read through debugfs: the tree with its owners and modes, and the
  // added files, the replaced fstab keeping its mode.
  EXPECT_EQ(test::Ext4Problems(image(), kMiB), "");
  // blkid probes the image at the offset of the root partition, which needs no loop device. It
  // shows the UUID of the file system, which differs from the PARTUUID on the kernel command line.
  const auto uuid = test::RunProgram(
      {"blkid", "-p", "-o", "value", "-s", "UUID", "-O", std::to_string(kMiB), image().string()});
  EXPECT_EQ(uuid.Out, "00000004-1111-4222-8333-444444444448\n");
  struct Expected {
    std::string Path;
    std::string Type;
    mode_t Mode;
    uid_t Uid;
    gid_t Gid;
  };
  // The fstab was requested with 0644 but keeps the 0600 of the file it replaces, while the new
  // motd gets the 0640 it asked for. /boot/grub was not requested: it is the missing parent of
  // /boot/grub/x and gets 0755.
  for (const Expected& e : std::vector<Expected>{
           {"/etc/shadow", "regular", 0640, 0, 42},
           {"/home/user", "directory", 0700, 1000, 1000},
           {"/home/user/.profile", "regular", 0644, 1000, 1000},
           {"/etc/fstab", "regular", 0600, 0, 0},
           {"/etc/motd", "regular", 0640, 0, 0},
           {"/boot/grub", "directory", 0755, 0, 0},
           {"/boot/grub/x", "directory", 0750, 0, 0},
           {"/etc/localtime", "symlink", 0777, 0, 0},
       }) {
    SCOPED_TRACE(e.Path);
    const auto inode = test::Ext4Stat(image(), kMiB, e.Path);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->Type, e.Type);
    EXPECT_EQ(inode->Mode, e.Mode);
    EXPECT_EQ(inode->Uid, e.Uid);
    EXPECT_EQ(inode->Gid, e.Gid);
  }
  EXPECT_EQ(test::Ext4File(image(), kMiB, "/etc/fstab"), "new fstab\n");
  EXPECT_EQ(test::Ext4File(image(), kMiB, "/etc/motd"), "hello\n");
  EXPECT_TRUE(test::Ext4File(image(), kMiB, "/usr/bin/tool") ==
              test::Slurp(rootfs() / "usr/bin/tool"));
  EXPECT_TRUE(test::Ext4File(image(), kMiB, "/boot/vmlinuz-6.1.0-9-amd64") == kernel_);
  EXPECT_EQ(test::Ext4Link(image(), kMiB, "/etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
  // The tree itself is the build's artifact and stays as it was.
  EXPECT_EQ(test::Slurp(rootfs() / "etc/fstab"), "# old\n");
  EXPECT_FALSE(fs::exists(rootfs() / "etc/motd"));
}

// Without a kernel the root takes all but the first and the last MiB, so a 256 MiB image has it
// from 1 MiB to 255 MiB. The first 440 bytes, where boot code would lie, must still be zero.
TEST_F(RealDisk, TreeWithoutKernelGetsOneExt4PartitionAndNoBootCode) {
  makeTree(false);
  fs::create_directories(image().parent_path());
  const NoLoopsOrMounts guard(tmp_ / "stubs");
  const auto plan = make(request(256 * kMiB), {{"etc/fstab", false, "fixed\n", 0644, false}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(guard.used(), "");
  EXPECT_EQ(plan->BootFirmware, Firmware::None);
  const auto gpt = test::ReadGpt(image());
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 1u);
  EXPECT_EQ(gpt->Partitions[0].Start, kMiB);
  EXPECT_EQ(gpt->Partitions[0].Start + gpt->Partitions[0].Size, 255 * kMiB);
  EXPECT_EQ(test::ReadBytes(image(), 0, 440), std::string(440, '\0'));
  EXPECT_EQ(test::Ext4Problems(image(), kMiB), "");
  EXPECT_EQ(test::Ext4File(image(), kMiB, "/etc/fstab"), "fixed\n");
}

// A path that e2fsprogs and mtools would read options from still names the image only.
TEST_F(RealDisk, ImagePathWithOptionCharactersIsNamedSafely) {
  makeTree(true);
  DiskRequest r = request(512 * kMiB);
  // e2fsprogs reads "?offset=" in a file name as an option and mtools reads "@@" as an offset.
  // make() is not used here because it creates the file at image(), not at the path of the
  // request.
  r.Image = tmp_ / "out?offset=0@@7" / "disk.img";
  fs::create_directories(r.Image.parent_path());
  const fs::path weird = r.Image;
  ProcessHost host;
  auto plan = PlanDiskImage(host, r);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(
      test::RunProgram({"truncate", "-s", std::to_string(plan->Size), weird.string()}).ExitCode, 0);
  const auto made = AssembleDiskImage(host, *plan, steps_);
  ASSERT_TRUE(made) << made.error().message();
  // Read back under a plain name, as the test's own readers cannot name it either.
  const fs::path plain = tmp_ / "plain.img";
  fs::create_symlink(weird, plain);
  const auto gpt = test::ReadGpt(plain);
  ASSERT_TRUE(gpt);
  ASSERT_EQ(gpt->Partitions.size(), 2u);
  EXPECT_EQ(test::Ext4Problems(plain, kMiB), "");
  EXPECT_TRUE(test::FatFile(plain, gpt->Partitions[1].Start, "/vmlinuz") == kernel_);
}

// Without systemd-boot in the tree, its EFI program comes from the Debian package, unpacked
// into our cache once and never installed on the host.
TEST(SystemdBootFromPackage, IsFetchedIntoTheCacheOnce) {
  if (!FindOnPath("apt-get") || !FindOnPath("dpkg-deb")) {
    GTEST_SKIP() << "apt-get or dpkg-deb is not installed";
  }
  test::TempDir tmp;
  fs::create_directories(tmp / "rootfs");
  // This cache lies outside the temporary directory and can outlast a run, so the first call below
  // may already find the program there.
  const fs::path cache = fs::path(VANTREL_TEST_CACHE_DIR) / "systemd-boot";
  ProcessHost host;
  const auto first = FindSystemdBoot(host, tmp / "rootfs", cache);
  // Comparing find() with 0 asks whether the message begins with these words. Only a failed
  // download skips the test; any other error must still fail it.
  if (!first && first.error().message().find("failed to download") == 0) {
    GTEST_SKIP() << "the Debian archive cannot be reached here: " << first.error().message();
  }
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->InTree);
  EXPECT_EQ(first->Path, cache / "systemd-boot-efi" / kSystemdBootInTree);
  EXPECT_EQ(test::ReadBytes(first->Path, 0, 2), "MZ");
  const auto status = test::RunProgram({"dpkg-query", "-W", "-f=${Status}", "systemd-boot-efi"});
  EXPECT_THAT(status.Out, ::testing::Not(::testing::HasSubstr("installed")));
  // One entry means that only the unpacked package is left, without a download or a half-finished
  // directory beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
  // The second time nothing is fetched.
  test::WriteStub(tmp / "stubs", "apt-get", "exit 1");
  const test::ScopedEnv path("PATH", test::PathWith(tmp / "stubs"));
  const auto second = FindSystemdBoot(host, tmp / "rootfs", cache);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Path, first->Path);
}

}  // namespace
}  // namespace vantrel::disk
