#include "packages/host_mirror.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/build_settings.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {

// Files below a fixture etc/apt directory, by their path relative to it.
struct MirrorCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* expected;
};

class HostMirror : public testing::TestWithParam<MirrorCase> {};

TEST_P(HostMirror, FindsTheFirstDebianArchive) {
  test::TempDir apt;
  for (const auto& [path, content] : GetParam().files) test::write(apt / path, content);
  EXPECT_EQ(HostDebianMirror(apt.path()), GetParam().expected);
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
                     "Types: deb-src\nURIs: http://src.example/debian\nSuites: trixie\n\n"
                     "Enabled: no\nTypes: deb\nURIs: http://off.example/debian\nSuites: trixie\n\n"
                     "types: deb deb-src\nuris: ftp://ftp.example/debian\n"
                     "  https://archive.example/debian\nsuites: testing\n"}},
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
              "Types: deb\nURIs: http://b.example/debian\nSuites: trixie\n"},
             {"sources.list.d/c.list", "deb http://c.example/debian trixie main\n"}},
            "http://b.example/debian"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourcesMirror, TakesTheGivenMirrorFirst) {
  test::TempDir apt;
  EXPECT_EQ(SourcesMirror("http://given.example/debian", apt.path()).value(),
            "http://given.example/debian");
}

TEST(SourcesMirror, FallsBackToTheHostArchiveOrAsksForTheOption) {
  test::TempDir apt;
  auto none = SourcesMirror("", apt.path());
  test::write(apt / "sources.list", "deb http://archive.example/debian trixie main\n");
  auto host = SourcesMirror("", apt.path());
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
