#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;

// --- apt ---------------------------------------------------------------------------------

TEST_F(StageTest, AptWithoutPackagesSkipsWithoutAMarker) {
  for (const Map& options : {Map{}, Map{{"packages", "vim"}}, Map{{"packages", List{}}},
                             Map{{"packages", Map{{"vim", true}}}}}) {
    ASSERT_TRUE(run(kApt, options));
    EXPECT_THAT(log_, HasSubstr("No packages specified, skipping apt stage"));
    EXPECT_TRUE(stageDirEmpty(kApt));
  }
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(StageTest, AptWithOnlyNonTextItemsInstallsNothingButLeavesTheMarker) {
  ASSERT_TRUE(run(kApt, {{"packages", List{1, 2.5}}, {"update", true}}));
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_THAT(log_, HasSubstr("Installing packages: []"));
  EXPECT_THAT(log_, HasSubstr("No packages to install"));
  EXPECT_EQ(marker(kApt, "apt-completed"), "apt stage completed");
}

TEST_F(StageTest, AptRunsUpdateInstallCleanInOrder) {
  ASSERT_TRUE(
      run(kApt, {{"packages", List{"vim", 3, "git", ""}}, {"update", true}, {"clean", true}}));
  EXPECT_EQ(host_.argvs(),
            (std::vector<Argv>{inSandbox({"apt-get", "update"}),
                               inSandbox({"apt-get", "install", "-y", "--no-install-recommends",
                                          "vim", "git", ""}),
                               inSandbox({"apt-get", "clean"})}));
  EXPECT_EQ(marker(kApt, "apt-completed"), "apt stage completed");
}

TEST_F(StageTest, AptFlagsCountOnlyAsBooleans) {
  ASSERT_TRUE(run(kApt, {{"packages", List{"vim"}}, {"update", "true"}, {"clean", 1}}));
  EXPECT_EQ(host_.argvs(), (std::vector<Argv>{inSandbox(
                               {"apt-get", "install", "-y", "--no-install-recommends", "vim"})}));
}

TEST_F(StageTest, AptFailuresKeepTheWholeChainAndWriteNoMarker) {
  host_.fail(inSandbox({"apt-get", "update"}), 100);
  auto s = run(kApt, {{"packages", List{"vim"}}, {"update", true}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "apt execution failed: failed to update package lists: apt-get update failed: exit "
            "status 100");
  EXPECT_EQ(host_.commands().size(), 1u);
  EXPECT_TRUE(stageDirEmpty(kApt));

  host_.clear();
  auto option = run(kApt, {{"packages", List{"--allow-unauthenticated", "vim"}}});
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(),
            "apt execution failed: invalid package name \"--allow-unauthenticated\": a package "
            "name must not begin with \"-\"");
  EXPECT_TRUE(host_.commands().empty());
}

}  // namespace
}  // namespace vantrel::test
