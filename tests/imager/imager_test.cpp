/*
 * Calls RunImager in-process with a scripted FakeHost and judges a run by its exit status, its
 * printed lines, the argument vectors of its children and the content its debugfs script would
 * place in the image. A Rig supplies the temporary rootfs, the settings and the default replies.
 * Tests change the rootfs or the replies first and then call run, since the run acts on what it
 * finds at that moment. The expected lines come from the expect helpers and the expected children
 * from Rig::commands, so a change of step order has to be made in both.
 */
#include "imager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "disk/sparse.hpp"
#include "imager/transcript.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// Relative on purpose: joining an absolute path to Rootfs with the / operator would discard
// Rootfs.
constexpr const char* kKernel = "boot/vmlinuz-6.12.9-amd64";

// Predictable in place of random: uuid(4) is 00000004-0000-4000-8000-000000000000, so a test can
// tell which draw a UUID came from.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// One run of the tool against a fake host whose disk tools answer as on this machine; what
// debugfs is told to write into the image is kept for the test to read.
struct Rig {
  Rig() {
    vantrel::test::Write(Rootfs / "etc/hostname", "rig\n");
    vantrel::test::Write(Dir / "gptmbr.bin", std::string(440, 'M'));
    fs::create_directories(Settings.WorkDir);
    Settings.MountPoint = Dir / "mnt";
    Settings.Disk.CacheDir = Dir / "cache";
    Settings.Disk.MbrCandidates = {Dir / "gptmbr.bin"};
    // The counter lives in the lambda and starts anew for each Rig. The root filesystem gets the
    // third UUID drawn in a plain run and the fourth in a bootable one, which commands() relies
    // on; an extra draw before it would shift both.
    Settings.Disk.Uuids = [n = 0]() mutable { return uuid(++n); };
    FakeHost::Reply version;
    version.Output = "mke2fs 1.47.0 (5-Feb-2023)\n";
    Host.on({"mkfs.ext4", "-V"}, version);
    FakeHost::Reply du;
    // 300 MiB in bytes (300 * 1048576), then a tab and the path, as du prints with -B1.
    du.Output = "314572800\t" + Rootfs.string() + "\n";
    Host.on({"sudo", "du"}, du);
    FakeHost::Reply create;
    // Args leaves out the program name: of "qemu-img create -f raw IMAGE 5G", Args[3] is IMAGE.
    // The file gets the 5 GiB asked for but is sparse, so it takes up next to no disk space.
    create.Effect = [](const Command& c) {
      (void)disk::CreateSparseFile(c.Args[3], 5 * disk::kGiB);
    };
    Host.on({"qemu-img", "create"}, create);
    FakeHost::Reply debugfs;
    // Args[2] is the script after -w and -f. It is read while the fake child runs, because the
    // work directory is expected to be empty once a run has ended. The lambda holds this, so a Rig
    // must stay where it was built.
    debugfs.Effect = [this](const Command& c) { keep(c.Args[2]); };
    Host.on({"debugfs"}, debugfs);
  }

  // Has to be called before run. Expectations for such a run need places(true) and commands(true),
  // as both default to or describe the plain image otherwise.
  void addKernel() {
    vantrel::test::Write(Rootfs / kKernel, "kernel");
    vantrel::test::Write(Rootfs / "usr/lib/systemd/boot/efi/systemd-bootx64.efi", "MZ");
  }

  // path inside the image -> content written there, "<dir>" for a directory.
  void keep(const std::string& commands) {
    // A script line such as: write "/tmp/x" "/etc/fstab" stores the content of /tmp/x under
    // /etc/fstab. A script that cannot be read leaves both maps as they were, and a source file
    // that cannot be read is recorded as "?".
    for (const auto& line : expect::LinesOf(ReadFile(commands).value_or(""))) {
      const auto f = SplitFields(line);
      // Drops the first and last character without looking at them, so it fits only fields that
      // are quoted.
      const auto unquote = [](const std::string& s) { return s.substr(1, s.size() - 2); };
      if (f[0] == "write") Placed[unquote(f[2])] = ReadFile(unquote(f[1])).value_or("?");
      if (f[0] == "mkdir") Placed[unquote(f[1])] = "<dir>";
      if (f[0] == "sif" && f[2] == "mode") Modes[unquote(f[1])] = f[3];
    }
  }

