#include "imager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/fake_host.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "imager/transcript.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Argv = std::vector<std::string>;

// A FakeHost that also does what `sudo tee` does: writes its input to the named path, following
// links and creating no directories, so that a run's files can be checked where they landed.
class ImageHost final : public Host {
 public:
  Outcome run(const Command& command) override {
    const Argv argv = command.argv();
    events.push_back(join(argv, " "));
    Outcome outcome = fake.run(command);
    if (outcome.ok() && argv.size() == 3 && argv[0] == "sudo" && argv[1] == "tee" &&
        !write_file(argv[2], command.input.value_or(""))) {
      return {fail("exit status 1"), {}};
    }
    return outcome;
  }
  std::optional<fs::path> find(const std::string& program) override {
    events.push_back("find " + program);
    return fake.find(program);
  }
  using Host::run;

  FakeHost fake;
  std::vector<std::string> events;  // commands and look-ups in the order they happened
};

// One run of the tool against a fake host. The "mounted partition" is a directory of the test
// that already holds `etc`, as a copied root filesystem would.
struct Rig {
  Rig() {
    fs::create_directories(rootfs / "etc");
    fs::create_directories(mount_point / "etc");
    FakeHost::Reply attached;
    attached.output = "/dev/loop7\n";
    host.fake.on({"sudo", "losetup", "--find", "--show"}, attached);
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

  expect::Places places() const {
    return {rootfs.string(), image, mount_point.string(), "/dev/loop7"};
  }
  std::string mnt(const std::string& below = "") const {
    return below.empty() ? mount_point.string() : (mount_point / below).string();
  }

  vantrel::test::TempDir dir;
  fs::path rootfs = dir / "rootfs";
  fs::path mount_point = dir / "mnt";
  std::string image = (dir / "out.img").string();
  ImageHost host;
  ImagerSettings settings{mount_point, std::chrono::milliseconds(0)};
};

struct Expected {
  Argv argv;
  OutputMode output;
  bool discard_stdout = false;
  std::optional<std::string_view> input = std::nullopt;
};

// Every child of a complete run, in order.
std::vector<Expected> successCommands(const Rig& r) {
  using M = OutputMode;
  return {
      {{"qemu-img", "create", "-f", "raw", r.image, "5G"}, M::PassThrough},
      {{"sudo", "losetup", "--find", "--show", r.image}, M::CaptureStdout},
      {{"sudo", "parted", "/dev/loop7", "mklabel", "gpt"}, M::PassThrough},
      {{"sudo", "parted", "/dev/loop7", "mkpart", "primary", "ext4", "1MiB", "100%"},
       M::PassThrough},
      {{"sudo", "mkfs.ext4", "/dev/loop7p1"}, M::PassThrough},
      {{"sudo", "mount", "/dev/loop7p1", r.mnt()}, M::PassThrough},
      {{"sudo", "cp", "-a", r.rootfs.string() + "/.", r.mnt() + "/"}, M::PassThrough},
      {{"sudo", "chown", "-R", "root:root", r.mnt()}, M::PassThrough},
      {{"sudo", "tee", r.mnt("etc/fstab")}, M::PassThrough, true, bootfiles::kFstab},
      {{"sudo", "tee", r.mnt("etc/inittab")}, M::PassThrough, true, bootfiles::kInittab},
      {{"sudo", "tee", r.mnt("etc/init.d/rcS")}, M::PassThrough, true, bootfiles::kRcS},
      {{"sudo", "chmod", "+x", r.mnt("etc/init.d/rcS")}, M::Discard},
      {{"sudo", "tee", r.mnt("boot/cmdline.txt")},
       M::PassThrough,
       true,
       "root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n"},
      {{"sudo", "extlinux", "--install", r.mnt("boot")}, M::PassThrough},
      {{"sudo", "tee", r.mnt("boot/syslinux.cfg")}, M::PassThrough, true, bootfiles::kSyslinuxCfg},
      {{"sudo", "syslinux", "--install", "/dev/loop7p1"}, M::PassThrough},
      {{"sudo", "umount", r.mnt()}, M::Discard},
      {{"sudo", "losetup", "-d", "/dev/loop7"}, M::Discard},
  };
}

std::vector<Argv> argvsOf(const std::vector<Expected>& commands) {
  std::vector<Argv> argvs;
  for (const auto& c : commands) argvs.push_back(c.argv);
  return argvs;
}

TEST(MinimalImager, CompleteRunPrintsEveryStepTheSummaryAndTheCleanup) {
  Rig rig;
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.lines, ElementsAreArray(expect::success_lines(rig.places())));
}

