/*
 * Runs the timezone stage with default, chosen, failing and unknown zones, and checks the text
 * copied for the timezone file, the localtime link and the marker. The stage accepts only a zone
 * whose file exists below the root directory, so the zone files are written first.
 */
#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;

TEST_F(StageTest, TimezoneDefaultsToUTC) {
  for (const char* zone : {"UTC", "America/New_York"}) {
    test::Write(root_ / "usr/share/zoneinfo" / zone, "TZif");
  }
  recordCopies();
  // An absent, empty or non-text option gives UTC.
  for (const auto& [options, zone] : std::vector<std::pair<Map, std::string>>{
           {{}, "UTC"},
           {{{"timezone", ""}}, "UTC"},
           {{{"timezone", List{}}}, "UTC"},
           {{{"timezone", "America/New_York"}}, "America/New_York"}}) {
    // Drops the previous round's commands, so back() is the last command of this round.
    host_.clear();
    ASSERT_TRUE(run(kTimezone, options));
    EXPECT_EQ(copied_["temp_timezone"], zone + "\n");
    // The link's target has no root_ in front, so it is valid inside the image, while the link
    // itself is created below root_.
    EXPECT_EQ(host_.argvs().back(), (Argv{"sudo", "ln", "-s", "/usr/share/zoneinfo/" + zone,
                                          (root_ / "etc/localtime").string()}));
    EXPECT_EQ(marker(kTimezone, "timezone-completed"), "timezone stage completed");
  }
  host_.fail({"sudo", "ln"});
  auto s = run(kTimezone, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "timezone configuration failed: failed to create localtime symlink: failed to create "
            "symlink with sudo: ln " +
                (root_ / "etc/localtime").string() + ": exit status 1");

  // A zone that the image has no file for fails the stage, and nothing is written.
  host_.clear();
  auto unknown = run(kTimezone, {{"timezone", "Europe/Atlantis"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "timezone configuration failed: unknown timezone \"Europe/Atlantis\": the root "
            "filesystem has no zone file /usr/share/zoneinfo/Europe/Atlantis");
  // The zone is checked before the first command, so a refused one leaves the image unchanged.
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_TRUE(stageDirEmpty(kTimezone));
}

}  // namespace
}  // namespace vantrel::test
