#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fake_host.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/builder.hpp"
#include "builder/image_files.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Argvs = std::vector<std::vector<std::string>>;

constexpr std::string_view kPlaceholder =
    "vantrel image: demo\nbase-image: debian:trixie\nstages: 3\nNote: Bootable image creation "
    "failed";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets a known umask for the test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A builder on a fake host in the test's own directory, with a known umask and its log kept.
class OnFakeHost : public ::testing::Test {
 protected:
  void makeBuilder() {
    // Made while standard error is captured, so its logger writes the key=value form that the
    // tests read, also when they run on a terminal.
    ::testing::internal::CaptureStderr();
    builder_ = NewBuilder(recipe_, (tmp_ / "work").string(), 4, host_);
    (void)::testing::internal::GetCapturedStderr();
    host_.clear();  // the container runtime is looked up on construction
  }
  template <typename Step>
  auto logged(Step step) {
    ::testing::internal::CaptureStderr();
    auto result = step();
    log_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  test::TempDir tmp_;
  Umask umask_{022};
  Recipe recipe_;
  FakeHost host_;
  std::unique_ptr<Builder> builder_;
  std::string log_;
};

// A builder on a fake host whose "loop device" and partition node are files in the test's own
// directory, so the wait for the partition node sees them like real device nodes.
class FinalImage : public OnFakeHost {
 protected:
  FinalImage() {
    recipe_.Name = "demo";
    recipe_.BaseImage = "debian:trixie";
    recipe_.Stages.resize(3);
    fs::create_directories(rootfs() / "etc");
    fs::create_directories(tmp_ / "dev");
    host_.uninstall("qemu-img");
    FakeHost::Reply attach;
    attach.output = "  " + loop() + "\n";
    host_.on({"sudo", "losetup", "--find", "--show"}, attach);
    FakeHost::Reply mkpart;
    mkpart.effect = [this](const Command&) { test::write(partition(), ""); };
    host_.on({"sudo", "parted", loop(), "mkpart"}, mkpart);
    // The copy lands in the mount point as a real one would; nothing is mounted there.
    FakeHost::Reply copy;
    copy.effect = [this](const Command&) {
      fs::copy(rootfs(), mount(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    host_.on({"sudo", "cp"}, copy);
    makeBuilder();
    fs::create_directories(work() / "output");
  }

  Result<std::string> createFinalImage(bool withRootfs = true) {
    if (withRootfs) builder_->artifacts()["rootfs"] = rootfs().string();
    return logged([this] { return builder_->createFinalImage(); });
  }

  fs::path work() const { return tmp_ / "work"; }
  fs::path rootfs() const { return tmp_ / "rootfs"; }
  fs::path image() const { return work() / "output" / "demo.img"; }
  std::string mount() const { return (work() / "mount").string(); }
  std::string loop() const { return (tmp_ / "dev" / "loop7").string(); }
  std::string partition() const { return loop() + "p1"; }

  // The full command sequence of a run in which every step succeeds.
  Argvs allSteps() const {
    return {
        {"sudo", "losetup", "--find", "--show", image().string()},
        {"sudo", "parted", loop(), "mklabel", "gpt"},
        {"sudo", "parted", loop(), "mkpart", "primary", "ext4", "1MiB", "100%"},
        {"sudo", "mkfs.ext4", partition()},
        {"sudo", "mount", partition(), mount()},
        {"sudo", "cp", "-a", rootfs().string() + "/.", mount() + "/"},
        {"sudo", "chown", "-R", "root:root", mount()},
        {"sudo", "extlinux", "--install", mount() + "/boot"},
        {"sudo", "umount", mount()},
        {"sudo", "losetup", "-d", loop()},
    };
  }
  Argvs steps(const std::vector<std::size_t>& indexes) const {
    const Argvs all = allSteps();
    Argvs out;
    for (std::size_t i : indexes) out.push_back(all.at(i));
    return out;
  }
  // Position of the first log line holding `text`, or npos.
  std::size_t logAt(const std::string& text) const { return log_.find(text); }
};

TEST_F(FinalImage, RunsEveryDiskStepAndReleasesInReverseOrder) {
  const auto path = createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, image().string());
  EXPECT_EQ(host_.argvs(), allSteps());
  const auto& cmds = host_.commands();
  EXPECT_EQ(cmds[0].output, OutputMode::CaptureStdout);
  for (std::size_t i = 1; i + 2 < cmds.size(); ++i) {
    EXPECT_EQ(cmds[i].output, OutputMode::PassThrough) << i;
  }
  EXPECT_EQ(cmds[cmds.size() - 2].output, OutputMode::Discard);
  EXPECT_EQ(cmds.back().output, OutputMode::Discard);
  for (const auto& c : cmds) EXPECT_FALSE(c.input.has_value());
  EXPECT_THAT(host_.lookups(), ElementsAre("qemu-img", "extlinux"));

  // The raw file itself is made without sudo, as a 5 GiB sparse file.
  EXPECT_EQ(fs::file_size(image()), 5368709120u);

  const std::size_t done = logAt("Bootable disk image created successfully");
  const std::size_t unmount = logAt("Unmounting " + mount());
  const std::size_t detach = logAt("Cleaning up loop device: " + loop());
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(unmount, std::string::npos);
  ASSERT_NE(detach, std::string::npos);
  EXPECT_LT(done, unmount);
  EXPECT_LT(unmount, detach);
  for (const std::string line :
       {"Creating final output image", "Creating bootable disk image", "Copying rootfs content",
        "Setting up minimal bootable system", "Installing extlinux bootloader",
        "extlinux installed successfully"}) {
    EXPECT_THAT(log_, HasSubstr(line));
  }
  EXPECT_THAT(log_, HasSubstr("Loop device: " + loop()));
  EXPECT_THAT(log_, HasSubstr("Partition device: " + partition()));
  EXPECT_THAT(log_, Not(HasSubstr("level=warning")));
}

TEST_F(FinalImage, WritesTheFixedBootFilesByteForByte) {
  ASSERT_TRUE(createFinalImage());
  const fs::path mp = mount();
  EXPECT_EQ(test::slurp(mp / "etc/fstab"), std::string(bootfiles::kFstab));
  EXPECT_EQ(test::slurp(mp / "etc/inittab"), std::string(bootfiles::kInittab));
  EXPECT_EQ(test::slurp(mp / "etc/init.d/rcS"), std::string(bootfiles::kRcS));
  EXPECT_EQ(test::slurp(mp / "boot/cmdline.txt"), "root=/dev/sda1 rw console=ttyS0 init=/bin/sh");
  EXPECT_EQ(fs::file_size(mp / "boot/cmdline.txt"), 44u);
  EXPECT_EQ(modeOf(mp / "boot"), 0755u);
  EXPECT_EQ(modeOf(mp / "etc/fstab"), 0644u);
  EXPECT_EQ(modeOf(mp / "etc/inittab"), 0644u);
  EXPECT_EQ(modeOf(mp / "etc/init.d"), 0755u);
  EXPECT_EQ(modeOf(mp / "etc/init.d/rcS"), 0755u);
  EXPECT_EQ(modeOf(mp / "boot/cmdline.txt"), 0644u);
}

TEST_F(FinalImage, QemuImgMakesTheRawFileWhenPresent) {
  host_.install("qemu-img");
  ASSERT_TRUE(createFinalImage());
  const auto argvs = host_.argvs();
  ASSERT_FALSE(argvs.empty());
  EXPECT_EQ(argvs[0], (std::vector<std::string>{"qemu-img", "create", "-f", "raw", image().string(),
                                                "5120M"}));
  EXPECT_EQ(host_.commands()[0].output, OutputMode::PassThrough);
  EXPECT_EQ(Argvs(argvs.begin() + 1, argvs.end()), allSteps());
}

// Each essential step that fails: what runs, what is released and the error in the warning.
TEST_F(FinalImage, FailureAtEachDiskStepReleasesWhatWasAcquired) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::size_t> expected;  // indexes into allSteps()
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"sudo", "losetup", "--find"}, {0}, "failed to set up loop device: exit status 1"},
      {{"sudo", "parted", loop(), "mklabel"},
       {0, 1, 9},
       "failed to create partition table: exit status 1"},
      {{"sudo", "parted", loop(), "mkpart"},
       {0, 1, 2, 9},
       "failed to create partition: exit status 1"},
      {{"sudo", "mkfs.ext4"}, {0, 1, 2, 3, 9}, "failed to format partition: exit status 1"},
      {{"sudo", "mount"}, {0, 1, 2, 3, 4, 9}, "failed to mount partition: exit status 1"},
      {{"sudo", "cp"}, {0, 1, 2, 3, 4, 5, 8, 9}, "failed to copy rootfs: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeHost::Reply failing;
    failing.exit_status = 1;
    host_.on(c.failing, failing, 1);
    host_.clear();
    const auto path = createFinalImage();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(host_.argvs(), steps(c.expected));
    EXPECT_EQ(test::slurp(image()), std::string(kPlaceholder));
    EXPECT_THAT(log_, HasSubstr("Failed to create bootable image: " + c.error +
                                ", falling back to placeholder"));
  }
}