TEST(MinimalImager, CompleteRunStartsEachChildWithItsOutputModeAndInput) {
  Rig rig;
  ASSERT_EQ(rig.run().status, 0);
  const auto expected = successCommands(rig);
  const auto& commands = rig.host.fake.commands();
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(join(expected[i].argv, " "));
    EXPECT_EQ(commands[i].argv(), expected[i].argv);
    EXPECT_EQ(commands[i].output, expected[i].output);
    EXPECT_EQ(commands[i].discard_stdout, expected[i].discard_stdout);
    EXPECT_EQ(commands[i].input, expected[i].input);
  }
  // Each optional boot loader is looked up right before its own step.
  const auto& events = rig.host.events;
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_EQ(at("find extlinux"), at("sudo tee " + rig.mnt("boot/cmdline.txt")) + 1);
  EXPECT_EQ(at("sudo extlinux --install " + rig.mnt("boot")), at("find extlinux") + 1);
  EXPECT_EQ(at("find syslinux"), at("sudo tee " + rig.mnt("boot/syslinux.cfg")) + 1);
  EXPECT_EQ(at("sudo syslinux --install /dev/loop7p1"), at("find syslinux") + 1);
}

TEST(MinimalImager, CompleteRunWritesTheBootFilesByteForByte) {
  Rig rig;
  ASSERT_EQ(rig.run().status, 0);
  EXPECT_EQ(read_file(rig.mount_point / "etc/fstab").value_or(""), bootfiles::kFstab);
  EXPECT_EQ(read_file(rig.mount_point / "etc/inittab").value_or(""), bootfiles::kInittab);
  EXPECT_EQ(read_file(rig.mount_point / "etc/init.d/rcS").value_or(""), bootfiles::kRcS);
  const auto cmdline = read_file(rig.mount_point / "boot/cmdline.txt").value_or("");
  EXPECT_EQ(cmdline, "root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n");
  EXPECT_EQ(cmdline.size(), 45u);
  EXPECT_EQ(read_file(rig.mount_point / "boot/syslinux.cfg").value_or(""), bootfiles::kSyslinuxCfg);
}

TEST(MinimalImager, WithoutArgumentsPrintsTheUsageAndStartsNothing) {
  Rig rig;
  const auto ran = rig.run(std::vector<std::string>{});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_TRUE(rig.host.events.empty());
}

TEST(MinimalImager, OneArgumentMakesTheDefaultImageAndIgnoresExtraArguments) {
  Rig rig;
  auto ran = rig.run({rig.rootfs.string()});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(rig.host.fake.argvs().front(),
            (Argv{"qemu-img", "create", "-f", "raw", "debian-working-minimal.img", "5G"}));
  EXPECT_EQ(ran.lines.at(1), "Output: debian-working-minimal.img");
  EXPECT_THAT(ran.lines, ::testing::Contains("qemu-system-x86_64 -m 2G -drive "
                                             "file=debian-working-minimal.img,format=raw "
                                             "-nographic -serial stdio"));

  Rig extra;
  ran = extra.run({extra.rootfs.string(), extra.image, "surplus"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.lines, ElementsAreArray(expect::success_lines(extra.places())));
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
  EXPECT_TRUE(rig.host.events.empty());
}

std::string replaced(std::string text, const std::string& token, const std::string& value) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), value);
    at += value.size();
  }
  return text;
}

enum class Cleanup { None, Detach, UnmountThenDetach };

struct Failure {
  std::string name;
  std::function<void(Rig&)> arrange;
  std::size_t lines;     // progress lines printed before the error line
  std::size_t children;  // children started up to and including the failing one
  std::string error;     // "MNT" stands for the mount point, "DIR" for the test's directory
  Cleanup cleanup;
};