  struct Ran {
    int Status;
    std::string Out;
    std::vector<std::string> Lines;
  };
  // The buffer and size of open_memstream are settled only after a flush or close, hence fclose
  // before the text is copied. The buffer comes from malloc and belongs to the caller, hence free.
  Ran run(const std::vector<std::string>& args) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    const int status = RunImager(args, Host, out, Settings);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return {status, text, expect::LinesOf(text)};
  }
  Ran run() { return run({Rootfs.string(), Image}); }

  expect::Places places(bool kernel = false) const {
    return {Rootfs.string(), Image, kernel ? kKernel : ""};
  }
  std::string scratch(const std::string& name) const {
    return (Settings.WorkDir / "disk-work" / name).string();
  }
  // The e2fsprogs notation for a filesystem that starts inside a file, here 1 MiB in, the same
  // offset that mkfs.ext4 gets through -E.
  std::string e2fs() const { return Image + "?offset=1048576"; }

  // Every child of a complete run, in order.
  Argvs commands(bool bootable) const {
    // The image has 5120 MiB. The plain root filesystem takes 5118, leaving 1 MiB before it and 1
    // after; the bootable one gives up another 256 for the boot partition. mkfs.ext4 is told the
    // size in KiB, so 4862 MiB becomes 4978688k.
    const std::string rootKiB = std::to_string((bootable ? 4862 : 5118) * 1024);
    Argvs all = {
        {"mkfs.ext4", "-V"},
        {"sudo", "du", "-s", "-B1", Rootfs.string()},
        {"qemu-img", "create", "-f", "raw", Image, "5G"},
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", Image},
        {"sudo", "mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", uuid(bootable ? 4 : 3), "-d",
         Rootfs.string(), "-E", "offset=1048576", Image, rootKiB + "k"},
        {"debugfs", "-w", "-f", scratch("debugfs.cmd"), e2fs()},
        {"e2fsck", "-f", "-n", e2fs()},
    };
    // The boot partition's children come strictly after the filesystem check, so both kinds of run
    // share the sequence above and differ there only in UUID and size.
    if (!bootable) return all;
    const std::string esp = scratch("boot-partition.img");
    // The -h value is the partition's start in 512-byte sectors: (1 + 4862) MiB * 2048 = 9959424.
    // It has to move along with the root filesystem's size. Only the copies that read from the
    // rootfs go through sudo; those from the work directory do not.
    const Argvs boot = {
        {"mkfs.vfat", "-F", "32", "-s", "1", "-n", "EFI", "--mbr=n", "-h", "9959424", esp},
        {"mmd", "-i", esp, "::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"},
        {"sudo", "mcopy", "-i", esp, (Rootfs / kKernel).string(), "::/vmlinuz"},
        {"mcopy", "-i", esp, scratch("syslinux.cfg"), "::/syslinux.cfg"},
        {"syslinux", "--install", esp},
        {"sudo", "mcopy", "-i", esp,
         (Rootfs / "usr/lib/systemd/boot/efi/systemd-bootx64.efi").string(),
         "::/EFI/BOOT/BOOTX64.EFI"},
        {"mcopy", "-i", esp, scratch("loader.conf"), "::/loader/loader.conf"},
        {"mcopy", "-i", esp, scratch("vantrel.conf"), "::/loader/entries/vantrel.conf"},
    };
    all.insert(all.end(), boot.begin(), boot.end());
    return all;
  }

  // Declared first because the initializers of Rootfs, Image and Settings read it, and members are
  // initialized in order of declaration.
  vantrel::test::TempDir Dir;
  fs::path Rootfs = Dir / "rootfs";
  std::string Image = (Dir / "out.img").string();
  FakeHost Host;
  ImagerSettings Settings = [this] {
    ImagerSettings s;
    s.WorkDir = Dir / "work";
    return s;
  }();
  // Keyed by absolute path inside the image. Looking up a missing path with [] adds an empty
  // entry, so absence is tested with count.
  std::map<std::string, std::string> Placed;
  // Octal mode text as given to debugfs, file type included: 0100755 is a regular file with
  // permissions 0755.
  std::map<std::string, std::string> Modes;
};

