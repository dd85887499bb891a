// Runs the built minimal-imager as a process, with stub programs in place of the disk tools.
// Its mount point is a fixed name in /tmp, so each run gets a mount namespace of its own in which
// a directory of the test is /tmp: nothing it creates there reaches the host's /tmp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/host.hpp"
#include "bootfiles/boot_files.hpp"
#include "imager/transcript.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Argv = std::vector<std::string>;
using vantrel::test::ProgramResult;

constexpr const char* kLoop = "/tmp/dev/loop9";
constexpr const char* kMountPoint = "/tmp/vantrel-mount";

// Why this machine cannot give a run its own mount namespace, if it cannot.
std::optional<std::string> namespaceProblem() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    const auto unshare = find_on_path("unshare");
    const auto mount = find_on_path("mount");
    if (!unshare || !mount) return "unshare or mount is not installed";
    const auto probe = vantrel::test::run_program(
        {unshare->string(), "--mount", mount->string(), "--bind", "/tmp", "/tmp"});
    if (probe.exit_code == 0) return std::nullopt;
    return "cannot create a private mount namespace with unshare --mount: " + probe.err;
  }();
  return problem;
}

// A private /tmp for one run: stub programs, a few real ones, a working directory and a log of
// every logged child's argument vector.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(tmp_ / "stubs");
    fs::create_directories(tmp_ / "tools");
    fs::create_directories(tmp_ / "work");
    fs::create_directories(tmp_ / "dev");
    // The build tree may itself lie below /tmp, which the run hides: take a copy along.
    fs::create_directories(tmp_ / "bin");
    fs::copy_file(MINIMAL_IMAGER_BINARY, tmp_ / "bin/minimal-imager");
    // The boot files and the copy go through the real programs, as root would run them. Each
    // program logs itself, so the log reads the same whether a run is root's (programs started
    // directly) or a user's (behind sudo, which is transparent here).
    for (const char* real : {"tee", "cp", "chown", "chmod"}) {
      fs::create_symlink(find_on_path(real).value(), tmp_ / "tools" / real);
      stub(real, logged(real) + "exec /tmp/tools/" + real + " \"$@\"");
    }
    stub("sudo", "exec \"$@\"");
    stub("qemu-img", logged("qemu-img"));
    stub("losetup", logged("losetup") + "if [ \"$1\" = --find ]; then echo " + std::string(kLoop) + "; fi");
    // Partitioning makes the partition's device node, as the kernel does.
    stub("parted", logged("parted") + "if [ \"$2\" = mkpart ]; then : > \"$1p1\"; fi");
    for (const char* tool : {"mkfs.ext4", "mount", "umount", "extlinux", "syslinux"}) {
      stub(tool, logged(tool) + "exit 0");
    }
  }

  static std::string logged(const std::string& name) {
    return "printf '%s\\n' '== " + name + "' \"$@\" >> /tmp/argv.log\n";
  }
  void stub(const std::string& name, const std::string& body) {
    vantrel::test::write_stub(tmp_ / "stubs", name, body);
  }
  void unstub(const std::string& name) { fs::remove(tmp_ / "stubs" / name); }

  // Where a path of the run's /tmp lies on the host.
  fs::path outside(const std::string& inside) const {
    return tmp_ / fs::path(inside).lexically_relative("/tmp");
  }

  ProgramResult run(const Argv& args) const {
    // The script's own programs are named by full path: PATH already points into the new /tmp.
    Argv argv = {find_on_path("unshare").value().string(),
                 "--mount",
                 "--propagation",
                 "private",
                 "/bin/sh",
                 "-c",
                 "\"$1\" --bind \"$2\" /tmp && cd /tmp/work && shift 2 && exec \"$@\"",
                 "sandbox",
                 find_on_path("mount").value().string(),
                 tmp_.string(),
                 "/tmp/bin/minimal-imager"};
    argv.insert(argv.end(), args.begin(), args.end());
    vantrel::test::ProgramOptions options;
    options.env["PATH"] = "/tmp/stubs:/tmp/tools";
    return vantrel::test::run_program(argv, options);
  }

  // Argument vectors of the logged children, program first, in order.
  std::vector<Argv> children() const {
    std::vector<Argv> all;
    for (const auto& line :
         expect::lines_of(vantrel::test::slurp(tmp_ / "argv.log").value_or(""))) {
      if (line.rfind("== ", 0) == 0) {
        all.push_back({line.substr(3)});
      } else if (!all.empty()) {
        all.back().push_back(line);
      }
    }
    return all;
  }

 private:
  vantrel::test::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
};

class MinimalImagerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = namespaceProblem()) GTEST_SKIP() << *problem;
    fs::create_directories(box.outside(rootfs) / "etc");
    vantrel::test::write(box.outside(rootfs) / "etc/hostname", "box\n");
  }

  expect::Places places() const { return {rootfs, image, kMountPoint, kLoop}; }
  std::vector<std::string> failedAt(std::size_t lines, const std::string& error,
                                    std::vector<std::string> cleanup) const {
    auto expected = expect::lines_until_copy(places());
    expected.resize(lines);
    expected.push_back(error);
    return expect::joined(expected, cleanup);
  }

  Sandbox box;
  std::string rootfs = "/tmp/rootfs";
  std::string image = "/tmp/work/disk.img";
};

TEST_F(MinimalImagerProgram, WithoutArgumentsPrintsTheUsageOnStandardOutput) {
  const auto ran = box.run({});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(box.children().empty());
}

TEST_F(MinimalImagerProgram, MissingRootfsCreatesNoImage) {
  const auto ran = box.run({"/tmp/absent", image});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_THAT(
      expect::lines_of(ran.out),
      ElementsAreArray(Argv{"Creating working minimal bootable image from rootfs: /tmp/absent",
                            "Output: " + image, "Error: rootfs path does not exist: /tmp/absent"}));
  EXPECT_TRUE(box.children().empty());
  EXPECT_TRUE(fs::is_empty(box.outside("/tmp/work")));
}

TEST_F(MinimalImagerProgram, EssentialFailuresPrintTheirErrorAndCleanUp) {
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::string> body;  // nullopt: the program is missing
    std::vector<std::string> lines;
    std::vector<Argv> children;
  };
  const Argv qemu = {"qemu-img", "create", "-f", "raw", image, "5G"};
  const Argv attach = {"losetup", "--find", "--show", image};
  const Argv mklabel = {"parted", kLoop, "mklabel", "gpt"};
  const Argv mkpart = {"parted", kLoop, "mkpart", "primary", "ext4", "1MiB", "100%"};
  const Argv format = {"mkfs.ext4", std::string(kLoop) + "p1"};
  const Argv mount = {"mount", std::string(kLoop) + "p1", kMountPoint};
  const Argv copy = {"cp", "-a", rootfs + "/.", std::string(kMountPoint) + "/"};
  const Argv umount = {"umount", kMountPoint};
  const Argv detach = {"losetup", "-d", kLoop};
  const auto p = places();
  const std::vector<Case> cases = {
      {"no qemu-img",
       "qemu-img",
       std::nullopt,
       failedAt(3, "Error creating image: exec: \"qemu-img\": executable file not found in $PATH",
                {}),
       {}},
      {"loop device",
       "losetup",
       "exit 1",
       failedAt(4, "Error setting up loop device: exit status 1", {}),
       {qemu, attach}},
      {"partition",
       "parted",
       "[ \"$2\" = mkpart ] && exit 1; exit 0",
       failedAt(7, "Error creating partition: exit status 1", {expect::detach_line(p)}),
       {qemu, attach, mklabel, mkpart, detach}},
      {"mount",
       "mount",
       "exit 32",
       failedAt(10, "Error mounting partition: exit status 32", {expect::detach_line(p)}),
       {qemu, attach, mklabel, mkpart, format, mount, detach}},
      {"copy",
       "cp",
       "exit 1",
       failedAt(11, "Error copying rootfs: exit status 1",
                {expect::unmount_line(p), expect::detach_line(p)}),
       {qemu, attach, mklabel, mkpart, format, mount, copy, umount, detach}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.outside(rootfs) / "etc");
    if (c.body) {
      sandbox.stub(c.program, Sandbox::logged(c.program) + *c.body);
    } else {
      sandbox.unstub(c.program);
    }
    const auto ran = sandbox.run({rootfs, image});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_THAT(expect::lines_of(ran.out), ElementsAreArray(c.lines));
    EXPECT_THAT(sandbox.children(), ElementsAreArray(c.children));
  }
}

TEST_F(MinimalImagerProgram, RefusesAMountPointThatIsALink) {
  fs::create_directories(box.outside("/tmp/elsewhere"));
  fs::create_directory_symlink("/tmp/elsewhere", box.outside(kMountPoint));
  const auto ran = box.run({rootfs, image});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_THAT(expect::lines_of(ran.out),
              ElementsAreArray(failedAt(
                  9,
                  "Error creating mount point: /tmp/vantrel-mount is a symbolic link, refusing to "
                  "mount on it",
                  {expect::detach_line(places())})));
  for (const auto& argv : box.children()) EXPECT_NE(argv.at(0), "mount");
  EXPECT_TRUE(fs::is_empty(box.outside("/tmp/elsewhere")));
}

