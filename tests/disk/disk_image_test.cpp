// The disk library against the recording fake host: the exact argument vectors of each layout,
// the sizes and offsets, every program failing in turn, and what is refused before anything is
// written.
#include "disk/disk_image.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "disk/sparse.hpp"
#include "support/fake_host.hpp"
#include "support/image_view.hpp"
#include "support/test_support.hpp"

namespace vantrel::disk {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// The version is newer than the 6.1.0 that addKernel puts beside it only if the parts are compared
// as numbers: 12 is more than 1.
constexpr std::string_view kVersion = "6.12.38+deb13-amd64";
// The size that the fake du reports. The real tree holds a few bytes, so the size checks of the
// planner depend on this number and not on what the tests write.
constexpr std::int64_t kTree = 700 * kMiB;

// Puts the counter into the first group, so uuid(3) starts with 00000003. An expected UUID thus
// also tells as which one it was taken.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

struct Steps final : DiskObserver {
  void starting(DiskStep step) override { Seen.push_back(step); }
  std::vector<DiskStep> Seen;
};

// A tree, an image path and a fake host that answers like the real tools on this machine.
class Disk : public ::testing::Test {
 public:
  // The constructor prepares what planning asks of the host: a mke2fs new enough to fill a file
  // system from a directory, and the size of the tree. Tests that need other answers register them
  // again for the same prefix. The members are public because the test tables reach them through a
  // plain Disk reference.
  Disk() {
    test::Write(tree() / "etc/hostname", "fake\n");
    // 440 bytes is the room for boot code in front of the disk signature. The letter M makes them
    // easy to tell from the zeros of a fresh sparse file.
    test::Write(Tmp / "gptmbr.bin", std::string(440, 'M'));
    FakeHost::Reply version;
    version.Output = "mke2fs 1.47.0 (5-Feb-2023)\n\tUsing EXT2FS Library version 1.47.0\n";
    Host.on({"mkfs.ext4", "-V"}, version);
    FakeHost::Reply du;
    du.Output = fmt::format("{}\t{}\n", kTree, tree().string());
    Host.on({"sudo", "du"}, du);
    fs::create_directories(work());
    fs::create_directories(image().parent_path());
  }

  // The older kernel has no initrd, so choosing it by mistake would show in the kernel path and in
  // the missing initrd copy. The two flags leave out one file each, for the tests of a missing
  // initrd and of a systemd-boot from the package cache.
  void addKernel(bool withInitrd = true, bool withSystemdBoot = true) {
    test::Write(tree() / ("boot/vmlinuz-" + std::string(kVersion)), std::string(1000, 'k'));
    test::Write(tree() / "boot/vmlinuz-6.1.0-old-amd64", "old");
    if (withInitrd) test::Write(tree() / ("boot/initrd.img-" + std::string(kVersion)), "i");
    if (withSystemdBoot) test::Write(tree() / std::string(kSystemdBootInTree), "MZ");
  }

  DiskRequest request(BootChoice boot = BootChoice::Auto, std::int64_t size = 5 * kGiB) {
    DiskRequest r;
    r.Rootfs = tree();
    r.Image = image();
    r.Size = size;
    r.Boot = boot;
    r.WorkDir = work();
    r.MountPoint = work() / "mount";
    r.Settings.CacheDir = Tmp / "cache";
    // The first candidate does not exist, so each plan that needs boot code also shows that the
    // search goes on to the next path.
    r.Settings.MbrCandidates = {Tmp / "no-such-gptmbr.bin", Tmp / "gptmbr.bin"};
    // The counter starts anew with each request, so the UUIDs of a second build in the same test
    // are again uuid(1), uuid(2) and so on.
    r.Settings.Uuids = [n = 0]() mutable { return uuid(++n); };
    r.Settings.DeviceWait = std::chrono::milliseconds(0);
    return r;
  }

  // Plans and assembles as a program does, on a sparse raw file of the planned size.
  Result<DiskPlan> build(DiskRequest r, std::vector<ImageFile> files = {}) {
    auto plan = PlanDiskImage(Host, std::move(r));
    if (!plan) return plan;
    PlacementPlanner planner(plan->Request.Rootfs);
    for (const auto& f : files) {
      auto placed = planner.resolve(f);
      if (!placed) return Fail(placed.error());
      plan->Files.insert(plan->Files.end(), placed->begin(), placed->end());
    }
    if (auto s = CreateSparseFile(image(), plan->Size); !s) return Fail(s.error());
    if (auto s = AssembleDiskImage(Host, *plan, Script); !s) return Fail(s.error());
    return plan;
  }

  fs::path tree() const { return Tmp / "rootfs"; }
  fs::path work() const { return Tmp / "work"; }
  fs::path image() const { return Tmp / "out" / "demo.img"; }
  // The directory disk-work exists only during an assembly. These paths serve to compare
  // arguments; contents must be read from within a reply's Effect, while the files are still
  // there.
  std::string scratch(const std::string& name) const {
    return (work() / "disk-work" / name).string();
  }
  std::string esp() const { return scratch("boot-partition.img"); }
  std::string inTree(const std::string& p) const { return (tree() / p).string(); }
  // The suffix makes e2fsprogs open the file system 1 MiB into the image, 1048576 bytes, which is
  // where the root partition starts.
  std::string e2fs() const { return image().string() + "?offset=1048576"; }