TEST(MinimalImager, RootfsWithoutKernelGetsThePlainImageAndSaysItWillNotBoot) {
  Rig rig;
  const auto ran = rig.run();
  EXPECT_EQ(ran.Status, 0) << ran.Out;
  EXPECT_THAT(ran.Lines, ElementsAreArray(expect::SuccessLines(rig.places())));
  EXPECT_EQ(rig.Host.argvs(), rig.commands(false));
  // Index 2 is qemu-img create, after the version probe and du.
  EXPECT_EQ(rig.Host.commands()[2].Output, OutputMode::PassThrough);
  // The tool's files, byte for byte; rcS executable; syslinux.cfg as the tool always wrote it.
  EXPECT_EQ(rig.Placed, (std::map<std::string, std::string>{
                            {"/boot", "<dir>"},
                            {"/etc/fstab", std::string(bootfiles::kFstab)},
                            {"/etc/inittab", std::string(bootfiles::kInittab)},
                            {"/etc/init.d", "<dir>"},
                            {"/etc/init.d/rcS", std::string(bootfiles::kRcS)},
                            {"/boot/cmdline.txt", "root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n"},
                            {"/boot/syslinux.cfg", std::string(bootfiles::kSyslinuxCfg)},
                        }));
  EXPECT_EQ(rig.Modes["/etc/init.d/rcS"], "0100755");
  // The new directories exist only in the image; the rootfs given by the user stays as it was.
  EXPECT_FALSE(fs::exists(rig.Rootfs / "boot"));
}

TEST(MinimalImager, RootfsWithKernelGetsBothBootLoaders) {
  Rig rig;
  rig.addKernel();
  const auto ran = rig.run();
  EXPECT_EQ(ran.Status, 0) << ran.Out;
  EXPECT_THAT(ran.Lines, ElementsAreArray(expect::SuccessLines(rig.places(true))));
  EXPECT_EQ(rig.Host.argvs(), rig.commands(true));
  // The same UUID that mkfs.ext4 received with -U, so the fstab entry matches the filesystem it
  // lies on.
  EXPECT_EQ(rig.Placed["/etc/fstab"], bootfiles::FstabWithRoot("UUID=" + uuid(4)));
  // The loader configuration lives in the boot partition; none is put into /boot.
  EXPECT_EQ(rig.Placed.count("/boot/syslinux.cfg"), 0u);
}

TEST(MinimalImager, WithoutArgumentsPrintsTheUsageAndStartsNothing) {
  Rig rig;
  const auto ran = rig.run(std::vector<std::string>{});
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_TRUE(rig.Host.commands().empty());
}

// The check comes even before the mkfs.ext4 version probe, though after the two opening lines.
TEST(MinimalImager, MissingRootfsEndsTheRunBeforeAnyChild) {
  Rig rig;
  const std::string missing = (rig.Dir / "no such rootfs").string();
  const auto ran = rig.run({missing, rig.Image});
  EXPECT_EQ(ran.Status, 1);
  EXPECT_THAT(ran.Lines, ElementsAreArray(Argv{
                             "Creating working minimal bootable image from rootfs: " + missing,
                             "Output: " + rig.Image,
                             "Error: rootfs path does not exist: " + missing,
                         }));
  EXPECT_TRUE(rig.Host.commands().empty());
}

struct Failure {
  std::string Name;
  // Applied to a fresh Rig before its run, on top of the constructor's replies.
  std::function<void(Rig&)> Arrange;
  std::size_t Lines;  // lines of a complete run printed before the error line
  std::string Error;
};

