#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/host.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

TEST(Command, ShownIsOneLineWithoutSecrets) {
  Command c;
  c.program = "sudo";
  c.args = {"chpasswd", "a b", "", "say \"hi\"", "x=1,y/z", "pw:s3cret", "line\nbreak"};
  c.secrets = {"s3cret"};
  EXPECT_EQ(c.shown(),
            "sudo chpasswd \"a b\" \"\" \"say \\\"hi\\\"\" x=1,y/z pw:*** \"line\\nbreak\"");
}

TEST(Redact, ReplacesEveryOccurrenceLongestFirst) {
  EXPECT_EQ(redact("pw pwpw pw-long x", {"pw", "pw-long"}), "*** ****** *** x");
  EXPECT_EQ(redact("nothing here", {""}), "nothing here");
  EXPECT_EQ(redact("aaaa", {"aa"}), "******");
}

TEST(Host, PrivilegedProgramsGoBehindSudoOnlyForAnOrdinaryUser) {
  struct Recorder final : Host {
    Command last;
    Outcome run(const Command& c) override {
      last = c;
      return {ok(), {}};
    }
    std::optional<fs::path> find(const std::string&) override { return std::nullopt; }
    using Host::run;
  } host;
  host.setElevation(Elevation::Sudo);
  host.privileged("chown", {"-R", "root:root", "/x"}, OutputMode::CaptureCombined);
  EXPECT_EQ(host.last.argv(), (std::vector<std::string>{"sudo", "chown", "-R", "root:root", "/x"}));
  EXPECT_EQ(host.last.output, OutputMode::CaptureCombined);
  host.setElevation(Elevation::Direct);
  host.privileged("chown", {"-R", "root:root", "/x"}, OutputMode::Discard);
  EXPECT_EQ(host.last.argv(), (std::vector<std::string>{"chown", "-R", "root:root", "/x"}));
}
}  // namespace
}  // namespace vantrel