  // These two run before anything is written. The tests count on their number: the sfdisk command
  // is the third one, at index 2.
  Argvs planning() const {
    return {{"mkfs.ext4", "-V"}, {"sudo", "du", "-s", "-B1", tree().string()}};
  }
  // The size is passed in KiB with the suffix "k", because the image goes on behind the partition
  // and mkfs.ext4 must not use the rest of the file. debugfs runs only if files are added, and the
  // check comes after it so that it covers its changes too.
  Argvs rootSteps(std::int64_t rootKiB, bool withFiles) const {
    Argvs argvs = {
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image().string()},
        {"sudo", "mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", uuid(BootUuids + 2), "-d",
         tree().string(), "-E", "offset=1048576", image().string(), std::to_string(rootKiB) + "k"},
    };
    if (withFiles) argvs.push_back({"debugfs", "-w", "-f", scratch("debugfs.cmd"), e2fs()});
    argvs.push_back({"e2fsck", "-f", "-n", e2fs()});
    return argvs;
  }
  // The boot partition is built as a file of its own, so its offset in the disk must be told to
  // mkfs.vfat with -h. Files from the tree are copied through sudo, since they may be readable by
  // root alone. The directories are needed only for UEFI and must exist before files are copied
  // into them.
  Argvs espSteps(const std::string& startSector, bool uefi) const {
    Argvs argvs = {
        {"mkfs.vfat", "-F", "32", "-s", "1", "-n", "EFI", "--mbr=n", "-h", startSector, esp()}};
    if (uefi)
      argvs.push_back(
          {"mmd", "-i", esp(), "::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"});
    argvs.push_back({"sudo", "mcopy", "-i", esp(), inTree("boot/vmlinuz-" + std::string(kVersion)),
                     "::/vmlinuz"});
    argvs.push_back({"sudo", "mcopy", "-i", esp(),
                     inTree("boot/initrd.img-" + std::string(kVersion)), "::/initrd.img"});
    return argvs;
  }
  // The configuration is staged by the assembly itself, so no sudo is needed to read it. It is in
  // place before syslinux installs its loader into the same file system image.
  Argvs biosSteps() const {
    return {{"mcopy", "-i", esp(), scratch("syslinux.cfg"), "::/syslinux.cfg"},
            {"syslinux", "--install", esp()}};
  }
  Argvs uefiSteps() const {
    return {{"sudo", "mcopy", "-i", esp(), inTree(std::string(kSystemdBootInTree)),
             "::/EFI/BOOT/BOOTX64.EFI"},
            {"mcopy", "-i", esp(), scratch("loader.conf"), "::/loader/loader.conf"},
            {"mcopy", "-i", esp(), scratch("vantrel.conf"), "::/loader/entries/vantrel.conf"}};
  }
  static Argvs joined(std::initializer_list<Argvs> parts) {
    Argvs all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  test::TempDir Tmp;
  FakeHost Host;
  Steps Script;
  // The value equals the number of partitions. The file system takes the UUID after the one for
  // the disk and those for the partitions, hence BootUuids + 2: uuid(3) with the root alone and
  // uuid(4) with a boot partition.
  int BootUuids = 1;  // UUIDs taken before the file system's: disk, root (+ boot partition)
};

// The layouts with their exact programs, partition table, offsets and sizes (5 GiB image).
TEST_F(Disk, EachLayoutRunsItsProgramsWithTheirExactArguments) {
  struct Case {
    std::string Name;
    bool Kernel;
    BootChoice Boot;
    Firmware BootFirmware;
    bool Bios;
    bool Uefi;
  };
  // With a kernel, auto must give the same layout as hybrid. A kernel with the choice none gives
  // the same layout as no kernel at all.
  const std::vector<Case> cases = {
      {"no kernel", false, BootChoice::Auto, Firmware::None, false, false},
      {"kernel, none asked", true, BootChoice::None, Firmware::None, false, false},
      {"kernel, auto", true, BootChoice::Auto, Firmware::Hybrid, true, true},
      {"kernel, bios", true, BootChoice::Bios, Firmware::Bios, true, false},
      {"kernel, uefi", true, BootChoice::Uefi, Firmware::Uefi, false, true},
      {"kernel, hybrid", true, BootChoice::Hybrid, Firmware::Hybrid, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts without the files that addKernel may have left from the case before. The
    // clear() below drops the recorded commands, while the replies set up in the constructor stay
    // in force.
    fs::remove_all(tree() / "boot");
    fs::remove_all(tree() / "usr");
    if (c.Kernel) addKernel();
    Host.clear();
    Script.Seen.clear();
    const bool bootable = c.BootFirmware != Firmware::None;
    BootUuids = bootable ? 2 : 1;
    const auto plan = build(request(c.Boot), {{"etc/motd", false, "hi\n", 0644, false}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->BootFirmware, c.BootFirmware);
    EXPECT_EQ(plan->Size, 5 * kGiB);
    EXPECT_EQ(plan->Partitions.Root.Start, kMiB);
    EXPECT_EQ(plan->FilesystemUuid, uuid(bootable ? 4 : 3));

    // 5 GiB less the 1 MiB in front and the MiB that holds the backup GPT; the boot partition
    // takes the last 256 MiB of that.
    const std::int64_t rootEnd = bootable ? 4863 * kMiB : 5119 * kMiB;
    EXPECT_EQ(plan->Partitions.Root.Size, rootEnd - kMiB);
    // sfdisk is given sectors of 512 bytes, so 2048 sectors are the first MiB. For a bootable
    // image the root has 4862 * 2048 = 9957376 sectors, and 2048 + 9957376 = 9959424 is the start
    // of the boot partition, whose 524288 sectors make 256 MiB.
    std::string script = fmt::format(
        "label: gpt\nlabel-id: {}\nunit: sectors\nstart=2048, size={}, "
        "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid={}, name=\"primary\"\n",
        uuid(1), (rootEnd - kMiB) / 512, uuid(2));
    if (bootable) {
      script += fmt::format(
          "start=9959424, size=524288, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid={}, "
          "name=\"ESP\"{}\n",
          uuid(3), c.Bios ? ", attrs=\"LegacyBIOSBootable\"" : "");
    }
    EXPECT_EQ(SfdiskScript(plan->Partitions), script);
    ASSERT_GE(Host.commands().size(), 3u);
    // The table reaches sfdisk on its standard input, so it does not appear among the arguments
    // and is compared here.
    EXPECT_EQ(Host.commands()[2].Input, script);

    // The expected list grows in the order of the assembly: root file system, boot partition, BIOS
    // loader, UEFI loader. The size handed over is in KiB, 4862 * 1024 = 4978688 for a bootable
    // image.
    Argvs expected = joined({planning(), rootSteps((rootEnd - kMiB) / 1024, true)});
    if (bootable) expected = joined({expected, espSteps("9959424", c.Uefi)});
    if (c.Bios) expected = joined({expected, biosSteps()});
    if (c.Uefi) expected = joined({expected, uefiSteps()});
    EXPECT_EQ(Host.argvs(), expected);
    for (const Command& command : Host.commands()) {
      // Each command captures both streams together, which the messages for a failing program are
      // built from.
      EXPECT_EQ(command.Output, OutputMode::CaptureCombined) << Join(command.argv(), " ");
    }
    // The boot code goes in only for BIOS, and the work files are gone.
    EXPECT_EQ(test::ReadBytes(image(), 0, 440),
              c.Bios ? std::string(440, 'M') : std::string(440, '\0'));
    EXPECT_FALSE(fs::exists(work() / "disk-work"));
    std::vector<DiskStep> steps = {DiskStep::PartitionTable, DiskStep::RootFilesystem,
                                   DiskStep::BootFiles, DiskStep::FilesystemCheck};
    if (bootable) steps.push_back(DiskStep::BootPartition);
    if (c.Bios) steps.push_back(DiskStep::BiosLoader);
    if (c.Uefi) steps.push_back(DiskStep::UefiLoader);
    EXPECT_EQ(Script.Seen, steps);
    // The next case gets a new file, so its check of the first 440 bytes cannot meet the boot code
    // of this one.
    fs::remove(image());
  }
}

// The boot-loader files say where the root is and what to load.
TEST_F(Disk, BootLoaderFilesNameTheRootPartitionAndTheKernel) {
  addKernel();
  std::map<std::string, std::string> staged;
  FakeHost::Reply keep;
  // For mcopy the last argument is the target in the image and the one before it is the source.
  // The source is read at the time of the call, as the assembly removes its work files at the end.
  // The prefix matches only calls without sudo, so the kernel and the initrd from the tree are not
  // recorded.
  keep.Effect = [&](const Command& c) {
    staged[c.Args[c.Args.size() - 1]] = ReadFile(c.Args[c.Args.size() - 2]).value_or("?");
  };
  Host.on({"mcopy"}, keep);
  ASSERT_TRUE(build(request(BootChoice::Hybrid)));
  // The root is named by the UUID of its partition, the second one taken, and not by that of the
  // file system, which is uuid(4) here.
  const std::string options = "root=PARTUUID=" + uuid(2) + " ro console=ttyS0,115200 console=tty0";
  EXPECT_EQ(staged["::/syslinux.cfg"],
            "DEFAULT vantrel\nPROMPT 0\nTIMEOUT 0\n\nLABEL vantrel\n  LINUX /vmlinuz\n"
            "  INITRD /initrd.img\n  APPEND " +
                options + "\n");
  EXPECT_EQ(staged["::/loader/loader.conf"], "default vantrel.conf\ntimeout 0\n");
  EXPECT_EQ(staged["::/loader/entries/vantrel.conf"],
            "title vantrel\nlinux /vmlinuz\ninitrd /initrd.img\noptions " + options + "\n");

  // Without an initrd neither loader is told of one.
  fs::remove(tree() / ("boot/initrd.img-" + std::string(kVersion)));
  // The files of the first build are dropped, so that the checks below cannot be answered with
  // them.
  staged.clear();
  Host.clear();
  const auto plan = build(request(BootChoice::Hybrid));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Kernel->Initrd, "");
  EXPECT_THAT(staged["::/syslinux.cfg"], ::testing::Not(HasSubstr("INITRD")));
  EXPECT_THAT(staged["::/loader/entries/vantrel.conf"], ::testing::Not(HasSubstr("initrd")));
  // Leaving the initrd out of the configuration is not enough: no copy of it may be attempted
  // either, as there is no source file.
  for (const Argv& argv : Host.argvs()) EXPECT_NE(argv.back(), "::/initrd.img");
}

// What debugfs is told: the added files replace the tree's (keeping their mode and owner), new
// ones belong to root; directories come with their missing parents.
TEST_F(Disk, AddedFilesBecomeDebugfsCommandsWithStagedContents) {
  test::Write(tree() / "etc/fstab", "old");
  // The mode differs from the 0644 in the request, so the script shows which of the two is used
  // for a replaced file.
  fs::permissions(tree() / "etc/fstab", fs::perms(0600));
  std::string script;
  std::map<std::string, std::string> contents;
  FakeHost::Reply record;
  record.Effect = [&](const Command& c) {
    // Args does not count the program itself, so index 2 is the command file in "-w -f file". The
    // staged contents lie in the directory "files" beside it, and both must be read before the
    // assembly cleans up.
    script = ReadFile(c.Args[2]).value_or("");
    for (const auto& entry : fs::directory_iterator(fs::path(c.Args[2]).parent_path() / "files")) {
      contents[entry.path().filename().string()] = ReadFile(entry.path()).value_or("");
    }
  };
  Host.on({"debugfs"}, record);
  ASSERT_TRUE(build(request(), {{"etc/fstab", false, "new fstab\n", 0644, false},
                                {"boot/grub", true, "", 0700, false}})
                  .map_error([](const Error& e) {
                    ADD_FAILURE() << e.message();
                    return e;
                  }));
  const std::string stage = (work() / "disk-work" / "files").string();
  // The old file is removed first, since debugfs does not write over an existing name. The modes
  // carry the file type in front, as they are stored in the inode: 0100600 is a regular file with
  // 0600, and 040755 a directory with 0755. The fstab keeps the owner it has in the tree, which is
  // the user running the test, while the new directories get 0.
  EXPECT_EQ(
      script,
      fmt::format(
          "rm \"/etc/fstab\"\nwrite \"{0}/0\" \"/etc/fstab\"\nsif \"/etc/fstab\" mode 0100600\n"
          "sif \"/etc/fstab\" uid {1}\nsif \"/etc/fstab\" gid {2}\n"
          "mkdir \"/boot\"\nsif \"/boot\" mode 040755\nsif \"/boot\" uid 0\nsif \"/boot\" gid 0\n"
          "mkdir \"/boot/grub\"\nsif \"/boot/grub\" mode 040700\nsif \"/boot/grub\" uid 0\n"
          "sif \"/boot/grub\" gid 0\n",
          stage, ::getuid(), ::getgid()));
  // A staged file is named after its place in the list, so the fstab is "0". Directories have no
  // content and get no file.
  EXPECT_EQ(contents, (std::map<std::string, std::string>{{"0", "new fstab\n"}}));
}

TEST_F(Disk, DebugfsThatComplainsFailsTheAssembly) {
  FakeHost::Reply complaining;
  // The reply sets no failing exit status; the complaint is in the output alone. The banner with
  // the version and the line about the allocated inode are normal output, so the error must quote
  // only the line of rm.
  complaining.Output =
      "debugfs 1.47.0 (5-Feb-2023)\nrm: Filesystem opened read/only\nAllocated inode: 12\n";
  Host.on({"debugfs"}, complaining);
  const auto plan = build(request(), {{"etc/motd", false, "x", 0644, false}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "failed to write boot files: debugfs: rm: Filesystem opened read/only");
  EXPECT_FALSE(fs::exists(work() / "disk-work"));
}

// Each program of the assembly failing in turn: the assembly ends there with the program's
// own words, runs nothing after it and leaves its work files behind it cleaned up.
TEST_F(Disk, EachProgramFailingEndsTheAssemblyWithItsMessage) {
  addKernel();
  struct Case {
    Argv Prefix;
    std::string Error;
  };
  // The cases stand in the order in which the programs run. Three mcopy cases are told apart by
  // their prefixes: one through sudo and two by the file they copy. The messages name the program
  // behind sudo and not sudo itself.
  const std::vector<Case> cases = {
      {{"sfdisk"},
       "failed to create partition table: sfdisk: exit status 1: some progress\nit broke"},
      {{"sudo", "mkfs.ext4", "-F"},
       "failed to create root filesystem from rootfs: mkfs.ext4: exit status 1: some progress\nit "
       "broke"},
      {{"debugfs"}, "failed to write boot files: debugfs: exit status 1: some progress\nit broke"},
      {{"e2fsck"}, "root filesystem check failed: e2fsck: exit status 1: some progress\nit broke"},
      {{"mkfs.vfat"},
       "failed to create EFI system partition: mkfs.vfat: exit status 1: some progress\nit broke"},
      {{"mmd"},
       "failed to create EFI system partition: mmd: exit status 1: some progress\nit broke"},
      {{"sudo", "mcopy"},
       "failed to create EFI system partition: mcopy: exit status 1: some progress\nit broke"},
      {{"mcopy", "-i", esp(), scratch("syslinux.cfg")},
       "failed to install syslinux: mcopy: exit status 1: some progress\nit broke"},
      {{"syslinux"},
       "failed to install syslinux: syslinux: exit status 1: some progress\nit broke"},
      {{"mcopy", "-i", esp(), scratch("loader.conf")},
       "failed to install systemd-boot: mcopy: exit status 1: some progress\nit broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.Prefix, " "));
    FakeHost::Reply broken;
    broken.ExitStatus = 1;
    broken.Output = "some progress\nit broke\n";
    // The last argument limits the broken reply to one use. The next case needs this program to
    // work again, as it has to get past it to reach its own.
    Host.on(c.Prefix, broken, 1);
    Host.clear();
    const auto plan = build(request(), {{"etc/motd", false, "x", 0644, false}});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.Error);
    // The last recorded command must be the failing one, which shows that nothing was run after
    // it.
    const Argv last = Host.argvs().back();
    EXPECT_TRUE(std::equal(c.Prefix.begin(), c.Prefix.end(), last.begin())) << Join(last, " ");
    EXPECT_FALSE(fs::exists(work() / "disk-work"));
  }
}

// An old mke2fs cannot fill from a directory: the tree is copied through a loop device and a
// mount, every release checked, and released on every way out.
TEST_F(Disk, OldMke2fsCopiesThroughALoopDeviceAndReleasesIt) {
  FakeHost::Reply old;
  // mke2fs learned to fill a file system from a directory with -d in 1.43, so 1.42.9 must take the
  // way through the mount.
  old.Output = "mke2fs 1.42.9 (28-Dec-2013)\n";
  Host.on({"mkfs.ext4", "-V"}, old);
  FakeHost::Reply attached;
  // losetup prints the device it has chosen. The name is taken from this output and must turn up
  // in the later commands.
  attached.Output = "/dev/loop9\n";
  Host.on({"sudo", "losetup", "--find"}, attached);
  const std::string mount = (work() / "mount").string();
  const std::string kib = std::to_string(5118 * 1024);
  // The cases below refer to these commands by index, so a new entry shifts the numbers in Ran.
  // The loop device covers just the partition, 5120 - 2 = 5118 MiB from offset 1 MiB on. The check
  // comes last and works on the image file, after the mount and the loop device are released.
  const Argvs all = {
      {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image().string()},
      {"sudo", "losetup", "--find", "--show", "--offset", "1048576", "--sizelimit",
       std::to_string(5118 * kMiB), image().string()},
      {"sudo", "mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", uuid(3), "/dev/loop9"},
      {"sudo", "mount", "/dev/loop9", mount},
      {"sudo", "cp", "-a", tree().string() + "/.", mount + "/"},
      {"sudo", "mkdir", "-m", "755", mount + "/boot"},
      {"sudo", "cp", scratch("files/1"), mount + "/etc/motd"},
      {"sudo", "chmod", "640", mount + "/etc/motd"},
      {"sudo", "umount", mount},
      {"sudo", "losetup", "-d", "/dev/loop9"},
      {"e2fsck", "-f", "-n", e2fs()},
  };
  // The directory is entry 0 and has no content, so the staged file of the motd is called "1".
  const std::vector<ImageFile> files = {{"boot", true, "", 0755, false},
                                        {"etc/motd", false, "hi", 0640, false}};
  {
    const auto plan = build(request(), files);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->RootFilling, Filling::ThroughMount);
    EXPECT_EQ(Host.argvs(), joined({planning(), all}));
  }
  struct Case {
    Argv Prefix;
    std::vector<std::size_t> Ran;  // indexes into `all`
    std::string Error;
  };
  // What has been taken is given back in reverse order, and only that. If losetup fails there is
  // nothing to release; if mount fails, only the device is detached (9); from the copy on, umount
  // (8) comes before it. A failing umount does not stop the detach, and in no case does the check
  // (10) run.
  const std::vector<Case> cases = {
      {{"sudo", "losetup", "--find"},
       {0, 1},
       "failed to set up loop device: losetup: exit status 1"},
      {{"sudo", "mkfs.ext4"}, {0, 1, 2, 9}, "failed to format partition: mkfs.ext4: exit status 1"},
      {{"sudo", "mount"}, {0, 1, 2, 3, 9}, "failed to mount partition: mount: exit status 1"},
      {{"sudo", "cp", "-a"}, {0, 1, 2, 3, 4, 8, 9}, "failed to copy rootfs: cp: exit status 1"},
      {{"sudo", "mkdir"},
       {0, 1, 2, 3, 4, 5, 8, 9},
       "failed to write boot files: mkdir: exit status 1"},
      {{"sudo", "umount"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "failed to unmount partition: umount: exit status 1"},
      {{"sudo", "losetup", "-d"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "failed to detach loop device: losetup: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.Prefix, " "));
    Host.fail(c.Prefix);
    Host.clear();
    const auto plan = build(request(), files);
    // The failure set above lasts until it is replaced, so a plain reply is put in its place. For
    // losetup --find that is not enough, as it must name a device again, hence the next line.
    Host.on(c.Prefix, FakeHost::Reply{});
    Host.on({"sudo", "losetup", "--find"}, attached);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.Error);
    Argvs expected = planning();
    for (std::size_t i : c.Ran) expected.push_back(all[i]);
    EXPECT_EQ(Host.argvs(), expected) << Join(Host.argvs().back(), " ");
  }
}

// Refused while planning, before the image or anything else is written.
TEST_F(Disk, RequestsThatCannotBeMetFailBeforeAnythingIsWritten) {
  struct Case {
    std::string Name;
    // Changes the request, the tree or the set of installed programs for one case. The fixture is
    // passed as an argument because the functions capture nothing.
    std::function<void(Disk&, DiskRequest&)> Arrange;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"bios without kernel", [](Disk&, DiskRequest& r) { r.Boot = BootChoice::Bios; },
       "output.boot is bios but the root filesystem holds no kernel (boot/vmlinuz-*)"},
      {"uefi without kernel", [](Disk&, DiskRequest& r) { r.Boot = BootChoice::Uefi; },
       "output.boot is uefi but the root filesystem holds no kernel (boot/vmlinuz-*)"},
      {"hybrid without kernel", [](Disk&, DiskRequest& r) { r.Boot = BootChoice::Hybrid; },
       "output.boot is hybrid but the root filesystem holds no kernel (boot/vmlinuz-*)"},
      {"tree larger than the image", [](Disk&, DiskRequest& r) { r.Size = 512 * kMiB; },
       "the root filesystem takes 700 MiB and does not fit into an image of 512 MiB: it needs an "
       "image of at least 747 MiB"},
      {"tree larger than a bootable image",
       [](Disk& d, DiskRequest& r) {
         d.addKernel();
         // 900 MiB would do for the tree alone, which needs 747 MiB, but the boot partition adds
         // 256 MiB: 747 + 256 = 1003.
         r.Size = 900 * kMiB;
       },
       "the root filesystem takes 700 MiB and does not fit into an image of 900 MiB: it needs an "
       "image of at least 1003 MiB"},
      {"image too small for any partition", [](Disk&, DiskRequest& r) { r.Size = 4 * kMiB; },
       "the root filesystem takes 700 MiB and does not fit into an image of 4 MiB: it needs an "
       "image of at least 747 MiB"},
      {"no syslinux",
       [](Disk& d, DiskRequest&) {
         // The kernel matters here: with the choice auto it makes the image hybrid, and only then
         // are the tools of the boot partition and the loaders needed.
         d.addKernel();
         d.Host.uninstall("syslinux");
       },
       "the disk image needs host programs that are not installed: syslinux"},
      {"no mtools",
       [](Disk& d, DiskRequest&) {
         d.addKernel();
         // Two programs are taken away to show that the error lists all that are missing and does
         // not stop at the first.
         d.Host.uninstall("mcopy");
         d.Host.uninstall("mmd");
       },
       "the disk image needs host programs that are not installed: mcopy, mmd"},
      {"no boot code",
       [](Disk& d, DiskRequest& r) {
         d.addKernel();
         r.Settings.MbrCandidates = {d.Tmp / "none.bin"};
       },
       "syslinux's GPT boot code is missing (looked for " + (Tmp / "none.bin").string() +
           "; package syslinux-common)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(tree() / "boot");
    fs::remove_all(tree() / "usr");
    // Brings back what an earlier case has uninstalled, so that each case fails for its own reason
    // only.
    Host.install("syslinux");
    Host.install("mcopy");
    Host.install("mmd");
    DiskRequest r = request();
    c.Arrange(*this, r);
    Host.clear();
    const auto plan = PlanDiskImage(Host, std::move(r));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.Error);
    // A refused plan may have asked for the version and for the size of the tree, but not more.
    // Some cases may be refused before either has run, so the number of commands is left open.
    for (const Argv& argv : Host.argvs()) {
      EXPECT_TRUE(argv == planning()[0] || argv == planning()[1]) << Join(argv, " ");
    }
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_TRUE(fs::is_empty(work()));
  }
}

TEST_F(Disk, SystemdBootComesFromTheCacheOrIsFetchedIntoIt) {
  // The tree has a kernel and an initrd but no systemd-boot, which sends the planner to the cache.
  addKernel(true, false);
  const fs::path cache = Tmp / "cache";
  const fs::path download = cache / "systemd-boot-efi.download";
  FakeHost::Reply fetched;
  // The fake apt-get leaves a package in the download directory, as the real one does in its
  // working directory. The planner has to find the file there, because its name contains a version
  // that is not known beforehand.
  fetched.Effect = [&](const Command&) {
    test::Write(download / "systemd-boot-efi_252_amd64.deb", "deb");
  };
  Host.on({"env"}, fetched);
  FakeHost::Reply unpacked;
  // Index 2 is the target directory of "-x package directory". The program is unpacked under a
  // name ending in ".new", while the plan must point to the final name, so an unpacking that
  // breaks off is not taken for a complete cache entry.
  unpacked.Effect = [&](const Command& c) {
    test::Write(fs::path(c.Args[2]) / std::string(kSystemdBootInTree), "MZ");
  };
  Host.on({"dpkg-deb"}, unpacked);
  const auto plan = PlanDiskImage(Host, request(BootChoice::Uefi));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Efi.Path, cache / "systemd-boot-efi" / kSystemdBootInTree);
  EXPECT_FALSE(plan->Efi.InTree);
  EXPECT_EQ(
      Host.argvs(),
      joined({planning(),
              {{"env", "--chdir=" + download.string(), "apt-get", "download", "systemd-boot-efi"},
               {"dpkg-deb", "-x", (download / "systemd-boot-efi_252_amd64.deb").string(),
                (cache / "systemd-boot-efi.new").string()}}}));
  EXPECT_FALSE(fs::exists(download));
  // Once in the cache, nothing is fetched again; an unprivileged copy goes into the image.
  Host.clear();
  // The copy in the cache can be read without root, so mcopy runs without sudo, unlike the copy of
  // a program from the tree in uefiSteps().
  const auto again = build(request(BootChoice::Uefi));
  ASSERT_TRUE(again);
  for (const Argv& argv : Host.argvs()) EXPECT_NE(argv[0], "env");
  EXPECT_THAT(Host.argvs(), ::testing::Contains(Argv{"mcopy", "-i", esp(), plan->Efi.Path.string(),
                                                     "::/EFI/BOOT/BOOTX64.EFI"}));

  // A download that fails says so with apt's words.
  fs::remove_all(cache);
  FakeHost::Reply offline;
  offline.ExitStatus = 100;
  offline.Output = "E: Unable to locate package systemd-boot-efi\n";
  Host.on({"env"}, offline);
  const auto failed = PlanDiskImage(Host, request(BootChoice::Uefi));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to download systemd-boot-efi: apt-get download: exit status 100: E: Unable to "
            "locate package systemd-boot-efi");
}

TEST(BootChoice, TextsAndTheirFirmware) {
  struct Case {
    std::string Text;
    std::optional<Firmware> WithKernel;
    std::optional<Firmware> Without;
  };
  // An empty text counts as auto. nullopt stands for a refusal: bios, uefi and hybrid demand a
  // kernel, while auto and none can also do without one.
  const std::vector<Case> cases = {
      {"", Firmware::Hybrid, Firmware::None},     {"auto", Firmware::Hybrid, Firmware::None},
      {"bios", Firmware::Bios, std::nullopt},     {"uefi", Firmware::Uefi, std::nullopt},
      {"hybrid", Firmware::Hybrid, std::nullopt}, {"none", Firmware::None, Firmware::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto choice = ParseBootChoice(c.Text);
    ASSERT_TRUE(choice);
    const auto with = ResolveBoot(*choice, true);
    const auto without = ResolveBoot(*choice, false);
    EXPECT_EQ(with ? std::optional(*with) : std::nullopt, c.WithKernel);
    EXPECT_EQ(without ? std::optional(*without) : std::nullopt, c.Without);
  }
  // The text must match exactly: capitals, other names and a leading blank are all refused, and
  // the message quotes the text as it was given.
  for (const std::string bad : {"BIOS", "efi", "both", " auto"}) {
    const auto choice = ParseBootChoice(bad);
    ASSERT_FALSE(choice) << bad;
    EXPECT_EQ(choice.error().message(),
              "unknown output.boot \"" + bad + "\": use auto, bios, uefi, hybrid or none");
  }
}

TEST(FindKernel, TakesTheNewestRegularKernelAndItsInitrd) {
  test::TempDir tmp;
  const fs::path t = tmp / "t";
  // A tree without a kernel is a valid answer and not an error: the result holds a value, and that
  // value is an empty optional.
  EXPECT_EQ(FindKernel(t).value(), std::nullopt);  // no boot directory at all
  test::Write(t / "boot/config-6.12.9-amd64", "");
  EXPECT_EQ(FindKernel(t).value(), std::nullopt);
  // Compared as text, 6.12.9 would come after 6.12.10, so this pair shows that the numbers in the
  // versions are compared as numbers.
  test::Write(t / "boot/vmlinuz-6.12.9-amd64", "123456789");
  test::Write(t / "boot/vmlinuz-6.12.10-amd64", "1234567890");
  test::Write(t / "boot/initrd.img-6.12.10-amd64", "12345");
  test::Write(t / "boot/initrd.img-6.12.9-amd64", "1");
  fs::create_symlink("/nowhere", t / "boot/vmlinuz-7.0");  // dangling: not a kernel
  fs::create_directories(t / "boot/vmlinuz-8.0");          // a directory: not a kernel
  const auto found = FindKernel(t);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Version, "6.12.10-amd64");
  EXPECT_EQ((*found)->Kernel, "boot/vmlinuz-6.12.10-amd64");
  EXPECT_EQ((*found)->Initrd, "boot/initrd.img-6.12.10-amd64");
  // Kernel and initrd together, 10 + 5 bytes. The files of the older version are left out.
  EXPECT_EQ((*found)->Bytes, 15);
  // A kernel reached through an absolute link is read inside the tree.
  fs::remove(t / "boot/vmlinuz-6.12.10-amd64");
  test::Write(t / "opt/k/vmlinuz", "abc");
  // The version still comes from the name of the link in boot, while the path in the result is
  // that of the file it leads to, relative to the tree.
  fs::create_symlink("/opt/k/vmlinuz", t / "boot/vmlinuz-6.12.10-amd64");
  const auto linked = FindKernel(t);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->Kernel, "opt/k/vmlinuz");
}