TEST_F(MinimalImagerProgram, RootfsWithoutEtcStillGetsTheLaterBootFiles) {
  fs::remove_all(box.outside(rootfs) / "etc");
  // A child's own output lands between the lines around it, although stdout is a file here.
  box.stub("mkfs.ext4", Sandbox::logged("mkfs.ext4") + "echo 'mke2fs: creating filesystem'");
  const auto ran = box.run({rootfs, image});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  const auto p = places();
  auto until_copy = expect::lines_until_copy(p);
  until_copy.insert(until_copy.begin() + 9, "mke2fs: creating filesystem");
  auto expected =
      expect::joined(until_copy, expect::without_etc_lines("/tmp/tools/tee", kMountPoint));
  expected = expect::joined(expect::joined(expected, expect::summary_lines(image)),
                            {expect::unmount_line(p), expect::detach_line(p)});
  EXPECT_THAT(expect::lines_of(ran.out), ElementsAreArray(expected));
  const fs::path mp = box.outside(kMountPoint);
  EXPECT_FALSE(fs::exists(mp / "etc/fstab"));
  EXPECT_EQ(vantrel::test::slurp(mp / "etc/init.d/rcS"), std::string(bootfiles::kRcS));
  EXPECT_EQ(vantrel::test::slurp(mp / "boot/cmdline.txt").value_or("").size(), 45u);
  EXPECT_EQ(vantrel::test::slurp(mp / "boot/syslinux.cfg"), std::string(bootfiles::kSyslinuxCfg));
}

// Paths reach each child as one argument each, never through a shell, and end up in no file.
TEST_F(MinimalImagerProgram, PathsWithBlanksAndShellCharactersReachEveryChildWhole) {
  rootfs = "/tmp/root fs; $(touch /tmp/pwned) `touch /tmp/pwned` 'q' \"d\" * & | \\";
  image = "/tmp/work/my disk $HOME;>x <y.img";
  fs::create_directories(box.outside(rootfs) / "etc");
  const auto ran = box.run({rootfs, image});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_THAT(expect::lines_of(ran.out), ElementsAreArray(expect::success_lines(places())));

  const std::string mp = kMountPoint;
  const std::string part = std::string(kLoop) + "p1";
  EXPECT_THAT(box.children(),
              ElementsAreArray(std::vector<Argv>{
                  {"qemu-img", "create", "-f", "raw", image, "5G"},
                  {"losetup", "--find", "--show", image},
                  {"parted", kLoop, "mklabel", "gpt"},
                  {"parted", kLoop, "mkpart", "primary", "ext4", "1MiB", "100%"},
                  {"mkfs.ext4", part},
                  {"mount", part, mp},
                  {"cp", "-a", rootfs + "/.", mp + "/"},
                  {"chown", "-R", "root:root", mp},
                  {"tee", mp + "/etc/fstab"},
                  {"tee", mp + "/etc/inittab"},
                  {"tee", mp + "/etc/init.d/rcS"},
                  {"chmod", "+x", mp + "/etc/init.d/rcS"},
                  {"tee", mp + "/boot/cmdline.txt"},
                  {"extlinux", "--install", mp + "/boot"},
                  {"tee", mp + "/boot/syslinux.cfg"},
                  {"syslinux", "--install", part},
                  {"umount", mp},
                  {"losetup", "-d", kLoop},
              }));
  EXPECT_FALSE(fs::exists(box.outside("/tmp/pwned")));
  const fs::path image_root = box.outside(kMountPoint);
  EXPECT_EQ(vantrel::test::slurp(image_root / "etc/fstab"), std::string(bootfiles::kFstab));
  EXPECT_EQ(vantrel::test::slurp(image_root / "etc/inittab"), std::string(bootfiles::kInittab));
  EXPECT_EQ(vantrel::test::slurp(image_root / "etc/init.d/rcS"), std::string(bootfiles::kRcS));
  EXPECT_EQ(vantrel::test::slurp(image_root / "boot/cmdline.txt"),
            std::string(bootfiles::kCmdline) + "\n");
  EXPECT_EQ(vantrel::test::slurp(image_root / "boot/syslinux.cfg"),
            std::string(bootfiles::kSyslinuxCfg));
  struct stat st {};
  ASSERT_EQ(::stat((image_root / "etc/init.d/rcS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

}  // namespace
}  // namespace vantrel::imager
