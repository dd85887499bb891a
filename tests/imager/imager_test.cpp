#include "imager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "support/fake_host.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "disk/sparse.hpp"
#include "imager/transcript.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

constexpr const char* kKernel = "boot/vmlinuz-6.12.9-amd64";

std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// One run of the tool against a fake host whose disk tools answer as on this machine; what
// debugfs is told to write into the image is kept for the test to read.
struct Rig {
  Rig() {
    vantrel::test::write(rootfs / "etc/hostname", "rig\n");
    vantrel::test::write(dir / "gptmbr.bin", std::string(440, 'M'));
    fs::create_directories(settings.work_dir);
    settings.mount_point = dir / "mnt";
    settings.disk.cache_dir = dir / "cache";
    settings.disk.mbr_candidates = {dir / "gptmbr.bin"};
    settings.disk.uuids = [n = 0]() mutable { return uuid(++n); };
    FakeHost::Reply version;
    version.output = "mke2fs 1.47.0 (5-Feb-2023)\n";
    host.on({"mkfs.ext4", "-V"}, version);
    FakeHost::Reply du;
    du.output = "314572800\t" + rootfs.string() + "\n";
    host.on({"sudo", "du"}, du);
    FakeHost::Reply create;
    create.effect = [](const Command& c) { (void)disk::CreateSparseFile(c.args[3], 5 * disk::kGiB); };
    host.on({"qemu-img", "create"}, create);
    FakeHost::Reply debugfs;
    debugfs.effect = [this](const Command& c) { keep(c.args[2]); };
    host.on({"debugfs"}, debugfs);
  }

  void addKernel() {
    vantrel::test::write(rootfs / kKernel, "kernel");
    vantrel::test::write(rootfs / "usr/lib/systemd/boot/efi/systemd-bootx64.efi", "MZ");
  }

  // path inside the image -> content written there, "<dir>" for a directory.
  void keep(const std::string& commands) {
    for (const auto& line : expect::lines_of(read_file(commands).value_or(""))) {
      const auto f = split_fields(line);
      const auto unquote = [](const std::string& s) { return s.substr(1, s.size() - 2); };
      if (f[0] == "write") placed[unquote(f[2])] = read_file(unquote(f[1])).value_or("?");
      if (f[0] == "mkdir") placed[unquote(f[1])] = "<dir>";
      if (f[0] == "sif" && f[2] == "mode") modes[unquote(f[1])] = f[3];
    }
  }

  struct Ran {
    int status;
    std::string out;
    std::vector<std::string> lines;
  };
  Ran run(const std::vector<std::string>& args) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    const int status = RunImager(args, host, out, settings);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return {status, text, expect::lines_of(text)};
  }
  Ran run() { return run({rootfs.string(), image}); }

  expect::Places places(bool kernel = false) const {
    return {rootfs.string(), image, kernel ? kKernel : ""};
  }
  std::string scratch(const std::string& name) const {
    return (settings.work_dir / "disk-work" / name).string();
  }
  std::string e2fs() const { return image + "?offset=1048576"; }

  // Every child of a complete run, in order.
  Argvs commands(bool bootable) const {
    const std::string rootKiB = std::to_string((bootable ? 4862 : 5118) * 1024);
    Argvs all = {
        {"mkfs.ext4", "-V"},
        {"sudo", "du", "-s", "-B1", rootfs.string()},
        {"qemu-img", "create", "-f", "raw", image, "5G"},
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image},
        {"sudo", "mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", uuid(bootable ? 4 : 3), "-d",
         rootfs.string(), "-E", "offset=1048576", image, rootKiB + "k"},
        {"debugfs", "-w", "-f", scratch("debugfs.cmd"), e2fs()},
        {"e2fsck", "-f", "-n", e2fs()},
    };
    if (!bootable) return all;
    const std::string esp = scratch("boot-partition.img");
    const Argvs boot = {
        {"mkfs.vfat", "-F", "32", "-s", "1", "-n", "EFI", "--mbr=n", "-h", "9959424", esp},
        {"mmd", "-i", esp, "::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"},
        {"sudo", "mcopy", "-i", esp, (rootfs / kKernel).string(), "::/vmlinuz"},
        {"mcopy", "-i", esp, scratch("syslinux.cfg"), "::/syslinux.cfg"},
        {"syslinux", "--install", esp},
        {"sudo", "mcopy", "-i", esp, (rootfs / "usr/lib/systemd/boot/efi/systemd-bootx64.efi").string(),
         "::/EFI/BOOT/BOOTX64.EFI"},
        {"mcopy", "-i", esp, scratch("loader.conf"), "::/loader/loader.conf"},
        {"mcopy", "-i", esp, scratch("vantrel.conf"), "::/loader/entries/vantrel.conf"},
    };
    all.insert(all.end(), boot.begin(), boot.end());
    return all;
  }

  vantrel::test::TempDir dir;
  fs::path rootfs = dir / "rootfs";
  std::string image = (dir / "out.img").string();
  FakeHost host;
  ImagerSettings settings = [this] {
    ImagerSettings s;
    s.work_dir = dir / "work";
    return s;
  }();
  std::map<std::string, std::string> placed;
  std::map<std::string, std::string> modes;
};

