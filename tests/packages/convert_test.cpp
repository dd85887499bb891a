#include <gtest/gtest.h>

#include "packages/package_manager.hpp"

namespace vantrel {
namespace {

struct ConvertCase {
  const char* Text;
  const char* Proxy;
  const char* Expected;
};

class ConvertToAptCacherNG : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertToAptCacherNG, RewritesAsTheProxyExpects) {
  const ConvertCase& c = GetParam();
  EXPECT_EQ(convertToAptCacherNG(c.Text, c.Proxy), c.Expected);
}

constexpr const char* kProxy = "http://127.0.0.1:3142";

INSTANTIATE_TEST_SUITE_P(
    Rules, ConvertToAptCacherNG,
    testing::Values(
        // Bare URLs.
        ConvertCase{"https://mirror.example/debian", kProxy,
                    "http://127.0.0.1:3142/HTTPS///mirror.example/debian"},
        ConvertCase{"http://mirror.example/debian", kProxy,
                    "http://127.0.0.1:3142/mirror.example/debian"},
        ConvertCase{"http://mirror.example/debian", "http://127.0.0.1:3142/",
                    "http://127.0.0.1:3142//mirror.example/debian"},
        // Prefixes are compared with their letter case.
        ConvertCase{"HTTP://mirror.example/debian", kProxy, "HTTP://mirror.example/debian"},
        ConvertCase{"ftp://mirror.example/debian", kProxy, "ftp://mirror.example/debian"},
        ConvertCase{"", kProxy, ""},
        // Source lines: the URI field is rewritten and the fields re-joined single-spaced.
        ConvertCase{"deb http://repo.example/debian trixie main", kProxy,
                    "deb http://127.0.0.1:3142/repo.example/debian trixie main"},
        ConvertCase{"deb  https://repo.example/debian\ttrixie   main contrib\n", kProxy,
                    "deb http://127.0.0.1:3142/HTTPS///repo.example/debian trixie main contrib"},
        ConvertCase{"deb [arch=amd64] http://repo.example/debian trixie main", kProxy,
                    "deb [arch=amd64] http://repo.example/debian trixie main"},
        ConvertCase{"deb   file:/srv/repo  ./\n", kProxy, "deb file:/srv/repo ./"},
        ConvertCase{"deb   only\n", kProxy, "deb only"},
        // Fewer than two fields: unchanged, white space included.
        ConvertCase{"deb \t\n", kProxy, "deb \t\n"},
        // Other lines stay exactly as they are.
        ConvertCase{"deb-src http://repo.example/debian trixie main", kProxy,
                    "deb-src http://repo.example/debian trixie main"},
        ConvertCase{"  deb http://repo.example/debian trixie main", kProxy,
                    "  deb http://repo.example/debian trixie main"},
        ConvertCase{"# deb http://repo.example/debian trixie main", kProxy,
                    "# deb http://repo.example/debian trixie main"}));

}  // namespace
}  // namespace vantrel
