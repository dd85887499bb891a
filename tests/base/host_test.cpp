/*
 * Checks how a command is shown on one line, how secrets are masked and when sudo is put in front.
 * The sudo test starts no process: its host only records the command it is given.
 */
#include "base/host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {
namespace fs = std::filesystem;

TEST(Command, ShownIsOneLineWithoutSecrets) {
  Command c;
  c.Program = "sudo";
  c.Args = {"chpasswd", "a b", "", "say \"hi\"", "x=1,y/z", "pw:s3cret", "line\nbreak"};
  c.Secrets = {"s3cret"};
  EXPECT_EQ(c.shown(),
            "sudo chpasswd \"a b\" \"\" \"say \\\"hi\\\"\" x=1,y/z pw:*** \"line\\nbreak\"");
}

TEST(Redact, ReplacesEveryOccurrenceLongestFirst) {
  // With the shorter secret first, "pw-long" would become "***-long" and give part of itself away.
  // Matches do not overlap and each becomes three stars, so "aaaa" with the secret "aa" gives six.
  EXPECT_EQ(Redact("pw pwpw pw-long x", {"pw", "pw-long"}), "*** ****** *** x");
  EXPECT_EQ(Redact("nothing here", {""}), "nothing here");
  EXPECT_EQ(Redact("aaaa", {"aa"}), "******");
}

TEST(Host, PrivilegedProgramsGoBehindSudoOnlyForAnOrdinaryUser) {
  struct Recorder final : Host {
    Command Last;
    Outcome run(const Command& c) override {
      Last = c;
      return {Ok(), {}};
    }
    std::optional<fs::path> find(const std::string&) override { return std::nullopt; }
    using Host::run;
  } host;
  host.setElevation(Elevation::Sudo);
  host.privileged("chown", {"-R", "root:root", "/x"}, OutputMode::CaptureCombined);
  EXPECT_EQ(host.Last.argv(), (std::vector<std::string>{"sudo", "chown", "-R", "root:root", "/x"}));
  EXPECT_EQ(host.Last.Output, OutputMode::CaptureCombined);
  host.setElevation(Elevation::Direct);
  host.privileged("chown", {"-R", "root:root", "/x"}, OutputMode::Discard);
  EXPECT_EQ(host.Last.argv(), (std::vector<std::string>{"chown", "-R", "root:root", "/x"}));
}
}  // namespace
}  // namespace vantrel