TEST(MinimalImager, RootfsWithoutKernelGetsThePlainImageAndSaysItWillNotBoot) {
  Rig rig;
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.lines, ElementsAreArray(expect::success_lines(rig.places())));
  EXPECT_EQ(rig.host.argvs(), rig.commands(false));
  EXPECT_EQ(rig.host.commands()[2].output, OutputMode::PassThrough);
  // The tool's files, byte for byte; rcS executable; syslinux.cfg as the tool always wrote it.
  EXPECT_EQ(rig.placed, (std::map<std::string, std::string>{
                            {"/boot", "<dir>"},
                            {"/etc/fstab", std::string(bootfiles::kFstab)},
                            {"/etc/inittab", std::string(bootfiles::kInittab)},
                            {"/etc/init.d", "<dir>"},
                            {"/etc/init.d/rcS", std::string(bootfiles::kRcS)},
                            {"/boot/cmdline.txt", "root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n"},
                            {"/boot/syslinux.cfg", std::string(bootfiles::kSyslinuxCfg)},
                        }));
  EXPECT_EQ(rig.modes["/etc/init.d/rcS"], "0100755");
  EXPECT_FALSE(fs::exists(rig.rootfs / "boot"));
}

TEST(MinimalImager, RootfsWithKernelGetsBothBootLoaders) {
  Rig rig;
  rig.addKernel();
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.lines, ElementsAreArray(expect::success_lines(rig.places(true))));
  EXPECT_EQ(rig.host.argvs(), rig.commands(true));
  EXPECT_EQ(rig.placed["/etc/fstab"], bootfiles::FstabWithRoot("UUID=" + uuid(4)));
  // The loader configuration lives in the boot partition; none is put into /boot.
  EXPECT_EQ(rig.placed.count("/boot/syslinux.cfg"), 0u);
}

TEST(MinimalImager, WithoutArgumentsPrintsTheUsageAndStartsNothing) {
  Rig rig;
  const auto ran = rig.run(std::vector<std::string>{});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_TRUE(rig.host.commands().empty());
}

TEST(MinimalImager, MissingRootfsEndsTheRunBeforeAnyChild) {
  Rig rig;
  const std::string missing = (rig.dir / "no such rootfs").string();
  const auto ran = rig.run({missing, rig.image});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.lines, ElementsAreArray(Argv{
                             "Creating working minimal bootable image from rootfs: " + missing,
                             "Output: " + rig.image,
                             "Error: rootfs path does not exist: " + missing,
                         }));
  EXPECT_TRUE(rig.host.commands().empty());
}

struct Failure {
  std::string name;
  std::function<void(Rig&)> arrange;
  std::size_t lines;     // lines of a complete run printed before the error line
  std::string error;
};