TEST_F(FinalImage, MountPointThatCannotBeCreatedStillDetaches) {
  test::write(mount(), "a file where the mount point belongs");
  const auto path = createFinalImage();
  ASSERT_TRUE(path);
  EXPECT_EQ(host_.argvs(), steps({0, 1, 2, 3, 9}));
  EXPECT_THAT(log_,
              HasSubstr("Failed to create bootable image: failed to create mount point: mkdir " +
                        mount() + ": Not a directory, falling back to placeholder"));
  EXPECT_EQ(test::slurp(image()), std::string(kPlaceholder));
  EXPECT_THAT(log_, Not(HasSubstr("Unmounting")));
}

TEST_F(FinalImage, MissingSudoGivesThePlaceholder) {
  host_.uninstall("sudo");
  const auto path = createFinalImage();
  ASSERT_TRUE(path);
  EXPECT_EQ(host_.argvs(), steps({0}));
  EXPECT_THAT(
      log_,
      HasSubstr("failed to set up loop device: exec: \\\"sudo\\\": executable file not found"));
  EXPECT_EQ(test::slurp(image()), std::string(kPlaceholder));
}

TEST_F(FinalImage, OwnershipAndBootFileFailuresAreOnlyWarnings) {
  host_.fail({"sudo", "chown"}, 3);
  host_.fail({"sudo", "extlinux"}, 4);
  const auto path = createFinalImage();
  ASSERT_TRUE(path);
  EXPECT_EQ(host_.argvs(), allSteps());
  EXPECT_THAT(log_, HasSubstr("Could not fix ownership: exit status 3"));
  EXPECT_THAT(log_, HasSubstr("extlinux installation failed: exit status 4"));
  EXPECT_THAT(log_, HasSubstr("Bootable disk image created successfully"));
  EXPECT_EQ(fs::file_size(image()), 5368709120u);
}

