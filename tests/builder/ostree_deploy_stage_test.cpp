/*
 * Runs the OSTree deploy stage and checks the modes it sets on listed directories, its warnings
 * and its bootupd configuration. Immutable entries become 0555 first, then mutable ones 0755, so a
 * directory in both lists ends up writable by its owner. An entry that fails costs a warning, not
 * the stage. Paths and links are resolved inside the image before any mode is changed.
 */
#include "builder/ostree_stage_fixture.hpp"

namespace vantrel::ostree_test {
namespace {

// ---- deploy stage ----

TEST_F(OSTreeStages, DeployStageSetsModesOfListedDirectories) {
  for (const char* dir : {"usr/bin", "opt", "var", "both"}) ASSERT_TRUE(MakeDirs(rootfs_ / dir));
  // Starts at 0700, so that finding 0755 later proves the stage changed it.
  fs::permissions(rootfs_ / "var", fs::perms::owner_all);

  // The empty deployment_mode falls back to "ostree", as the log line shows, and the number 7 in
  // the list is passed over without a warning.
  ASSERT_TRUE(runStage(kDeploy, {{"ostree_repo", "/ostree/repo"},
                                 {"ostree_ref", "debian/stable"},
                                 {"deployment_mode", ""},
                                 {"bootloader", "grub"},
                                 {"immutable_dirs", List{"usr", "/opt", 7, "both"}},
                                 {"mutable_dirs", List{"var", "both"}}}));

  EXPECT_EQ(test::ModeOf(rootfs_ / "usr"), 0555);
  EXPECT_EQ(test::ModeOf(rootfs_ / "usr/bin"), 0755);  // not recursive
  EXPECT_EQ(test::ModeOf(rootfs_ / "opt"), 0555);
  EXPECT_EQ(test::ModeOf(rootfs_ / "var"), 0755);
  EXPECT_EQ(test::ModeOf(rootfs_ / "both"), 0755);  // the mutable list comes last
  EXPECT_THAT(
      messages("info"),
      ElementsAre("Executing stage 1/1: org.osbuild.ostree_deploy", "Executing OSTree deploy stage",
                  "OSTree deployment: repo=/ostree/repo, ref=debian/stable, mode=ostree, "
                  "bootloader=grub",
                  "Configuring immutable directories", "Configuring mutable directories"));
  EXPECT_THAT(messages("warning"), IsEmpty());
  const auto chmod = [this](const char* mode, const char* dir) {
    return std::vector<std::string>{"sudo", "chmod", mode, (rootfs_ / dir).string()};
  };
  // One chmod for each text entry, in list order. "both" appears twice, first with 555 and then
  // with 755.
  EXPECT_THAT(host_.argvs(),
              ElementsAre(chmod("555", "usr"), chmod("555", "opt"), chmod("555", "both"),
                          chmod("755", "var"), chmod("755", "both")));
  EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
}

TEST_F(OSTreeStages, DeployStageListShapes) {
  struct Case {
    const char* Name;
    Value Immutable;
    bool Configuring;
  };
  // What counts is whether the option is a list with entries, not whether those are usable: two
  // numbers still announce the step but change nothing, while plain text or an empty list is
  // ignored silently.
  const std::vector<Case> cases = {
      {"a single text is no list", "usr", false},
      {"an empty list", List{}, false},
      {"a list of numbers", List{1, 2}, true},
      {"a list of other values", List{true, Map{{"usr", 1}}}, true},
  };
  ASSERT_TRUE(MakeDirs(rootfs_ / "usr"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(runStage(kDeploy, {{"immutable_dirs", c.Immutable}}));
    EXPECT_EQ(logged("Configuring immutable directories"), c.Configuring);
    EXPECT_FALSE(logged("Configuring mutable directories"));
    EXPECT_THAT(messages("warning"), IsEmpty());
    EXPECT_EQ(test::ModeOf(rootfs_ / "usr"), 0755);
  }
}

TEST_F(OSTreeStages, DeployStageWarnsPerFailedEntryAndGoesOn) {
  // A link to itself can never be resolved.
  fs::create_symlink("loop", rootfs_ / "loop");
  ASSERT_TRUE(MakeDirs(rootfs_ / "var"));

  ASSERT_TRUE(runStage(
      kDeploy, {{"immutable_dirs", List{"missing", "var"}}, {"mutable_dirs", List{"loop"}}}));

  // The two entries fail at different points: "missing" resolves, so chmod runs and its own
  // message is passed on, whereas "loop" is given up before a command is started.
  EXPECT_THAT(
      messages("warning"),
      ElementsAre("Failed to make missing immutable: chmod " + (rootfs_ / "missing").string() +
                      ": exit status 1: chmod: cannot access '" + (rootfs_ / "missing").string() +
                      "': No such file or directory",
                  "Failed to make loop mutable: failed to resolve path inside the root "
                  "filesystem: too many levels of symbolic links: loop"));
  // "var" follows the failed entry in the same list, so its new mode shows that the loop went on.
  EXPECT_EQ(test::ModeOf(rootfs_ / "var"), 0555);
  EXPECT_EQ(Slurp(stageDir(kDeploy) / "ostree-deploy-completed"), "OSTree deploy stage completed");
}

TEST_F(OSTreeStages, DeployStageChangesModesOnlyInsideTheImage) {
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(MakeDirs(outside));
  // 0700 is neither of the modes the stage sets, so a change to this host directory would be
  // noticed.
  fs::permissions(outside, fs::perms::owner_all);
  ASSERT_TRUE(MakeDirs(rootfs_ / "srv/data"));
  ASSERT_TRUE(MakeDirs(rootfs_ / "etc"));
  fs::create_symlink(outside, rootfs_ / "etc/hostile");  // absolute, onto the host
  fs::create_symlink("/srv/data", rootfs_ / "data");     // absolute, meant inside the image

  ASSERT_TRUE(runStage(kDeploy, {{"immutable_dirs", List{"../../outside", "etc/hostile", "data"}},
                                 {"mutable_dirs", List{"../../outside"}}}));

  // "data" leads to srv/data inside the image. The other entries resolve to places that do not
  // exist there, giving three warnings: two from the immutable list and one from the mutable list.
  EXPECT_EQ(test::ModeOf(outside), 0700);
  EXPECT_EQ(test::ModeOf(rootfs_ / "srv/data"), 0555);
  EXPECT_EQ(messages("warning").size(), 3u);
}

TEST_F(OSTreeStages, DeployStageBootupd) {
  struct Case {
    const char* Name;
    Map Options;
    bool Written;
  };
  const std::string config = "{\"components\": [\"BIOS\"]}";
  // The bootloader name is compared exactly, without folding case or trimming blanks, and the
  // config must be text that is not empty.
  const std::vector<Case> cases = {
      {"bootupd with config", {{"bootloader", "bootupd"}, {"bootloader_config", config}}, true},
      {"other letter case", {{"bootloader", "Bootupd"}, {"bootloader_config", config}}, false},
      {"blanks around", {{"bootloader", " bootupd"}, {"bootloader_config", config}}, false},
      {"empty config", {{"bootloader", "bootupd"}, {"bootloader_config", ""}}, false},
      {"config not text", {{"bootloader", "bootupd"}, {"bootloader_config", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    resetRootfs();
    ASSERT_TRUE(runStage(kDeploy, c.Options));
    EXPECT_EQ(logged("bootupd configuration written"), c.Written);
    if (c.Written) {
      EXPECT_EQ(Slurp(rootfs_ / "etc/bootupd/bootupd.conf"), config);
    } else {
      EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
    }
  }
}

}  // namespace
}  // namespace vantrel::ostree_test