// Each essential failure prints its error line, releases what was acquired in reverse order
// and ends with status 1; the mount point is refused before anything is mounted on it.
TEST(MinimalImager, EssentialFailuresReleaseWhatWasAcquiredAndExitWithOne) {
  const auto failing = [](Argv prefix, int status = 1) {
    return [=](Rig& r) { r.host.fake.fail(prefix, status); };
  };
  const auto replace_mount_point = [](std::function<void(const fs::path&, Rig&)> make) {
    return [=](Rig& r) {
      fs::remove_all(r.mount_point);
      make(r.mount_point, r);
    };
  };
  const std::vector<Failure> failures = {
      {"qemu-img missing", [](Rig& r) { r.host.fake.uninstall("qemu-img"); }, 3, 1,
       "Error creating image: exec: \"qemu-img\": executable file not found in $PATH",
       Cleanup::None},
      {"qemu-img fails", failing({"qemu-img"}, 2), 3, 1, "Error creating image: exit status 2",
       Cleanup::None},
      {"sudo missing", [](Rig& r) { r.host.fake.uninstall("sudo"); }, 4, 2,
       "Error setting up loop device: exec: \"sudo\": executable file not found in $PATH",
       Cleanup::None},
      {"loop device", failing({"sudo", "losetup", "--find"}), 4, 2,
       "Error setting up loop device: exit status 1", Cleanup::None},
      {"partition table", failing({"sudo", "parted", "/dev/loop7", "mklabel"}), 6, 3,
       "Error creating partition table: exit status 1", Cleanup::Detach},
      {"partition", failing({"sudo", "parted", "/dev/loop7", "mkpart"}), 7, 4,
       "Error creating partition: exit status 1", Cleanup::Detach},
      {"format", failing({"sudo", "mkfs.ext4"}, 3), 9, 5,
       "Error formatting partition: exit status 3", Cleanup::Detach},
      {"mount point cannot be made",
       [](Rig& r) {
         vantrel::test::write(r.dir / "file", "");
         r.mount_point = r.settings.mount_point = r.dir / "file" / "mnt";
       },
       9, 5, "Error creating mount point: mkdir DIR/file: Not a directory", Cleanup::Detach},
      {"mount point is a link to a directory", replace_mount_point([](const fs::path& mp, Rig& r) {
         fs::create_directory(r.dir / "elsewhere");
         fs::create_directory_symlink(r.dir / "elsewhere", mp);
       }),
       9, 5, "Error creating mount point: MNT is a symbolic link, refusing to mount on it",
       Cleanup::Detach},
      {"mount point is a dangling link", replace_mount_point([](const fs::path& mp, Rig& r) {
         fs::create_symlink(r.dir / "nowhere", mp);
       }),
       9, 5, "Error creating mount point: MNT is a symbolic link, refusing to mount on it",
       Cleanup::Detach},
      {"mount point is a file",
       replace_mount_point([](const fs::path& mp, Rig&) { vantrel::test::write(mp, "x"); }), 9, 5,
       "Error creating mount point: MNT is not a directory, refusing to mount on it",
       Cleanup::Detach},
      {"mount point belongs to another user", replace_mount_point([](const fs::path& mp, Rig&) {
         fs::create_directory(mp);
         ASSERT_EQ(::chown(mp.c_str(), 4242, 4242), 0);
       }),
       9, 5,
       "Error creating mount point: MNT belongs to uid 4242, neither the invoking user nor root, "
       "refusing to mount on it",
       Cleanup::Detach},
      {"mount", failing({"sudo", "mount"}, 32), 10, 6, "Error mounting partition: exit status 32",
       Cleanup::Detach},
      {"copy", failing({"sudo", "cp"}), 11, 7, "Error copying rootfs: exit status 1",
       Cleanup::UnmountThenDetach},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    Rig rig;
    f.arrange(rig);
    const auto ran = rig.run();
    EXPECT_EQ(ran.status, 1);

    const auto places = rig.places();
    auto lines = expect::lines_until_copy(places);
    lines.resize(f.lines);
    const auto all = successCommands(rig);
    std::vector<Expected> children(all.begin(), all.begin() + static_cast<long>(f.children));
    lines.push_back(replaced(replaced(f.error, "MNT", rig.mnt()), "DIR", rig.dir.path().string()));
    if (f.cleanup == Cleanup::UnmountThenDetach) {
      lines.push_back(expect::unmount_line(places));
      children.push_back(all[all.size() - 2]);
    }
    if (f.cleanup != Cleanup::None) {
      lines.push_back(expect::detach_line(places));
      children.push_back(all.back());
    }
    EXPECT_THAT(ran.lines, ElementsAreArray(lines));
    EXPECT_THAT(rig.host.fake.argvs(), ElementsAreArray(argvsOf(children)));
  }
}