// Each essential failure prints its error line and ends with status 1; nothing is left behind.
TEST(MinimalImager, EssentialFailuresPrintTheirErrorAndExitWithOne) {
  // Replies go by leading arguments: {"sudo", "mkfs.ext4"} breaks the formatting but lets the
  // unprivileged "mkfs.ext4 -V" probe succeed. The du and debugfs cases need the later reply to
  // win over the constructor's for the same prefix. Errors name the program behind sudo and drop
  // the output's final newline.
  const auto failing = [](Argv prefix) {
    return [=](Rig& r) {
      FakeHost::Reply broken;
      broken.ExitStatus = 1;
      broken.Output = "it broke\n";
      r.Host.on(prefix, broken);
    };
  };
  const std::vector<Failure> failures = {
      {"du fails", failing({"sudo", "du"}), 2,
       "Error preparing image: failed to measure rootfs: du: exit status 1: it broke"},
      {"qemu-img missing", [](Rig& r) { r.Host.uninstall("qemu-img"); }, 4,
       "Error creating image: exec: \"qemu-img\": executable file not found in $PATH"},
      {"partition table", failing({"sfdisk"}), 9,
       "Error creating partition table: sfdisk: exit status 1: it broke"},
      {"format", failing({"sudo", "mkfs.ext4"}), 10,
       "Error formatting partition: mkfs.ext4: exit status 1: it broke"},
      {"boot files", failing({"debugfs"}), 11,
       "Error writing boot files: debugfs: exit status 1: it broke"},
      {"check", failing({"e2fsck"}), 12,
       "Error checking filesystem: e2fsck: exit status 1: it broke"},
      {"boot partition",
       [&](Rig& r) {
         // Without a kernel the run would end before mkfs.vfat and succeed.
         r.addKernel();
         failing({"mkfs.vfat"})(r);
       },
       13, "Error creating EFI system partition: mkfs.vfat: exit status 1: it broke"},
      {"syslinux",
       [&](Rig& r) {
         r.addKernel();
         failing({"syslinux"})(r);
       },
       14, "Error installing syslinux: syslinux: exit status 1: it broke"},
      {"systemd-boot",
       [&](Rig& r) {
         r.addKernel();
         // The kernel is copied by "sudo mcopy", which this prefix does not match. The first plain
         // mcopy carries syslinux.cfg, so the error is one of the syslinux step.
         failing({"mcopy", "-i"})(r);
       },
       14, "Error installing syslinux: mcopy: exit status 1: it broke"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.Name);
    Rig rig;
    f.Arrange(rig);
    const auto ran = rig.run();
    EXPECT_EQ(ran.Status, 1);
    const bool kernel = fs::exists(rig.Rootfs / kKernel);
    auto lines = expect::SuccessLines(rig.places(kernel));
    // Cuts the complete transcript at the failing step: "format" keeps 10 lines and the error
    // becomes the eleventh and last.
    lines.resize(f.Lines);
    if (f.Name == "du fails") lines.resize(2);
    lines.push_back(f.Error);
    EXPECT_THAT(ran.Lines, ElementsAreArray(lines));
    // The work directory itself belongs to the caller and stays; only its contents must be gone.
    EXPECT_TRUE(fs::is_empty(rig.Settings.WorkDir));
  }
}

TEST(MinimalImager, RootfsWithoutEtcWarnsForFstabAndInittabAndWritesTheRest) {
  Rig rig;
  fs::remove_all(rig.Rootfs / "etc");
  const auto ran = rig.run();
  // Failing to write a boot file is only a warning, so the run still counts as a success.
  EXPECT_EQ(ran.Status, 0);
  const auto p = rig.places();
  const auto expected = expect::Joined(
      expect::Joined(expect::Joined(expect::LinesUntilImage(p),
                                    {
                                        "Setting up minimal working system...",
                                        "Creating fstab...",
                                        "Warning: could not create fstab: open /etc/fstab: No "
                                        "such file or directory",
                                        "Creating inittab...",
                                        "Warning: could not create inittab: open /etc/inittab: "
                                        "No such file or directory",
                                        "Creating rcS script...",
                                    }),
                     expect::DiskLines(p)),
      expect::SummaryLines(p));
  EXPECT_THAT(ran.Lines, ElementsAreArray(expected));
  EXPECT_EQ(rig.Placed.count("/etc/fstab"), 0u);
  EXPECT_EQ(rig.Placed["/etc"], "<dir>");  // made for init.d, as a recursive mkdir does
  EXPECT_EQ(rig.Placed["/etc/init.d/rcS"], bootfiles::kRcS);
  // The length of the kernel command line the plain image gets: 44 characters and the newline.
  EXPECT_EQ(rig.Placed["/boot/cmdline.txt"].size(), 45u);
}

TEST(MinimalImager, AnUnresolvableBootFileWarnsAndTheRestIsWritten) {
  Rig rig;
  fs::create_directories(rig.Rootfs / "etc/init.d");
  // The absolute target is resolved inside the rootfs, not on the host, so the link points at
  // itself and can never be followed to a file.
  fs::create_symlink("/etc/init.d/rcS", rig.Rootfs / "etc/init.d/rcS");
  vantrel::test::Write(rig.Rootfs / "etc/inittab", "old");
  fs::permissions(rig.Rootfs / "etc/inittab", fs::perms(0600));
  const auto ran = rig.run();
  EXPECT_EQ(ran.Status, 0);
  EXPECT_THAT(ran.Lines, ::testing::Contains("Warning: could not create rcS: too many levels of "
                                             "symbolic links: etc/init.d/rcS"));
  EXPECT_EQ(rig.Placed.count("/etc/init.d/rcS"), 0u);
  // An existing file is replaced and keeps its mode.
  EXPECT_EQ(rig.Placed["/etc/inittab"], bootfiles::kInittab);
  // The 0600 set above, with the regular file type bits in front.
  EXPECT_EQ(rig.Modes["/etc/inittab"], "0100600");
}

}  // namespace
}  // namespace vantrel::imager