// Each essential failure prints its error line and ends with status 1; nothing is left behind.
TEST(MinimalImager, EssentialFailuresPrintTheirErrorAndExitWithOne) {
  const auto failing = [](Argv prefix) {
    return [=](Rig& r) {
      FakeHost::Reply broken;
      broken.exit_status = 1;
      broken.output = "it broke\n";
      r.host.on(prefix, broken);
    };
  };
  const std::vector<Failure> failures = {
      {"du fails", failing({"sudo", "du"}), 2, "Error preparing image: failed to measure rootfs: du: exit status 1: it broke"},
      {"qemu-img missing", [](Rig& r) { r.host.uninstall("qemu-img"); }, 4,
       "Error creating image: exec: \"qemu-img\": executable file not found in $PATH"},
      {"partition table", failing({"sfdisk"}), 9,
       "Error creating partition table: sfdisk: exit status 1: it broke"},
      {"format", failing({"sudo", "mkfs.ext4"}), 10,
       "Error formatting partition: mkfs.ext4: exit status 1: it broke"},
      {"boot files", failing({"debugfs"}), 11, "Error writing boot files: debugfs: exit status 1: it broke"},
      {"check", failing({"e2fsck"}), 12, "Error checking filesystem: e2fsck: exit status 1: it broke"},
      {"boot partition", [&](Rig& r) { r.addKernel(); failing({"mkfs.vfat"})(r); }, 13,
       "Error creating EFI system partition: mkfs.vfat: exit status 1: it broke"},
      {"syslinux", [&](Rig& r) { r.addKernel(); failing({"syslinux"})(r); }, 14,
       "Error installing syslinux: syslinux: exit status 1: it broke"},
      {"systemd-boot", [&](Rig& r) { r.addKernel(); failing({"mcopy", "-i"})(r); }, 14,
       "Error installing syslinux: mcopy: exit status 1: it broke"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    Rig rig;
    f.arrange(rig);
    const auto ran = rig.run();
    EXPECT_EQ(ran.status, 1);
    const bool kernel = fs::exists(rig.rootfs / kKernel);
    auto lines = expect::success_lines(rig.places(kernel));
    lines.resize(f.lines);
    if (f.name == "du fails") lines.resize(2);
    lines.push_back(f.error);
    EXPECT_THAT(ran.lines, ElementsAreArray(lines));
    EXPECT_TRUE(fs::is_empty(rig.settings.work_dir));
  }
}

TEST(MinimalImager, RootfsWithoutEtcWarnsForFstabAndInittabAndWritesTheRest) {
  Rig rig;
  fs::remove_all(rig.rootfs / "etc");
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  const auto p = rig.places();
  const auto expected = expect::joined(
      expect::joined(expect::joined(expect::lines_until_image(p),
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
                     expect::disk_lines(p)),
      expect::summary_lines(p));
  EXPECT_THAT(ran.lines, ElementsAreArray(expected));
  EXPECT_EQ(rig.placed.count("/etc/fstab"), 0u);
  EXPECT_EQ(rig.placed["/etc"], "<dir>");  // made for init.d, as a recursive mkdir does
  EXPECT_EQ(rig.placed["/etc/init.d/rcS"], bootfiles::kRcS);
  EXPECT_EQ(rig.placed["/boot/cmdline.txt"].size(), 45u);
}

TEST(MinimalImager, AnUnresolvableBootFileWarnsAndTheRestIsWritten) {
  Rig rig;
  fs::create_directories(rig.rootfs / "etc/init.d");
  fs::create_symlink("/etc/init.d/rcS", rig.rootfs / "etc/init.d/rcS");
  vantrel::test::write(rig.rootfs / "etc/inittab", "old");
  fs::permissions(rig.rootfs / "etc/inittab", fs::perms(0600));
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.lines, ::testing::Contains("Warning: could not create rcS: too many levels of "
                                             "symbolic links: etc/init.d/rcS"));
  EXPECT_EQ(rig.placed.count("/etc/init.d/rcS"), 0u);
  // An existing file is replaced and keeps its mode.
  EXPECT_EQ(rig.placed["/etc/inittab"], bootfiles::kInittab);
  EXPECT_EQ(rig.modes["/etc/inittab"], "0100600");
}

}  // namespace
}  // namespace vantrel::imager