TEST(MinimalImager, MissingMountPointIsCreatedWithMode0755) {
  Rig rig;
  fs::remove_all(rig.mount_point);
  const mode_t old = ::umask(022);
  const auto ran = rig.run();
  ::umask(old);
  EXPECT_EQ(ran.status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(rig.mount_point.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(MinimalImager, RootfsWithoutEtcWarnsForFstabAndInittabAndWritesTheRest) {
  Rig rig;
  fs::remove_all(rig.mount_point / "etc");
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  const auto places = rig.places();
  auto expected = expect::joined(expect::lines_until_copy(places), expect::without_etc_lines());
  expected = expect::joined(expect::joined(expected, expect::summary_lines(rig.image)),
                            {expect::unmount_line(places), expect::detach_line(places)});
  EXPECT_THAT(ran.lines, ElementsAreArray(expected));
  EXPECT_THAT(rig.host.fake.argvs(), ElementsAreArray(argvsOf(successCommands(rig))));
  EXPECT_FALSE(fs::exists(rig.mount_point / "etc/fstab"));
  EXPECT_EQ(read_file(rig.mount_point / "etc/init.d/rcS").value_or(""), bootfiles::kRcS);
  EXPECT_EQ(read_file(rig.mount_point / "boot/cmdline.txt").value_or("").size(), 45u);
  EXPECT_EQ(read_file(rig.mount_point / "boot/syslinux.cfg").value_or(""), bootfiles::kSyslinuxCfg);
}

TEST(MinimalImager, WithoutBootLoaderProgramsTheRunStillSucceeds) {
  Rig rig;
  rig.host.fake.uninstall("extlinux");
  rig.host.fake.uninstall("syslinux");
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  const auto places = rig.places();
  auto expected = expect::joined(expect::lines_until_copy(places),
                                 {
                                     "Fixing permissions...",
                                     "Setting up minimal working system...",
                                     "Creating fstab...",
                                     "Creating inittab...",
                                     "Creating rcS script...",
                                     "Installing extlinux bootloader...",
                                     "extlinux not available, skipping bootloader installation",
                                     "syslinux not available",
                                 });
  expected = expect::joined(expect::joined(expected, expect::summary_lines(rig.image)),
                            {expect::unmount_line(places), expect::detach_line(places)});
  EXPECT_THAT(ran.lines, ElementsAreArray(expected));
  for (const auto& argv : rig.host.fake.argvs()) {
    EXPECT_NE(argv.at(1), "extlinux");
    EXPECT_NE(argv.at(1), "syslinux");
  }
  EXPECT_EQ(read_file(rig.mount_point / "boot/syslinux.cfg").value_or(""), bootfiles::kSyslinuxCfg);
}

TEST(MinimalImager, FailuresAfterTheCopyOnlyWarnAndEveryLaterStepIsStillTried) {
  Rig rig;
  vantrel::test::write(rig.mount_point / "boot", "a file where the directory belongs");
  vantrel::test::write(rig.mount_point / "etc/init.d", "a file where the directory belongs");
  rig.host.fake.fail({"sudo", "chown"});
  rig.host.fake.fail({"sudo", "tee", rig.mnt("etc/fstab")});
  rig.host.fake.fail({"sudo", "tee", rig.mnt("etc/inittab")});
  rig.host.fake.fail({"sudo", "chmod"});
  rig.host.fake.fail({"sudo", "extlinux"}, 2);
  rig.host.fake.fail({"sudo", "syslinux"}, 3);
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  const auto places = rig.places();
  const std::string not_a_dir = ": Not a directory";
  auto expected = expect::joined(
      expect::lines_until_copy(places),
      {
          "Fixing permissions...",
          "Warning: could not fix ownership: exit status 1",
          "Setting up minimal working system...",
          "Warning: could not create boot directory: mkdir " + rig.mnt("boot") + not_a_dir,
          "Creating fstab...",
          "Warning: could not create fstab: exit status 1",
          "Creating inittab...",
          "Warning: could not create inittab: exit status 1",
          "Creating rcS script...",
          "Warning: could not create init.d directory: mkdir " + rig.mnt("etc/init.d") + not_a_dir,
          "Warning: could not create rcS: exit status 1",
          "Warning: could not create cmdline.txt: exit status 1",
          "Installing extlinux bootloader...",
          "Warning: extlinux installation failed: exit status 2",
          "Warning: could not create syslinux.cfg: exit status 1",
          "Installing syslinux...",
          "Warning: syslinux installation failed: exit status 3",
      });
  expected = expect::joined(expect::joined(expected, expect::summary_lines(rig.image)),
                            {expect::unmount_line(places), expect::detach_line(places)});
  EXPECT_THAT(ran.lines, ElementsAreArray(expected));
  // The same children as a clean run, the silent chmod included.
  EXPECT_THAT(rig.host.fake.argvs(), ElementsAreArray(argvsOf(successCommands(rig))));
}

// The copied tree is the image's own: its links, absolute or climbing with "..", are read as if
// the mount point were "/", so no write made as root reaches the files around it.
TEST(MinimalImager, LinksInTheImageNeverLeadWritesOutOfIt) {
  Rig rig;
  const fs::path host = rig.dir / "host";
  vantrel::test::write(host / "etc/fstab", "HOST FSTAB");
  vantrel::test::write(host / "etc/inittab", "HOST INITTAB");
  vantrel::test::write(host / "boot/keep", "");
  fs::create_directories(host / "etc/init.d");
  const fs::path mp = rig.mount_point;
  fs::create_symlink(host / "etc/fstab", mp / "etc/fstab");
  fs::create_symlink("../../host/etc/inittab", mp / "etc/inittab");
  fs::create_directory_symlink(host / "boot", mp / "boot");
  fs::create_directory_symlink(host / "etc/init.d", mp / "etc/init.d");
  // The places those links name inside the image.
  const fs::path mirrored = mp / host.relative_path();
  fs::create_directories(mirrored / "etc");
  fs::create_directories(mp / "host/etc");

  ASSERT_EQ(rig.run().status, 0);
  EXPECT_EQ(read_file(host / "etc/fstab").value_or(""), "HOST FSTAB");
  EXPECT_EQ(read_file(host / "etc/inittab").value_or(""), "HOST INITTAB");
  EXPECT_EQ(std::distance(fs::directory_iterator(host / "boot"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(host / "etc/init.d"));

  EXPECT_EQ(read_file(mirrored / "etc/fstab").value_or(""), bootfiles::kFstab);
  EXPECT_EQ(read_file(mp / "host/etc/inittab").value_or(""), bootfiles::kInittab);
  EXPECT_EQ(read_file(mirrored / "etc/init.d/rcS").value_or(""), bootfiles::kRcS);
  EXPECT_EQ(read_file(mirrored / "boot/cmdline.txt").value_or("").size(), 45u);
  EXPECT_EQ(read_file(mirrored / "boot/syslinux.cfg").value_or(""), bootfiles::kSyslinuxCfg);
  for (const auto& argv : rig.host.fake.argvs()) {
    if (argv[1] == "tee" || argv[1] == "chmod" || argv[1] == "extlinux") {
      EXPECT_EQ(argv.back().rfind(rig.mnt() + "/", 0), 0u) << join(argv, " ");
    }
  }
}

TEST(MinimalImager, AnUnresolvableBootFileWarnsAndIsNeitherWrittenNorMadeExecutable) {
  Rig rig;
  fs::create_directories(rig.mount_point / "etc/init.d");
  fs::create_symlink("/etc/init.d/rcS", rig.mount_point / "etc/init.d/rcS");
  const auto ran = rig.run();
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(
      ran.lines,
      ::testing::Contains(
          "Warning: could not create rcS: too many levels of symbolic links: etc/init.d/rcS"));
  for (const auto& argv : rig.host.fake.argvs()) {
    EXPECT_NE(argv.back(), rig.mnt("etc/init.d/rcS")) << join(argv, " ");
  }
}

TEST(MinimalImager, FormattingWaitsForThePartitionDeviceToAppear) {
  Rig rig;
  const fs::path loop = rig.dir / "loop7";
  FakeHost::Reply attached;
  attached.output = loop.string() + "\n";
  rig.host.fake.on({"sudo", "losetup", "--find", "--show"}, attached);
  std::optional<bool> present_at_format;
  FakeHost::Reply format;
  format.effect = [&](const Command& c) { present_at_format = fs::exists(c.args.back()); };
  rig.host.fake.on({"sudo", "mkfs.ext4"}, format);
  rig.settings.partition_wait = std::chrono::seconds(10);
  std::thread udev([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    vantrel::test::write(loop.string() + "p1", "");
  });
  const auto began = std::chrono::steady_clock::now();
  const auto ran = rig.run();
  udev.join();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(present_at_format, std::optional<bool>(true));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vantrel::imager
