/*
 * Runs the OSTree boot stage on a small root filesystem and checks the directories, modes and log
 * lines it leaves. Options given as paths, and links found in the tree, must resolve inside the
 * image and never reach the host. The bootupd cases check separately when its directory and when
 * its configuration file appear.
 */
#include "builder/ostree_stage_fixture.hpp"

namespace vantrel::ostree_test {
namespace {

// ---- boot stage ----

TEST_F(OSTreeStages, BootStageCreatesTheBootDirectoryInsideTheImage) {
  struct Case {
    const char* Name;
    Map Options;
    std::string Created;  // below the root filesystem
    std::string ConfigLine;
  };
  // The log shows the option as given, while the directory is made at its resolved place:
  // "../../escape" is logged unchanged but becomes "escape" below the root filesystem, since ".."
  // cannot climb above the image's root.
  const std::vector<Case> cases = {
      {"default",
       {},
       "usr/lib/ostree-boot",
       "OSTree boot configuration: boot_dir=/usr/lib/ostree-boot, kernel=, initrd="},
      {"given values",
       {{"ostree_boot_dir", "boot/ostree"},
        {"kernel_path", "/boot/vmlinuz"},
        {"initrd_path", "/boot/initrd.img"}},
       "boot/ostree",
       "OSTree boot configuration: boot_dir=boot/ostree, kernel=/boot/vmlinuz, "
       "initrd=/boot/initrd.img"},
      {"empty text takes the default",
       {{"ostree_boot_dir", ""}},
       "usr/lib/ostree-boot",
       "OSTree boot configuration: boot_dir=/usr/lib/ostree-boot, kernel=, initrd="},
      {"dot-dot stays in the image",
       {{"ostree_boot_dir", "../../escape"}},
       "escape",
       "OSTree boot configuration: boot_dir=../../escape, kernel=, initrd="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each case from a fresh tree, so a directory made by the previous one cannot satisfy
    // the checks.
    resetRootfs();
    host_.clear();
    ASSERT_TRUE(runStage(kBoot, c.Options));
    // Exactly one command may run: without bootupd options the stage makes the boot directory and
    // nothing else.
    EXPECT_THAT(host_.argvs(),
                ElementsAre(std::vector<std::string>{"sudo", "mkdir", "-p", "-m", "755",
                                                     (rootfs_ / c.Created).string()}));
    EXPECT_TRUE(IsEmptyDir(rootfs_ / c.Created));
    EXPECT_EQ(test::ModeOf(rootfs_ / c.Created), 0755);
    EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
    EXPECT_THAT(messages("info"), ElementsAre("Executing stage 1/1: org.osbuild.debian.ostree_boot",
                                              "Executing OSTree boot stage", c.ConfigLine));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(OSTreeStages, BootStageFollowsAbsoluteLinksInsideTheImage) {
  // Debian images link /lib into /usr; here usr/lib points at a host directory by absolute path.
  const fs::path hostLib = tmp_ / "hostlib";
  ASSERT_TRUE(MakeDirs(hostLib));
  ASSERT_TRUE(MakeDirs(rootfs_ / "usr"));
  fs::create_symlink(hostLib, rootfs_ / "usr/lib");

  ASSERT_TRUE(runStage(kBoot, {}));

  // The link's absolute target is taken as a path below the image root, so the directory appears
  // at the host path repeated under rootfs_, and the real hostlib stays empty.
  EXPECT_TRUE(fs::is_directory(inside(rootfs_, hostLib) / "ostree-boot"));
  EXPECT_TRUE(IsEmptyDir(hostLib));
}

TEST_F(OSTreeStages, BootStageBootupd) {
  struct Case {
    const char* Name;
    Map Options;
    bool Dir;
    bool File;
  };
  const std::string config = "[bootupd]\nupdate=auto";
  // The directory depends on bootupd_enable alone, which must be a real boolean: the text "true"
  // does not count. The file also needs a config that is not empty, and a config without the
  // switch has no effect.
  const std::vector<Case> cases = {
      {"enabled with config", {{"bootupd_enable", true}, {"bootupd_config", config}}, true, true},
      {"enabled without config", {{"bootupd_enable", true}}, true, false},
      {"enabled with empty config",
       {{"bootupd_enable", true}, {"bootupd_config", ""}},
       true,
       false},
      {"enable as the text true",
       {{"bootupd_enable", "true"}, {"bootupd_config", config}},
       false,
       false},
      {"config without enable", {{"bootupd_config", config}}, false, false},
      {"disabled", {{"bootupd_enable", false}, {"bootupd_config", config}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    resetRootfs();
    ASSERT_TRUE(runStage(kBoot, c.Options));
    EXPECT_EQ(fs::is_directory(rootfs_ / "etc/bootupd"), c.Dir);
    if (c.Dir) {
      EXPECT_EQ(test::ModeOf(rootfs_ / "etc/bootupd"), 0755);
    }
    // The log line must appear exactly when the file is written, not when only the directory is
    // made.
    EXPECT_EQ(logged("bootupd configuration written"), c.File);
    if (c.File) {
      EXPECT_EQ(Slurp(rootfs_ / "etc/bootupd/bootupd.conf"), config);
      EXPECT_EQ(test::ModeOf(rootfs_ / "etc/bootupd/bootupd.conf"), 0644);
    } else {
      EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd/bootupd.conf"));
    }
  }
}

}  // namespace
}  // namespace vantrel::ostree_test
