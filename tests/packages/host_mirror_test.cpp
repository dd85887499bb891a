#include "packages/host_mirror.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/build_settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {

// Files below a fixture etc/apt directory, by their path relative to it.
struct MirrorCase {
  const char* Name;
  std::map<std::string, std::string> Files;
  const char* Expected;
};

// apt itself reads the fixture: these cases show that its listing picks the archive the
// configuration means, whichever of the two source formats names it.
class HostMirror : public testing::TestWithParam<MirrorCase> {
 protected:
  void SetUp() override {
    if (!FindOnPath("apt-get")) GTEST_SKIP() << "apt-get is not installed";
  }
};

TEST_P(HostMirror, FindsTheFirstDebianArchive) {
  test::TempDir apt;
  for (const auto& [path, content] : GetParam().Files) test::Write(apt / path, content);
  ProcessHost host;
  EXPECT_EQ(HostDebianMirror(host, apt.path()), GetParam().Expected);
}

const char* kDeb822 =
    "Types: deb\n"
    "# a comment between fields\n"
    "URIs: http://archive.example/debian/\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "Types: deb\n"
    "URIs: http://security.example/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main\n";

INSTANTIATE_TEST_SUITE_P(
    Configurations, HostMirror,
    testing::Values(
        MirrorCase{"Nothing", {}, ""},
        MirrorCase{"OneLine",
                   {{"sources.list",
                     "# deb http://old.example/debian buster main\n"
                     "deb-src http://src.example/debian trixie main\n"
                     "deb http://archive.example/debian trixie main contrib\n"
                     "deb http://later.example/debian trixie main\n"}},
                   "http://archive.example/debian"},
        MirrorCase{"OneLineOptionsAndScheme",
                   {{"sources.list",
                     "deb [ arch=amd64 signed-by=/k.gpg ] https://archive.example/sub/debian/ "
                     "stable main\n"}},
                   "https://archive.example/sub/debian"},
        MirrorCase{"SkipsForeignSuitesAndSecurity",
                   {{"sources.list",
                     "deb http://vendor.example/apt cloud-sdk main\n"
                     "deb http://security.example/debian-security trixie-security main\n"
                     "deb http://archive.example/debian sid main\n"}},
                   "http://archive.example/debian"},
        MirrorCase{"SkipsWhatIsNotHttp",
                   {{"sources.list",
                     "deb file:/srv/mirror trixie main\n"
                     "deb cdrom:[Debian]/ trixie main\n"
                     "deb http://archive.example/debian trixie-backports main\n"}},
                   "http://archive.example/debian"},
        MirrorCase{"Deb822",
                   {{"sources.list.d/debian.sources", kDeb822}},
                   "http://archive.example/debian"},
        MirrorCase{"Deb822DisabledAndSourceOnly",
                   {{"sources.list.d/debian.sources",
                     "Types: deb-src\nURIs: http://src.example/debian\nSuites: trixie\n"
                     "Components: main\n\n"
                     "Enabled: no\nTypes: deb\nURIs: http://off.example/debian\nSuites: trixie\n"
                     "Components: main\n\n"
                     "types: deb deb-src\nuris: ftp://ftp.example/debian\n"
                     "  https://archive.example/debian\nsuites: testing\ncomponents: main\n"}},
                   "https://archive.example/debian"},
        MirrorCase{"MainListComesFirst",
                   {{"sources.list", "deb http://main.example/debian trixie main\n"},
                    {"sources.list.d/a.list", "deb http://dir.example/debian trixie main\n"}},
                   "http://main.example/debian"},
        MirrorCase{
            "DirectoryInNameOrderKnownExtensionsOnly",
            {{"sources.list", "# nothing here\n"},
             {"sources.list.d/a.list.disabled", "deb http://off.example/debian trixie main\n"},
             {"sources.list.d/b.sources",
              "Types: deb\nURIs: http://b.example/debian\nSuites: trixie\nComponents: main\n"},
             {"sources.list.d/c.list", "deb http://c.example/debian trixie main\n"}},
            "http://b.example/debian"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HostMirrorListing, AsksAptAndReadsItsListing) {
  FakeHost host;
  FakeHost::Reply listing;
  listing.Output =
      "deb-src http://src.example/debian/ trixie\n"
      "deb file:/srv/mirror/ trixie\n"
      "deb http://vendor.example/apt/ cloud-sdk\n"
      "deb http://security.example/debian-security/ trixie-security\n"
      "deb https://archive.example/sub/debian// trixie-updates\n"
      "deb http://later.example/debian/ trixie\n";
  host.on({"apt-get"}, listing);
  EXPECT_EQ(HostDebianMirror(host, "/fixture/apt"), "https://archive.example/sub/debian");
  ASSERT_EQ(host.commands().size(), 1u);
  EXPECT_EQ(host.commands()[0].argv(),
            (std::vector<std::string>{"apt-get", "--no-release-info", "-o", "Dir::Etc=/fixture/apt",
                                      "indextargets", "--format",
                                      "$(TARGET_OF) $(REPO_URI) $(RELEASE)"}));
  EXPECT_EQ(host.commands()[0].Output, OutputMode::CaptureStdout);

  // apt refuses a configuration it cannot read as a whole, and then names no archive.
  FakeHost refusing;
  refusing.fail({"apt-get"}, 100, "E: Malformed entry 1 in sources file\n");
  EXPECT_EQ(HostDebianMirror(refusing, "/etc/apt"), "");
  refusing.uninstall("apt-get");
  EXPECT_EQ(HostDebianMirror(refusing, "/etc/apt"), "");
}

TEST(SourcesMirror, TakesTheGivenMirrorFirst) {
  FakeHost host;
  EXPECT_EQ(SourcesMirror(host, "http://given.example/debian").value(),
            "http://given.example/debian");
  EXPECT_TRUE(host.commands().empty());
}

TEST(SourcesMirror, FallsBackToTheHostArchiveOrAsksForTheOption) {
  if (!FindOnPath("apt-get")) GTEST_SKIP() << "apt-get is not installed";
  test::TempDir apt;
  ProcessHost real;
  auto none = SourcesMirror(real, "", apt.path());
  test::Write(apt / "sources.list", "deb http://archive.example/debian trixie main\n");
  auto host = SourcesMirror(real, "", apt.path());
  if (*settings::kDefaultMirror != '\0') {
    // A packager's setting takes the place of the host's configuration.
    EXPECT_EQ(none.value(), settings::kDefaultMirror);
    EXPECT_EQ(host.value(), settings::kDefaultMirror);
    return;
  }
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no mirror to use: the host's apt configuration names no Debian archive; give the "
            "sources stage a \"mirror\" option");
  EXPECT_EQ(host.value(), "http://archive.example/debian");
}

}  // namespace
}  // namespace vantrel