TEST_F(FinalImage, RootfsWithoutEtcSkipsTheRestOfTheBootFiles) {
  fs::remove_all(rootfs() / "etc");
  const auto path = createFinalImage();
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::is_directory(fs::path(mount()) / "boot"));
  EXPECT_FALSE(fs::exists(fs::path(mount()) / "etc"));
  EXPECT_FALSE(fs::exists(fs::path(mount()) / "boot" / "cmdline.txt"));
  EXPECT_THAT(log_,
              HasSubstr("Failed to setup minimal bootable system: failed to create fstab: open " +
                        mount() + "/etc/fstab: No such file or directory"));
  EXPECT_THAT(host_.lookups(), ElementsAre("qemu-img"));  // extlinux is not even looked up
  EXPECT_EQ(host_.argvs(), steps({0, 1, 2, 3, 4, 5, 6, 8, 9}));
  EXPECT_THAT(log_, HasSubstr("Bootable disk image created successfully"));
  EXPECT_EQ(fs::file_size(image()), 5368709120u);
}

TEST_F(FinalImage, WithoutExtlinuxTheImageIsStillMade) {
  host_.uninstall("extlinux");
  ASSERT_TRUE(createFinalImage());
  EXPECT_EQ(host_.argvs(), steps({0, 1, 2, 3, 4, 5, 6, 8, 9}));
  EXPECT_THAT(log_, HasSubstr("extlinux not available, skipping bootloader installation"));
  EXPECT_THAT(log_, Not(HasSubstr("level=warning")));
}

