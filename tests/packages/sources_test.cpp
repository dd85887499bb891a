#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_settings.hpp"
#include "base/fake_host.hpp"
#include "packages/package_manager.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::HasSubstr;

constexpr const char* kMirror = "https://mirror.example/debian";
constexpr const char* kProxy = "http://127.0.0.1:3142";

Argv probe(const std::string& url) {
  return {"curl", "-s", "--connect-timeout", "5", "--max-time", "10", url};
}

class SourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "etc/apt");
    test::carry_out_file_commands(host, tmp.path());
  }

  // No probe may ever leave the fake: every curl fails unless a test says otherwise.
  void noProxyAnywhere() { host.fail({"curl"}, 7); }
  // The proxy probes among the commands, in order.
  std::vector<Argv> probes() const { return test::argvs_of(host, "curl"); }

  std::optional<std::string> list(const std::string& relative) const {
    return test::slurp(root / "etc/apt" / relative);
  }

  test::TempDir tmp;
  fs::path root = tmp / "rootfs";
  FakeHost host;
  PackageManager pm{root.string(), tmp.path().string(), 4, host};
};

TEST_F(SourcesTest, WithoutProxyTheListsNameTheRepositoriesDirectly) {
  test::ScopedEnv env("APT_CACHER_NG_URL", std::nullopt);
  noProxyAnywhere();
  ASSERT_TRUE(pm.ConfigureSources(kMirror, {"main", "contrib"},
                                  {"deb http://repo.example/x  trixie main", "", "text\n"}));
  EXPECT_EQ(list("sources.list"), "deb https://mirror.example/debian trixie main contrib\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"), "deb http://repo.example/x  trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-1.list"), "\n");
  EXPECT_EQ(list("sources.list.d/additional-2.list"), "text\n\n");
  EXPECT_FALSE(list("sources.list.d/additional-3.list"));
  EXPECT_EQ(fs::status(root / "etc/apt/sources.list").permissions() & fs::perms(0644),
            fs::perms(0644));
  EXPECT_EQ(fs::status(root / "etc/apt/sources.list.d").permissions() & fs::perms(0755),
            fs::perms(0755));
}

TEST_F(SourcesTest, ProbesTheCandidatesInOrderUntilOneAnswers) {
  test::ScopedEnv env("APT_CACHER_NG_URL", "");
  noProxyAnywhere();
  EXPECT_EQ(pm.detectAptCacherNG(), "");
  std::vector<Argv> all;
  for (const char* candidate : settings::kProxyCandidates) {
    if (*candidate != '\0') all.push_back(probe(candidate));
  }
  EXPECT_EQ(host.argvs(), all);
  for (const auto& c : host.commands()) {
    EXPECT_EQ(c.output, OutputMode::Discard);
    EXPECT_FALSE(c.input);
  }

  // The third candidate answers: the fourth is never asked, and the lists go through it.
  host.clear();
  const std::string third = settings::kProxyCandidates[2];
  host.on(probe(third), {});
  ASSERT_TRUE(pm.ConfigureSources(kMirror, {"main"}, {"deb http://repo.example/x trixie main"}));
  EXPECT_EQ(probes(), std::vector<Argv>(all.begin(), all.begin() + 3));
  EXPECT_EQ(list("sources.list"), "deb " + third + "/HTTPS///mirror.example/debian trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"),
            "deb " + third + "/repo.example/x trixie main\n");
}

TEST_F(SourcesTest, TheEnvironmentNamesTheProxyWithoutAProbe) {
  test::ScopedEnv env("APT_CACHER_NG_URL", kProxy);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pm.ConfigureSources(
      kMirror, {"main"},
      {"deb  [trusted=yes]  http://repo.example/x trixie main",
       "deb-src http://repo.example/x trixie main", "deb http://repo.example/y trixie  main\n"}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"),
            "deb [trusted=yes] http://repo.example/x trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-1.list"),
            "deb-src http://repo.example/x trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-2.list"),
            "deb http://127.0.0.1:3142/repo.example/y trixie main\n");
  EXPECT_THAT(log, HasSubstr("Configuring package sources: https://mirror.example/debian"));
  EXPECT_THAT(log, HasSubstr("apt-cacher-ng detected at: http://127.0.0.1:3142 (optional"));
}

TEST_F(SourcesTest, ExistingFilesAreRewrittenAndOthersLeftAlone) {
  test::ScopedEnv env("APT_CACHER_NG_URL", kProxy);
  test::write(root / "etc/apt/sources.list", "old content that is longer than the new\n");
  fs::permissions(root / "etc/apt/sources.list", fs::perms(0600));
  test::write(root / "etc/apt/sources.list.d/keep.list", "deb http://keep.example/ x y\n");
  ASSERT_TRUE(pm.ConfigureSources("http://m.example/debian", {"main"}, {}));
  EXPECT_EQ(list("sources.list"), "deb http://127.0.0.1:3142/m.example/debian trixie main\n");
  EXPECT_EQ(fs::status(root / "etc/apt/sources.list").permissions(), fs::perms(0600));
  EXPECT_EQ(list("sources.list.d/keep.list"), "deb http://keep.example/ x y\n");
}

TEST_F(SourcesTest, RootFilesystemWithoutEtcAptGetsIt) {
  test::ScopedEnv env("APT_CACHER_NG_URL", kProxy);
  fs::remove_all(root / "etc");
  ASSERT_TRUE(pm.ConfigureSources(kMirror, {"main"}, {}));
  EXPECT_TRUE(fs::is_directory(root / "etc/apt/sources.list.d"));
  EXPECT_TRUE(list("sources.list"));
}

TEST_F(SourcesTest, WriteFailuresNameTheStep) {
  test::ScopedEnv env("APT_CACHER_NG_URL", std::nullopt);
  noProxyAnywhere();
  test::write(root / "etc/apt/sources.list.d", "a file where the directory belongs");
  auto dir = pm.ConfigureSources(kMirror, {"main"}, {});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to create sources directory: mkdir " +
                                       (root / "etc/apt/sources.list.d").string() +
                                       ": exit status 1");
  EXPECT_TRUE(probes().empty());  // no detection without the directory

  fs::remove(root / "etc/apt/sources.list.d");
  fs::create_directories(root / "etc/apt/sources.list");
  auto main = pm.ConfigureSources(kMirror, {"main"}, {});
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message(), "failed to write main sources.list: cp " +
                                        (root / "etc/apt/sources.list").string() +
                                        ": Is a directory");

  fs::remove(root / "etc/apt/sources.list");
  fs::create_directories(root / "etc/apt/sources.list.d/additional-1.list");
  auto extra = pm.ConfigureSources(kMirror, {"main"}, {"a", "b", "c"});
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().message(),
              testing::StartsWith("failed to write additional source 1: "));
  EXPECT_EQ(list("sources.list.d/additional-0.list"), "a\n");
  EXPECT_FALSE(list("sources.list.d/additional-2.list"));
}

}  // namespace
}  // namespace vantrel