// Files are resolved against the tree as the image will see them; what cannot be placed says
// why, the tree is never written.
TEST(PlacementPlanner, ResolvesInsideTheTreeAndRefusesWhatCannotBePlaced) {
  test::TempDir tmp;
  const fs::path t = tmp / "t";
  test::Write(t / "etc/fstab", "x");
  fs::permissions(t / "etc/fstab", fs::perms(0640));
  // The same absolute path is used twice: as a real file outside the tree and as a directory
  // inside it that lacks the file. A planner that followed the link on the host would report an
  // existing file to replace.
  test::Write(tmp / "host/etc/hosts", "host's own");
  fs::create_symlink(tmp / "host/etc/hosts", t / "etc/hosts");  // absolute: inside the tree
  fs::create_directories(t / (tmp / "host/etc").relative_path());
  fs::create_symlink("/etc/loop", t / "etc/loop");
  test::Write(t / "boot", "a file");
  fs::create_directories(t / "etc/dir");
  // The planner is shared by all cases and remembers what it has placed, so the order of the table
  // matters.
  PlacementPlanner planner(t);
  struct Case {
    ImageFile File;
    std::string Result;  // "path:mode:replaces" per entry, or the error
  };
  // Writes the mode in octal and joins the entries with blanks; an empty list becomes an empty
  // text. An error gives its message, so both outcomes fit into one column.
  const auto show = [](const Result<std::vector<Placement>>& r) {
    if (!r) return r.error().message();
    std::vector<std::string> parts;
    for (const auto& p : *r) parts.push_back(fmt::format("{}:{:o}:{}", p.Path, p.Mode, p.Replaces));
    return fmt::format("{}", fmt::join(parts, " "));
  };
  // A replaced file keeps its mode, 0640; with the last flag set it gains the execute bits, 0640 |
  // 0111 = 0751. A directory brings its missing parents along, a file does not, hence the error
  // for etc/x/y. The file var/lib/a/b/c can be placed only because the case before it added the
  // directory. An existing directory needs no entry, and the mode asked for is ignored.
  const std::vector<Case> cases = {
      {{"etc/fstab", false, "", 0644, false}, "/etc/fstab:640:true"},
      {{"etc/fstab", false, "", 0644, true}, "/etc/fstab:751:true"},
      {{"etc/new", false, "", 0600, false}, "/etc/new:600:false"},
      {{"etc/hosts", false, "", 0644, false}, (tmp / "host/etc/hosts").string() + ":644:false"},
      {{"etc/x/y", false, "", 0644, false}, "open /etc/x/y: No such file or directory"},
      {{"etc/dir", false, "", 0644, false}, "open /etc/dir: Is a directory"},
      {{"boot/cmdline.txt", false, "", 0644, false}, "open /boot/cmdline.txt: Not a directory"},
      {{"boot", true, "", 0755, false}, "mkdir /boot: Not a directory"},
      {{"etc/loop", false, "", 0644, false}, "too many levels of symbolic links: etc/loop"},
      {{"var/lib/a/b", true, "", 0700, false},
       "/var:755:false /var/lib:755:false /var/lib/a:755:false /var/lib/a/b:700:false"},
      {{"var/lib/a/b/c", false, "", 0644, false}, "/var/lib/a/b/c:644:false"},
      {{"etc", true, "", 0700, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File.Path);
    EXPECT_EQ(show(planner.resolve(c.File)), c.Result);
  }
  // The directories placed above exist in the memory of the planner only.
  EXPECT_FALSE(fs::exists(t / "var"));
  EXPECT_EQ(ReadFile(tmp / "host/etc/hosts").value_or(""), "host's own");
}

TEST(Debugfs, PathsAreQuotedOrRefusedAndOnlyRealComplaintsCount) {
  EXPECT_EQ(DebugfsQuote("/etc/my file").value(), "\"/etc/my file\"");
  // A quote would end the quoted name, and a line break would start a new command in the script,
  // such as the rm here. Such paths are therefore refused and not rewritten.
  for (const std::string bad : {"/a\"b", "/a\nrm /etc/passwd", "/a\rb"}) {
    EXPECT_FALSE(DebugfsQuote(bad)) << bad;
  }
  const std::string script = "rm \"/a\"\nwrite \"/s/0\" \"/a\"\n";
  // debugfs repeats each command of the script behind its prompt. These echoes, the banner, the
  // line about the inode and blank lines are not complaints. An echo is recognised by comparing it
  // with the script, as real errors can begin with "debugfs: " too.
  EXPECT_EQ(DebugfsComplaints("debugfs 1.47.0 (5-Feb-2023)\ndebugfs: rm \"/a\"\n"
                              "debugfs: write \"/s/0\" \"/a\"\nAllocated inode: 13\n\n",
                              script),
            "");
  // An echo of a command that was not given is someone else's line.
  EXPECT_EQ(
      DebugfsComplaints("debugfs: Bad magic number in super-block while trying to open x\n"
                        "rm: Filesystem not open\n",
                        script),
      "debugfs: Bad magic number in super-block while trying to open x\nrm: Filesystem not open");
}

TEST(Sizes, ReadAsPeopleWriteThem) {
  EXPECT_EQ(FormatSize(5 * kGiB), "5 GiB");
  EXPECT_EQ(FormatSize(256 * kMiB), "256 MiB");
  // Whole numbers stand without decimals and others with two: 3000 / 1024 = 2.929 becomes 2.93.
  // Below one KiB the bytes are written out.
  EXPECT_EQ(FormatSize(kGiB + kGiB / 2), "1.50 GiB");
  EXPECT_EQ(FormatSize(3000), "2.93 KiB");
  EXPECT_EQ(FormatSize(17), "17 bytes");
  // A 5 GiB file system leaves room for about 4.8 GiB of files; tiny ones for nothing.
  EXPECT_GT(Ext4Capacity(5 * kGiB), 47 * kGiB / 10);
  EXPECT_LT(Ext4Capacity(5 * kGiB), 49 * kGiB / 10);
  EXPECT_LT(Ext4Capacity(100 * kMiB), 95 * kMiB);
  EXPECT_EQ(Ext4Capacity(0), 0);
}

TEST(CopyInto, WritesTheDataAtTheOffsetAndKeepsTheRest) {
  test::TempDir tmp;
  const fs::path source = tmp / "source";
  ASSERT_TRUE(CreateSparseFile(source, 8 * kMiB));
  {
    // The mode "r+" keeps the file and its 8 MiB. With "w" it would be cut to nothing and end
    // right behind the text.
    std::FILE* f = std::fopen(source.c_str(), "r+");
    std::fseek(f, 3 * kMiB, SEEK_SET);
    std::fputs("data in the middle", f);
    std::fclose(f);
  }
  const fs::path target = tmp / "target";
  test::Write(target, std::string(16 * kMiB, 'T'));
  // The 8 MiB of the source land on 4 to 12 MiB of the target, so the text from 3 MiB must be
  // found at 3 + 4 = 7 MiB. The 4 MiB in front and the 4 MiB behind keep their T, and the size
  // stays at 16 MiB.
  ASSERT_TRUE(CopyInto(source, target, 4 * kMiB));
  const std::string bytes = ReadFile(target).value();
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(16 * kMiB));
  EXPECT_EQ(bytes.substr(0, 4 * kMiB), std::string(4 * kMiB, 'T'));
  EXPECT_EQ(bytes.substr(7 * kMiB, 18), "data in the middle");
  EXPECT_EQ(bytes.substr(12 * kMiB), std::string(4 * kMiB, 'T'));
  const auto missing = CopyInto(tmp / "none", target, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vantrel::disk