TEST_F(FinalImage, MissingRootfsArtifactTouchesNothing) {
  const auto path = createFinalImage(false);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "rootfs not found in artifacts");
  EXPECT_THAT(host_.commands(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(work() / "output"));
}

TEST_F(FinalImage, RecipeNameWithSlashIsRefused) {
  recipe_.Name = "../../escape";
  const auto path = createFinalImage();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "invalid image file name \"../../escape\": it must not contain \"/\"");
  EXPECT_THAT(host_.commands(), IsEmpty());
  EXPECT_FALSE(fs::exists(tmp_ / "escape.img"));
}

TEST_F(FinalImage, PlaceholderThatCannotBeWrittenFailsTheBuild) {
  // A directory at the image path defeats both the raw file and the placeholder.
  fs::create_directories(image());
  const auto path = createFinalImage();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "failed to create fallback image: open " + image().string() + ": Is a directory");
  EXPECT_THAT(log_, HasSubstr("Failed to create bootable image: failed to create raw image: "
                              "failed to create raw image file: open " +
                              image().string() + ": Is a directory, falling back to placeholder"));
  EXPECT_THAT(host_.commands(), IsEmpty());
}

TEST_F(FinalImage, WaitsForAPartitionNodeThatAppearsLate) {
  FakeHost::Reply mkpart;
  std::thread late;
  mkpart.effect = [&](const Command&) {
    late = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      test::write(partition(), "");
    });
  };
  host_.on({"sudo", "parted", loop(), "mkpart"}, mkpart);
  bool nodeWasThere = false;
  FakeHost::Reply mkfs;
  mkfs.effect = [&](const Command&) { nodeWasThere = fs::exists(partition()); };
  host_.on({"sudo", "mkfs.ext4"}, mkfs);
  const auto path = createFinalImage();
  if (late.joinable()) late.join();
  ASSERT_TRUE(path);
  EXPECT_TRUE(nodeWasThere);
  EXPECT_EQ(host_.argvs(), allSteps());
  EXPECT_THAT(log_, Not(HasSubstr("Failed to create bootable image")));
}

