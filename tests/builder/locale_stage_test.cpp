/*
 * Runs the locale stage on a fake host and checks the two files it copies, the locale-gen call and
 * the completion marker, which must be missing when locale-gen fails.
 */
#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;

// --- locale and timezone -----------------------------------------------------------------

TEST_F(StageTest, LocaleDefaultsAndOptions) {
  struct Case {
    Map Options;
    std::string LocaleGen;
    std::string DefaultLocale;
  };
  // Values of the wrong type or empty text count as unset, so the second case equals the first. In
  // the third, the number in the list is skipped while the repeated de_DE.UTF-8 stays.
  const std::vector<Case> cases = {
      {{}, "en_US.UTF-8 UTF-8\n", "LANG=en_US.UTF-8\n"},
      {{{"language", 5}, {"default_locale", ""}, {"additional_locales", "de_DE.UTF-8"}},
       "en_US.UTF-8 UTF-8\n",
       "LANG=en_US.UTF-8\n"},
      {{{"language", "de_DE.UTF-8"},
        {"default_locale", "C.UTF-8"},
        {"additional_locales", List{"en_GB.UTF-8", 1, "de_DE.UTF-8"}}},
       "de_DE.UTF-8 UTF-8\nen_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n",
       "LANG=C.UTF-8\n"},
  };
  recordCopies();
  for (const auto& c : cases) {
    // Index 2 below must count from this run's first command.
    host_.clear();
    ASSERT_TRUE(run(kLocale, c.Options));
    EXPECT_EQ(copied_["temp_locale.gen"], c.LocaleGen);
    EXPECT_EQ(copied_["temp_locale"], c.DefaultLocale);
    EXPECT_EQ(host_.argvs().at(2), inSandbox({"locale-gen"}));
    EXPECT_EQ(marker(kLocale, "locale-completed"), "locale stage completed");
  }
}

TEST_F(StageTest, LocaleWithoutLocaleGenFails) {
  host_.fail(inSandbox({"locale-gen"}), 127);
  auto s = run(kLocale, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "locale configuration failed: locale-gen failed: exit status 127");
  EXPECT_TRUE(stageDirEmpty(kLocale));
}

}  // namespace
}  // namespace vantrel::test
