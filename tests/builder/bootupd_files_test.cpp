#include "builder/ostree_stage_fixture.hpp"

namespace vantrel::ostree_test {
namespace {

// ---- bootupd file, shared by boot and deploy ----

// The two stages, each with the options that make it write `config` as the bootupd file.
std::vector<std::pair<const char*, Map>> bootupdStages(const std::string& config) {
  return {{kBoot, {{"bootupd_enable", true}, {"bootupd_config", config}}},
          {kDeploy, {{"bootloader", "bootupd"}, {"bootloader_config", config}}}};
}

TEST_F(OSTreeStages, BootupdConfigReplacesAnExistingFile) {
  for (const auto& [type, options] : bootupdStages("new")) {
    SCOPED_TRACE(type);
    const fs::path conf = rootfs_ / "etc/bootupd/bootupd.conf";
    Write(conf, "an older, longer configuration\n");
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(runStage(type, options));
    EXPECT_EQ(Slurp(conf), "new");
    EXPECT_EQ(test::ModeOf(conf), 0600);
  }
}

TEST_F(OSTreeStages, BootupdConfigStaysInsideTheImage) {
  const fs::path outside = tmp_ / "outside";
  struct Case {
    const char* Name;
    std::function<void(const fs::path& rootfs)> Arrange;
    fs::path Written;  // where the text must land
  };
  const std::vector<Case> cases = {
      {"config directory is an absolute link",
       [&](const fs::path& r) {
         ASSERT_TRUE(MakeDirs(r / "etc"));
         fs::create_symlink(outside, r / "etc/bootupd");
       },
       inside(rootfs_, outside) / "bootupd.conf"},
      {"config file is an absolute link",
       [&](const fs::path& r) {
         ASSERT_TRUE(MakeDirs(r / "etc/bootupd"));
         ASSERT_TRUE(MakeDirs(inside(r, outside)));
         fs::create_symlink(outside / "secret", r / "etc/bootupd/bootupd.conf");
       },
       inside(rootfs_, outside) / "secret"},
      {"config file is a link that climbs",
       [&](const fs::path& r) {
         ASSERT_TRUE(MakeDirs(r / "etc/bootupd"));
         fs::create_symlink("../../../../outside/secret", r / "etc/bootupd/bootupd.conf");
         ASSERT_TRUE(MakeDirs(r / "outside"));
       },
       rootfs_ / "outside/secret"},
  };
  for (const auto& c : cases) {
    for (const auto& [type, options] : bootupdStages("text")) {
      SCOPED_TRACE(std::string(c.Name) + " / " + type);
      resetRootfs();
      ASSERT_TRUE(RemoveTree(outside));
      Write(outside / "secret", "keep");
      c.Arrange(rootfs_);

      ASSERT_TRUE(runStage(type, options));

      EXPECT_EQ(Slurp(c.Written), "text");
      EXPECT_EQ(Slurp(outside / "secret"), "keep");
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(OSTreeStages, BootupdFailures) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path& rootfs)> Arrange;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"config directory is a file", [](const fs::path& r) { Write(r / "etc/bootupd", "x"); },
       "failed to create bootupd config directory: mkdir " + (rootfs_ / "etc/bootupd").string() +
           ": exit status 1: mkdir: cannot create directory '" +
           (rootfs_ / "etc/bootupd").string() + "': File exists"},
      {"config file is a directory",
       [](const fs::path& r) { ASSERT_TRUE(MakeDirs(r / "etc/bootupd/bootupd.conf")); },
       "failed to write bootupd config: cp " + (rootfs_ / "etc/bootupd/bootupd.conf").string() +
           ": Is a directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [type, options] : bootupdStages("text")) {
      SCOPED_TRACE(std::string(c.Name) + " / " + type);
      resetRootfs();
      c.Arrange(rootfs_);
      const Status s = runStage(type, options);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.Message);
      EXPECT_FALSE(logged("bootupd configuration written"));
      EXPECT_TRUE(IsEmptyDir(stageDir(type)));
    }
  }
}

TEST_F(OSTreeStages, BootDirectoryThatCannotBeCreatedFailsTheStage) {
  Write(rootfs_ / "usr", "not a directory");
  const Status s = runStage(kBoot, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create OSTree boot directory: mkdir " +
                                     (rootfs_ / "usr/lib/ostree-boot").string() +
                                     ": exit status 1: mkdir: cannot create directory '" +
                                     (rootfs_ / "usr").string() + "': Not a directory");
  EXPECT_TRUE(IsEmptyDir(stageDir(kBoot)));
}

}  // namespace
}  // namespace vantrel::ostree_test