TEST(WaitForPath, IsBoundedAndReturnsAtOnceForAnExistingPath) {
  test::TempDir tmp;
  test::write(tmp / "there", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForPath(tmp / "there", std::chrono::milliseconds(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(waitForPath(tmp / "never", std::chrono::milliseconds(150)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

// The boot files are written as root into a tree that came from a container image; links in
// it are resolved inside the tree, never on the host.
class BootFiles : public OnFakeHost {
 protected:
  BootFiles() {
    fs::create_directories(mp() / "etc");
    makeBuilder();
  }
  Status setup() {
    return logged([this] { return builder_->setupMinimalBootableSystem(mp().string()); });
  }
  fs::path mp() const { return tmp_ / "mnt"; }
  // A file outside the image that stands for one of the host's own.
  fs::path hostFile(const std::string& name) {
    const fs::path p = tmp_ / "host" / name;
    test::write(p, "host's own " + name + "\n");
    return p;
  }
};

TEST_F(BootFiles, AbsoluteLinksAreFollowedInsideTheImageOnly) {
  const fs::path fstab = hostFile("fstab");
  const fs::path inittab = hostFile("inittab");
  fs::create_symlink(fstab, mp() / "etc/fstab");
  fs::create_symlink(inittab, mp() / "etc/inittab");
  // The image has the directory the link names, so the write lands in the image's copy.
  fs::create_directories(mp() / fstab.parent_path().relative_path());
  ASSERT_TRUE(setup());
  EXPECT_EQ(test::slurp(fstab), "host's own fstab\n");
  EXPECT_EQ(test::slurp(inittab), "host's own inittab\n");
  EXPECT_EQ(test::slurp(mp() / fstab.relative_path()), std::string(bootfiles::kFstab));
  EXPECT_EQ(test::slurp(mp() / inittab.relative_path()), std::string(bootfiles::kInittab));
  EXPECT_TRUE(fs::is_symlink(mp() / "etc/fstab"));
}

TEST_F(BootFiles, LinkToAPlaceMissingInTheImageFailsWithoutTouchingTheHost) {
  const fs::path fstab = hostFile("fstab");
  fs::create_symlink(fstab, mp() / "etc/fstab");
  const auto s = setup();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create fstab: open " +
                                     (mp() / fstab.relative_path()).string() +
                                     ": No such file or directory");
  EXPECT_EQ(test::slurp(fstab), "host's own fstab\n");
  EXPECT_FALSE(fs::exists(mp() / "etc/inittab"));
  EXPECT_THAT(host_.lookups(), IsEmpty());
}

TEST_F(BootFiles, SelfReferringLinkIsAnError) {
  fs::create_symlink("/etc/inittab", mp() / "etc/inittab");
  const auto s = setup();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              ::testing::StartsWith("failed to create inittab: too many levels"));
}

TEST_F(BootFiles, LinkedBootDirectoryAndExtlinuxStayInsideTheImage) {
  const fs::path hostBoot = tmp_ / "hostboot";
  fs::create_directories(hostBoot);
  fs::create_symlink(hostBoot, mp() / "boot");
  ASSERT_TRUE(setup());
  const fs::path inside = mp() / hostBoot.relative_path();
  EXPECT_TRUE(fs::is_empty(hostBoot));
  EXPECT_EQ(test::slurp(inside / "cmdline.txt"), std::string(bootfiles::kCmdline));
  EXPECT_EQ(host_.argvs(), (Argvs{{"sudo", "extlinux", "--install", inside.string()}}));
}

TEST_F(BootFiles, ExistingFilesAreRewrittenAndKeepTheirMode) {
  test::write(mp() / "etc/fstab", std::string(4096, '#'));
  fs::permissions(mp() / "etc/fstab", fs::perms(0600));
  fs::create_directories(mp() / "etc/init.d");
  fs::permissions(mp() / "etc/init.d", fs::perms(0700));
  ASSERT_TRUE(setup());
  EXPECT_EQ(test::slurp(mp() / "etc/fstab"), std::string(bootfiles::kFstab));
  EXPECT_EQ(modeOf(mp() / "etc/fstab"), 0600u);
  EXPECT_EQ(modeOf(mp() / "etc/init.d"), 0700u);
  EXPECT_EQ(modeOf(mp() / "etc/init.d/rcS"), 0755u);
}

TEST_F(BootFiles, EachFailureNamesItsFile) {
  struct Case {
    std::string blocker;  // made a regular file so that the step fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"boot", "failed to create boot directory: mkdir "},
      {"etc/inittab/x", "failed to create inittab: open "},
      {"etc/init.d", "failed to create init.d directory: mkdir "},
      {"etc/init.d/rcS/x", "failed to create rcS: open "},
      {"boot/cmdline.txt/x", "failed to create cmdline.txt: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    fs::remove_all(mp());
    fs::create_directories(mp() / "etc");
    // A directory where the file belongs, or a file where the directory belongs.
    const fs::path blocker = mp() / c.blocker;
    if (blocker.filename() == "x") {
      fs::create_directories(blocker);
    } else {
      test::write(blocker, "");
    }
    host_.clear();
    const auto s = setup();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(host_.commands(), IsEmpty());
  }
}

}  // namespace
}  // namespace vantrel
