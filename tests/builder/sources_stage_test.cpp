/*
 * Runs the sources stage and checks the apt lists it writes below the root directory, its marker
 * and the curl probes that look for a proxy. A proxy can come from the recipe option, from the
 * environment or from probing, and it changes the addresses in the lists. The builder takes the
 * environment variable when it starts, so a test that sets the variable must call restart() before
 * run(). A proxy named by one run stays with the builder for the runs after it.
 */
#include "builder/package_stage_fixture.hpp"

namespace vantrel::test {
namespace {
using testing::HasSubstr;

// --- sources -----------------------------------------------------------------------------

class SourcesStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    restart();  // after `env` below has cleared the variable
    // Lets the copies the stage asks for take effect below the temporary directory, so that list()
    // finds real files.
    test::CarryOutFileCommands(host_, tmp_.path());
  }
  // The curl commands recorded so far; none means that no proxy was searched for.
  std::vector<Argv> probes() const { return test::ArgvsOf(host_, "curl"); }
  // Gives no value when the file does not exist, which tells a list that was not written from an
  // empty one.
  std::optional<std::string> list(const std::string& relative) const {
    return test::Slurp(root_ / "etc/apt" / relative);
  }
  // Unsets the variable for the length of the test, so a proxy of the machine running it cannot
  // change the results.
  test::ScopedEnv env_{"APT_CACHER_NG_URL", std::nullopt};
};

// The mirror is taken from the deb line of the host's listing: the deb-src line before it is
// passed over and the final slash is dropped. Neither the `suite` option nor the listing's
// bookworm is used, as the result says trixie. The components hold no text, so the defaults apply.
TEST_F(SourcesStageTest, WithoutOptionsUsesTheHostArchiveAndDefaultComponents) {
  host_.fail({"curl"}, 7);  // no proxy anywhere
  FakeHost::Reply listing;
  listing.Output =
      "deb-src http://src.example/debian trixie\ndeb http://archive.example/debian/ bookworm\n";
  host_.on(Argv{"apt-get", "--no-release-info"}, listing);
  auto s = run(kSources, {{"suite", "bookworm"}, {"components", List{1, 2}}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(list("sources.list"),
            "deb http://archive.example/debian trixie main contrib non-free\n");
  EXPECT_TRUE(fs::is_empty(root_ / "etc/apt/sources.list.d"));
  EXPECT_EQ(marker(kSources, "sources-completed"), "sources stage completed");
  EXPECT_THAT(log_, HasSubstr("apt-cacher-ng not detected, using direct repository URLs"));
}

// An empty listing names no archive, and with no mirror option there is nothing left to take an
// address from.
TEST_F(SourcesStageTest, WithoutAMirrorAnywhereTheStageAsksForTheOption) {
  host_.on(Argv{"apt-get", "--no-release-info"}, FakeHost::Reply{});
  auto s = run(kSources, {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("give the sources stage a \"mirror\" option"));
  EXPECT_TRUE(stageDirEmpty(kSources));
}

TEST_F(SourcesStageTest, RecipeProxyIsSetWithoutProbingAndWinsOverTheEnvironment) {
  test::ScopedEnv exported("APT_CACHER_NG_URL", "http://127.0.0.9:3142");
  restart();
  auto s =
      run(kSources, {{"mirror", "https://mirror.example/debian"},
                     {"apt_cacher_ng", "http://127.0.0.1:3142"},
                     {"components", List{"main", 7, "non-free-firmware"}},
                     {"additional_sources", List{"deb http://repo.example/x trixie main", 5,
                                                 "deb-src http://repo.example/x trixie main"}}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(probes().empty());
  // The recipe's proxy is the build's from now on; the environment is left as it was.
  EXPECT_EQ(builder_->aptCacherNgUrl(), "http://127.0.0.1:3142");
  EXPECT_STREQ(std::getenv("APT_CACHER_NG_URL"), "http://127.0.0.9:3142");
  EXPECT_THAT(log_, HasSubstr("apt-cacher-ng URL set from recipe: http://127.0.0.1:3142 "
                              "(optional enhancement)"));
  // An https mirror is reached through the proxy by the path HTTPS///, followed by host and path.
  // The 7 among the components is skipped.
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main "
            "non-free-firmware\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"),
            "deb http://127.0.0.1:3142/repo.example/x trixie main\n");
  // A deb-src line is written as given, without the proxy. The 5 before it in the list uses up no
  // number, so this is file 1 and there is no file 2.
  EXPECT_EQ(list("sources.list.d/additional-1.list"),
            "deb-src http://repo.example/x trixie main\n");
  EXPECT_FALSE(list("sources.list.d/additional-2.list"));
  EXPECT_EQ(marker(kSources, "sources-completed"), "sources stage completed");
}

// A number is not taken as a proxy address, so the search runs as if the option were absent; it
// finds none and the mirror is used directly.
TEST_F(SourcesStageTest, ProxyOptionOfAnotherTypeDoesNothing) {
  host_.fail({"curl"}, 7);
  ASSERT_TRUE(run(kSources, {{"mirror", "http://mirror.example/debian"}, {"apt_cacher_ng", 3142}}));
  EXPECT_EQ(std::getenv("APT_CACHER_NG_URL"), nullptr);
  // The candidates were probed, all in the fake.
  EXPECT_FALSE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://mirror.example/debian trixie main contrib non-free\n");
}

TEST_F(SourcesStageTest, WriteFailureIsWrappedAndLeavesNoMarker) {
  test::ScopedEnv proxy("APT_CACHER_NG_URL", "http://127.0.0.1:3142");
  // The new builder picks up the proxy just set.
  restart();
  // A directory in the place of the list makes the copy fail. The marker is written only after the
  // lists, so the stage directory stays empty.
  fs::create_directories(root_ / "etc/apt/sources.list");
  auto s = run(kSources, {{"mirror", "http://mirror.example/debian"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "sources configuration failed: failed to write main "
            "sources.list: cp " +
                (root_ / "etc/apt/sources.list").string() + ": Is a directory");
  EXPECT_TRUE(stageDirEmpty(kSources));
}

// The build reads APT_CACHER_NG_URL once, when it starts: a change afterwards does not reach its
// stages, and a recipe's proxy holds for the sources stages after the one that named it.
TEST_F(SourcesStageTest, TheProxyIsTheBuildsFromItsStartAndARecipesHoldsForLaterStages) {
  test::ScopedEnv started("APT_CACHER_NG_URL", "http://127.0.0.9:3142");
  restart();
  // Set after restart(), so the first run below still uses 127.0.0.9.
  test::ScopedEnv changed("APT_CACHER_NG_URL", "http://127.0.0.8:3142");
  ASSERT_TRUE(run(kSources, {{"mirror", "http://mirror.example/debian"}}));
  EXPECT_TRUE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.9:3142/mirror.example/debian trixie main "
            "contrib non-free\n");

  ASSERT_TRUE(run(kSources, {{"mirror", "http://mirror.example/debian"},
                             {"apt_cacher_ng", "http://127.0.0.1:3142"}}));
  ASSERT_TRUE(run(kSources, {{"mirror", "http://other.example/debian"}}));
  EXPECT_TRUE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.1:3142/other.example/debian trixie main "
            "contrib non-free\n");
  EXPECT_STREQ(std::getenv("APT_CACHER_NG_URL"), "http://127.0.0.8:3142");
}

}  // namespace
}  // namespace vantrel::test
