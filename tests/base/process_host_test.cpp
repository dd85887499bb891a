#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include "base/host.hpp"
#include "base/interrupt.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

Command sh(const std::string& script, OutputMode mode) {
  Command c;
  c.program = "sh";
  c.args = {"-c", script};
  c.output = mode;
  return c;
}

TEST(ProcessHost, ExitStatusDecidesSuccess) {
  ProcessHost host;
  EXPECT_TRUE(host.run(sh("exit 0", OutputMode::Discard)).ok());
  auto failed = host.run(sh("exit 3", OutputMode::Discard));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  auto killed = host.run(sh("kill -KILL $$", OutputMode::Discard));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().message(), "signal: SIGKILL");
}

TEST(ProcessHost, OutputModes) {
  ProcessHost host;
  const std::string script = "echo out; echo err >&2; echo out2";
  EXPECT_EQ(host.run(sh(script, OutputMode::CaptureStdout)).output, "out\nout2\n");
  EXPECT_EQ(host.run(sh(script, OutputMode::CaptureCombined)).output, "out\nerr\nout2\n");
  EXPECT_EQ(host.run(sh(script, OutputMode::Discard)).output, "");
  // Captured output is handed back on failure too: callers put it into their messages.
  auto failed = host.run(sh("echo why; exit 1", OutputMode::CaptureCombined));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "why\n");
}

TEST(ProcessHost, StandardInputIsNullUnlessGiven) {
  ProcessHost host;
  EXPECT_EQ(host.run(sh("cat", OutputMode::CaptureStdout)).output, "");
  Command c = sh("cat", OutputMode::CaptureStdout);
  c.input = "alice:secret\n";
  EXPECT_EQ(host.run(c).output, "alice:secret\n");
}

TEST(ProcessHost, LargeInputAndOutputDoNotDeadlock) {
  ProcessHost host;
  Command c = sh("cat; cat /dev/null", OutputMode::CaptureStdout);
  c.input = std::string(4 << 20, 'x');  // far beyond a pipe's buffer in both directions
  auto out = host.run(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.output.size(), c.input->size());
}

TEST(ProcessHost, ChildThatIgnoresItsInputDoesNotKillUs) {
  ProcessHost host;
  Command c = sh("exit 0", OutputMode::Discard);
  c.input = std::string(4 << 20, 'x');
  EXPECT_TRUE(host.run(c).ok());
}

TEST(ProcessHost, ArgumentsReachTheChildUnchanged) {
  ProcessHost host;
  Command c;
  c.program = "printf";
  c.args = {"%s|", "a b", "$(echo no)", "'q'\"", "", "*"};
  c.output = OutputMode::CaptureStdout;
  EXPECT_EQ(host.run(c).output, "a b|$(echo no)|'q'\"||*|");
}

TEST(ProcessHost, StdoutToFileStreamsIntoTheFile) {
  test::TempDir tmp;
  ProcessHost host;
  Command c = sh("head -c 3000000 /dev/zero; echo noise >&2", OutputMode::StdoutToFile);
  c.stdout_file = tmp / "out.bin";
  auto out = host.run(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(fs::file_size(c.stdout_file), 3000000u);
}

TEST(ProcessHost, MissingProgramIsAStartFailure) {
  ProcessHost host;
  auto out = host.run("vantrel-no-such-program", {}, OutputMode::Discard);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "exec: \"vantrel-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(host.find("vantrel-no-such-program"));
  EXPECT_TRUE(host.find("sh"));
}

TEST(ProcessHost, FindHonoursPathAndExecutableBit) {
  test::TempDir tmp;
  test::write_stub(tmp.path(), "tool", "exit 0");
  test::write(tmp / "plain", "not executable");
  const char* saved = std::getenv("PATH");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str(), 1);
  ProcessHost host;
  EXPECT_EQ(host.find("tool"), tmp / "tool");
  EXPECT_FALSE(host.find("plain"));
  EXPECT_TRUE(host.run("tool", {}, OutputMode::Discard).ok());
  ::setenv("PATH", old.c_str(), 1);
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

TEST(ProcessHost, RunsPrivilegedProgramsDirectlyAsRoot) {
  ProcessHost host;
  EXPECT_EQ(host.elevation(), ::geteuid() == 0 ? Elevation::Direct : Elevation::Sudo);
}

// The handlers installed for one test and taken away again afterwards; the interruption is
// asked for by the child itself, signalling this process.
class Interruption : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
    InstallInterruptHandlers();
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    ClearInterrupt();
  }
  static double secondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[3] {};
  test::TempDir tmp_;
  ProcessHost host_;
};

// The signal reaches the running child, which ends; from then on only release steps start.
TEST_F(Interruption, StopsTheChildThenStartsOnlyReleaseSteps) {
  struct Case {
    int signal;
    std::string kill;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "INT", "interrupted by SIGINT"},
                                         {SIGTERM, "TERM", "interrupted by SIGTERM"},
                                         {SIGHUP, "HUP", "interrupted by SIGHUP"}}) {
    SCOPED_TRACE(c.kill);
    ClearInterrupt();
    Outcome cut;
    const double took = secondsOf([&] {
      cut = host_.run(sh("kill -" + c.kill + " $PPID; exec sleep 30", OutputMode::CaptureCombined));
    });
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "signal: SIG" + c.kill);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(InterruptSignal(), c.signal);
    EXPECT_EQ(InterruptExitStatus(), 128 + c.signal);

    const fs::path marker = tmp_ / ("ran-" + c.kill);
    Command later = sh("touch " + marker.string(), OutputMode::Discard);
    const Outcome refused = host_.run(later);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_FALSE(fs::exists(marker));

    later.release = true;
    EXPECT_TRUE(host_.run(later).ok());
    EXPECT_TRUE(fs::exists(marker));
  }
}

// A release step runs to its end: an interruption during it is recorded, not passed on.
TEST_F(Interruption, ReleaseStepsAreNotPassedTheSignal) {
  Command release = sh("kill -TERM $PPID; sleep 0.3; echo released", OutputMode::CaptureStdout);
  release.release = true;
  const Outcome done = host_.run(release);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done.output, "released\n");
  EXPECT_EQ(InterruptSignal(), SIGTERM);
}

// A child that ignores the signal is asked again with SIGTERM, then killed, so that the
// releases that wait behind it still run.
TEST_F(Interruption, AChildThatIgnoresTheSignalIsStoppedAfterTheGracePeriod) {
  host_.setStopGrace(std::chrono::milliseconds(200));
  Outcome cut;
  const double took = secondsOf([&] {
    cut = host_.run(sh("trap '' INT TERM; kill -INT $PPID; exec sleep 30", OutputMode::Discard));
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "signal: SIGKILL");
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 10.0);
}

// A descendant that outlives the child and holds its output open does not keep us waiting.
TEST_F(Interruption, AnOrphanHoldingTheOutputDoesNotBlockTheRelease) {
  const fs::path orphan = tmp_ / "orphan";
  Outcome cut;
  const double took = secondsOf([&] {
    cut = host_.run(sh("trap '' INT; sleep 5 & echo $! > " + orphan.string() +
                           "; trap - INT; kill -INT $PPID; wait",
                       OutputMode::CaptureCombined));
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_LT(took, 4.0);
  const pid_t pid = std::stoi(test::slurp(orphan).value_or("0"));
  if (pid > 0) ::kill(pid, SIGKILL);  // the sleep this test left behind
}

}  // namespace
}  // namespace vantrel
