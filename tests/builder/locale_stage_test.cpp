#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;

// --- locale and timezone -----------------------------------------------------------------

TEST_F(StageTest, LocaleDefaultsAndOptions) {
  struct Case {
    Map options;
    std::string localeGen;
    std::string defaultLocale;
  };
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
    host.clear();
    ASSERT_TRUE(run(kLocale, c.options));
    EXPECT_EQ(copied["temp_locale.gen"], c.localeGen);
    EXPECT_EQ(copied["temp_locale"], c.defaultLocale);
    EXPECT_EQ(host.argvs().at(2), inSandbox({"locale-gen"}));
    EXPECT_EQ(marker(kLocale, "locale-completed"), "locale stage completed");
  }
}

TEST_F(StageTest, LocaleWithoutLocaleGenFails) {
  host.fail(inSandbox({"locale-gen"}), 127);
  auto s = run(kLocale, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "locale configuration failed: locale-gen failed: exit status 127");
  EXPECT_TRUE(stageDirEmpty(kLocale));
}

}  // namespace
}  // namespace vantrel::test
