#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/child_output.hpp"
#include "base/host.hpp"
#include "base/interrupt.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Command sh(const std::string& script, OutputMode mode) {
  Command c;
  c.Program = "sh";
  c.Args = {"-c", script};
  c.Output = mode;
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

// The last lines of what a failing child wrote to standard error follow its exit status, in
// every mode but the one that hands that output to the caller already.
TEST(ProcessHost, FailureCarriesTheEndOfTheChildsStandardError) {
  const std::string script =
      "echo out; i=0; while [ $i -lt 30 ]; do echo \"noise $i\" >&2; i=$((i+1)); done; "
      "printf 'E: Unable to locate package x\\n' >&2; exit 100";
  std::string tail;
  for (int i = 11; i < 30; ++i) tail += "noise " + std::to_string(i) + "\n";
  tail += "E: Unable to locate package x";
  struct Case {
    OutputMode Mode;
    std::string Message;
    std::string Output;
  };
  std::string combined = "out\n";
  for (int i = 0; i < 30; ++i) combined += "noise " + std::to_string(i) + "\n";
  combined += "E: Unable to locate package x\n";
  const std::vector<Case> cases = {
      {OutputMode::Discard, "exit status 100: " + tail, ""},
      {OutputMode::CaptureStdout, "exit status 100: " + tail, "out\n"},
      {OutputMode::PassThrough, "exit status 100: " + tail, ""},
      {OutputMode::StdoutToFile, "exit status 100: " + tail, ""},
      {OutputMode::CaptureCombined, "exit status 100", combined},
  };
  test::TempDir tmp;
  ProcessHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    Command command = sh(script, c.Mode);
    command.StdoutFile = tmp / "out";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const Outcome o = host.run(command);
    const std::string ourOut = testing::internal::GetCapturedStdout();
    const std::string ourErr = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.Message);
    EXPECT_EQ(o.error().cause() != nullptr ? o.error().cause()->message() : "",
              c.Mode == OutputMode::CaptureCombined ? "" : "exit status 100");
    EXPECT_EQ(o.Output, c.Output);
    // Passed through means shown as it came, also when it is kept for the message.
    const bool shown = c.Mode == OutputMode::PassThrough;
    EXPECT_EQ(ourOut, shown ? "out\n" : "");
    EXPECT_EQ(ourErr, shown ? combined.substr(4) : "");
  }
  // Success keeps its plain status whatever was written; a killed child says what it wrote.
  EXPECT_TRUE(host.run(sh("echo warning >&2", OutputMode::Discard)).ok());
  const Outcome killed = host.run(sh("echo dying >&2; kill -KILL $$", OutputMode::Discard));
  EXPECT_EQ(killed.error().message(), "signal: SIGKILL: dying");
  const Outcome silent = host.run(sh("exit 2", OutputMode::Discard));
  EXPECT_EQ(silent.error().message(), "exit status 2");
}

// A password goes to chpasswd on its standard input; whatever the program says about it, the
// password never reaches a message, a log line or our own standard error.
TEST(ProcessHost, SecretsNeverShow) {
  ProcessHost host;
  for (const OutputMode mode : {OutputMode::PassThrough, OutputMode::CaptureCombined}) {
    Command c = sh("read line; echo \"bad line: $line\" >&2; echo \"$1 $line\"; exit 1", mode);
    c.Args.insert(c.Args.end(), {"sh", "--password=hunter2"});
    c.Input = "alice:hunter2\n";
    c.Secrets = {"hunter2"};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const Outcome o = host.run(c);
    const std::string shownOut = testing::internal::GetCapturedStdout();
    const std::string shownErr = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(o.ok());
    for (const std::string& text : {o.error().message(), o.Output, shownOut, shownErr, c.shown()}) {
      EXPECT_THAT(text, Not(HasSubstr("hunter2"))) << text;
    }
    if (mode == OutputMode::PassThrough) {
      EXPECT_EQ(o.error().message(), "exit status 1: bad line: alice:***");
      EXPECT_EQ(shownErr, "bad line: alice:***\n");
      EXPECT_EQ(shownOut, "--password=*** alice:***\n");
    } else {
      EXPECT_EQ(o.Output, "bad line: alice:***\n--password=*** alice:***\n");
    }
  }
}

// vantrel keeps its own standard output for its reports: the children's goes to standard error.
TEST(ProcessHost, PassThroughStdoutCanGoToStandardError) {
  ProcessHost host;
  host.setPassThroughStdout(Stream::Stderr);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(host.run(sh("echo out; echo err >&2", OutputMode::PassThrough)).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("out\n"));
  EXPECT_THAT(err, HasSubstr("err\n"));
}

struct Trace final : RunObserver {
  std::vector<std::string> Lines;
  void started(const Command& c) override { Lines.push_back("start " + c.shown()); }
  void ended(const Command& c, const Status& s, std::chrono::milliseconds took) override {
    Lines.push_back("end " + c.Program + ": " + (s ? "ok" : s.error().message()) +
                    (took >= std::chrono::milliseconds(150) ? " slow" : " fast"));
  }
};

TEST(ProcessHost, ObserverSeesEveryRunWithItsPlainStatus) {
  ProcessHost host;
  Trace trace;
  host.setObserver(&trace);
  Command secret = sh("sleep 0.2; echo why >&2; exit 4", OutputMode::Discard);
  secret.Args.push_back("token=abc");
  secret.Secrets = {"abc"};
  (void)host.run(secret);
  (void)host.run("vantrel-no-such-program", {}, OutputMode::Discard);
  host.setObserver(nullptr);
  (void)host.run(sh("exit 0", OutputMode::Discard));
  EXPECT_THAT(trace.Lines,
              ElementsAre("start sh -c \"sleep 0.2; echo why >&2; exit 4\" token=***",
                          "end sh: exit status 4 slow", "start vantrel-no-such-program",
                          "end vantrel-no-such-program: exec: \"vantrel-no-such-program\": "
                          "executable file not found in $PATH fast"));
}

// A program the child leaves running in the background holds its pipes open; the run ends
// with the child all the same.
TEST(ProcessHost, BackgroundProgramDoesNotHoldTheRunOpen) {
  test::TempDir tmp;
  ProcessHost host;
  for (const OutputMode mode : {OutputMode::PassThrough, OutputMode::CaptureStdout}) {
    const fs::path pidFile = tmp / "pid";
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const Outcome o =
        host.run(sh("sleep 30 & echo $! > " + pidFile.string() + "; echo bye >&2; exit 3", mode));
    testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - started;
    if (const int pid = std::atoi(test::Slurp(pidFile).value_or("0").c_str()); pid > 0) {
      ::kill(pid, SIGKILL);
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(o.error().message(), "exit status 3: bye");
  }
}

// On a terminal a child that runs quietly for a while gets a status line, redrawn in place
// and wiped when it ends; its own output and a non-terminal standard error never see one.
TEST(ProcessHost, QuietLongChildShowsItIsStillRunningOnATerminal) {
  struct Case {
    bool Display;
    bool Terminal;
    bool Shown;
  };
  for (const Case& c :
       std::vector<Case>{{true, true, true}, {false, true, false}, {true, false, false}}) {
    SCOPED_TRACE(fmt::format("display {} terminal {}", c.Display, c.Terminal));
    ProcessHost host;
    host.setActivityDisplay(c.Display);
    test::PseudoTerminal pty;
    test::TempDir tmp;
    std::string shown;
    {
      const int fd =
          c.Terminal ? pty.terminal() : ::open((tmp / "err").c_str(), O_WRONLY | O_CREAT, 0644);
      const test::StderrTo redirect(fd);
      ASSERT_TRUE(
          host.run(sh("echo start >&2; sleep 1.4; echo done >&2", OutputMode::PassThrough)).ok());
      if (!c.Terminal) ::close(fd);
      shown = c.Terminal ? pty.read() : test::Slurp(tmp / "err").value_or("");
    }
    if (!c.Shown) {
      EXPECT_EQ(shown, "start\ndone\n");
      continue;
    }
    // "start", then the line drawn (at about 1 s) and redrawn, wiped before "done".
    EXPECT_TRUE(
        std::regex_match(shown, std::regex("start\n(\r\x1b\\[K[-|/\\\\] sh 1s)+\r\x1b\\[Kdone\n")))
        << ::testing::PrintToString(shown);
  }
}

TEST(ProcessHost, OutputModes) {
  ProcessHost host;
  const std::string script = "echo out; echo err >&2; echo out2";
  EXPECT_EQ(host.run(sh(script, OutputMode::CaptureStdout)).Output, "out\nout2\n");
  EXPECT_EQ(host.run(sh(script, OutputMode::CaptureCombined)).Output, "out\nerr\nout2\n");
  EXPECT_EQ(host.run(sh(script, OutputMode::Discard)).Output, "");
  // Captured output is handed back on failure too: callers put it into their messages.
  auto failed = host.run(sh("echo why; exit 1", OutputMode::CaptureCombined));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.Output, "why\n");
}

TEST(ProcessHost, StandardInputIsNullUnlessGiven) {
  ProcessHost host;
  EXPECT_EQ(host.run(sh("cat", OutputMode::CaptureStdout)).Output, "");
  Command c = sh("cat", OutputMode::CaptureStdout);
  c.Input = "alice:secret\n";
  EXPECT_EQ(host.run(c).Output, "alice:secret\n");
}

TEST(ProcessHost, LargeInputAndOutputDoNotDeadlock) {
  ProcessHost host;
  Command c = sh("cat; cat /dev/null", OutputMode::CaptureStdout);
  c.Input = std::string(4 << 20, 'x');  // far beyond a pipe's buffer in both directions
  auto out = host.run(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Output.size(), c.Input->size());
}

TEST(ProcessHost, ChildThatIgnoresItsInputDoesNotKillUs) {
  ProcessHost host;
  Command c = sh("exit 0", OutputMode::Discard);
  c.Input = std::string(4 << 20, 'x');
  EXPECT_TRUE(host.run(c).ok());
}

TEST(ProcessHost, ArgumentsReachTheChildUnchanged) {
  ProcessHost host;
  Command c;
  c.Program = "printf";
  c.Args = {"%s|", "a b", "$(echo no)", "'q'\"", "", "*"};
  c.Output = OutputMode::CaptureStdout;
  EXPECT_EQ(host.run(c).Output, "a b|$(echo no)|'q'\"||*|");
}

TEST(ProcessHost, StdoutToFileStreamsIntoTheFile) {
  test::TempDir tmp;
  ProcessHost host;
  Command c = sh("head -c 3000000 /dev/zero; echo noise >&2", OutputMode::StdoutToFile);
  c.StdoutFile = tmp / "out.bin";
  auto out = host.run(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Output, "");
  EXPECT_EQ(fs::file_size(c.StdoutFile), 3000000u);
}

// What a command may change about the child's start: its environment, its directory, where
// its standard input comes from and its standard error goes.
TEST(ProcessHost, CommandShapesTheChildsStart) {
  test::TempDir tmp;
  test::Write(tmp / "in.txt", "from a file\n");
  test::Write(tmp / "bin/vantrel-probe", "#!/bin/sh\necho probe found\n");
  fs::permissions(tmp / "bin/vantrel-probe", fs::perms::owner_all);
  fs::create_directories(tmp / "work");
  ::setenv("VANTREL_TEST_KEPT", "kept", 1);
  ::setenv("VANTREL_TEST_GONE", "present", 1);
  struct Case {
    std::string Name;
    std::string Script;
    std::function<void(Command&)> Shape;
    std::string Output;
    std::string ErrorsFile;  // what the file named by StderrFile holds afterwards
  };
  const std::vector<Case> cases = {
      {"environment added and replaced", "echo \"$VANTREL_TEST_NEW $VANTREL_TEST_KEPT\"",
       [](Command& c) {
         c.Environment = {{"VANTREL_TEST_NEW", "added"}, {"VANTREL_TEST_KEPT", "replaced"}};
       },
       "added replaced\n", ""},
      {"environment kept", "echo \"$VANTREL_TEST_KEPT\"", [](Command&) {}, "kept\n", ""},
      {"environment removed", "echo \"${VANTREL_TEST_GONE-unset}\"",
       [](Command& c) {
         c.Environment = {{"VANTREL_TEST_GONE", std::nullopt}};
       },
       "unset\n", ""},
      {"program found on the given PATH", "vantrel-probe",
       [&](Command& c) {
         c.Environment = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}};
       },
       "probe found\n", ""},
      {"working directory honoured", "pwd", [&](Command& c) { c.WorkingDirectory = tmp / "work"; },
       (tmp / "work").string() + "\n", ""},
      {"standard input from a file", "cat", [&](Command& c) { c.StdinFile = tmp / "in.txt"; },
       "from a file\n", ""},
      {"standard error captured apart", "echo out; echo err >&2; echo out2",
       [&](Command& c) { c.StderrFile = tmp / "err.txt"; }, "out\nout2\n", "err\n"},
      {"standard error apart from combined output", "echo out; echo err >&2",
       [&](Command& c) {
         c.Output = OutputMode::CaptureCombined;
         c.StderrFile = tmp / "err.txt";
       },
       "out\n", "err\n"},
  };
  ProcessHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(tmp / "err.txt");
    Command command = sh(c.Script, OutputMode::CaptureStdout);
    c.Shape(command);
    const Outcome o = host.run(command);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o.Output, c.Output);
    EXPECT_EQ(test::Slurp(tmp / "err.txt").value_or(""), c.ErrorsFile);
  }
  // Our own environment is left as it was.
  EXPECT_STREQ(std::getenv("VANTREL_TEST_KEPT"), "kept");
  EXPECT_STREQ(std::getenv("VANTREL_TEST_GONE"), "present");
  ::unsetenv("VANTREL_TEST_KEPT");
  ::unsetenv("VANTREL_TEST_GONE");
}

// Both streams into one file keep the order in which they were written.
TEST(ProcessHost, StandardErrorCanShareTheOutputFile) {
  test::TempDir tmp;
  ProcessHost host;
  Command c = sh("echo one; echo two >&2; echo three", OutputMode::StdoutToFile);
  c.StdoutFile = tmp / "log";
  c.StderrFile = tmp / "log";
  ASSERT_TRUE(host.run(c).ok());
  EXPECT_EQ(test::Slurp(tmp / "log"), "one\ntwo\nthree\n");
}

TEST(ProcessHost, StartedProgramRunsUntilWaitedForOrStopped) {
  test::TempDir tmp;
  ProcessHost host;
  Command quick = sh("echo done; exit 4", OutputMode::StdoutToFile);
  quick.StdoutFile = tmp / "out";
  auto started = host.start(quick);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_GT(started->pid(), 0);
  const Status ended = started->wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "exit status 4");
  EXPECT_EQ(started->exitCode(), 4);
  EXPECT_FALSE(started->running());
  EXPECT_EQ(test::Slurp(tmp / "out"), "done\n");

  // A server that ignores SIGTERM is killed once the grace period has passed.
  Command stubborn =
      sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", OutputMode::StdoutToFile);
  stubborn.StdoutFile = tmp / "ready";
  auto server = host.start(stubborn);
  ASSERT_TRUE(server);
  while (test::Slurp(tmp / "ready").value_or("").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(server->running());
  const Status stopped = server->stop(std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "signal: SIGKILL");
  EXPECT_EQ(server->exitCode(), std::nullopt);

  // One left running is killed and waited for when it goes away.
  pid_t left = -1;
  {
    auto forgotten = host.start(sh("sleep 30", OutputMode::Discard));
    ASSERT_TRUE(forgotten);
    left = forgotten->pid();
  }
  EXPECT_NE(::kill(left, 0), 0);
}

TEST(ProcessHost, StartedProgramsNeedNoReader) {
  ProcessHost host;
  auto captured = host.start(sh("echo x", OutputMode::CaptureStdout));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(),
            "sh: a program in the background cannot have its output captured or shown");
  Command fed = sh("cat", OutputMode::Discard);
  fed.Input = "text";
  auto withInput = host.start(fed);
  ASSERT_FALSE(withInput);
  EXPECT_EQ(withInput.error().message(),
            "sh: a program in the background reads its input from a file");
  auto missing = host.start([] {
    Command c;
    c.Program = "vantrel-no-such-program";
    return c;
  }());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"vantrel-no-such-program\": executable file not found in $PATH");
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
  test::WriteStub(tmp.path(), "tool", "exit 0");
  test::Write(tmp / "plain", "not executable");
  const char* saved = std::getenv("PATH");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("PATH", (tmp.path().string() + ":/usr/bin:/bin").c_str(), 1);
  ProcessHost host;
  EXPECT_EQ(host.find("tool"), tmp / "tool");
  EXPECT_FALSE(host.find("plain"));
  EXPECT_TRUE(host.run("tool", {}, OutputMode::Discard).ok());
  ::setenv("PATH", old.c_str(), 1);
}

// An ordinary user's PATH has no sbin directory, yet the disk tools that a build runs without
// root rights live there. They are found after PATH, which still comes first; nothing else is
// added to it.
TEST(ProcessHost, SystemProgramsAreFoundWithoutSbinOnPath) {
  test::TempDir tmp;
  const test::ScopedEnv path("PATH", tmp.path().string());
  ProcessHost host;
  EXPECT_EQ(host.find("chroot"), fs::path("/usr/sbin/chroot"));
  EXPECT_TRUE(host.run("chroot", {"--version"}, OutputMode::Discard).ok());
  EXPECT_FALSE(host.find("sh")) << "a directory that is not a system sbin one was searched";
  test::WriteStub(tmp.path(), "chroot", "exit 3");
  EXPECT_EQ(host.find("chroot"), tmp / "chroot");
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
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
    InstallInterruptHandlers();
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    ClearInterrupt();
  }
  static double secondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[3]{};
  test::TempDir tmp_;
  ProcessHost host_;
};

// The signal reaches the running child, which ends; from then on only release steps start.
TEST_F(Interruption, StopsTheChildThenStartsOnlyReleaseSteps) {
  struct Case {
    int Signal;
    std::string Kill;
    std::string Error;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "INT", "interrupted by SIGINT"},
                                         {SIGTERM, "TERM", "interrupted by SIGTERM"},
                                         {SIGHUP, "HUP", "interrupted by SIGHUP"}}) {
    SCOPED_TRACE(c.Kill);
    ClearInterrupt();
    Outcome cut;
    const double took = secondsOf([&] {
      cut = host_.run(sh("kill -" + c.Kill + " $PPID; exec sleep 30", OutputMode::CaptureCombined));
    });
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "signal: SIG" + c.Kill);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(InterruptSignal(), c.Signal);
    EXPECT_EQ(InterruptExitStatus(), 128 + c.Signal);

    const fs::path marker = tmp_ / ("ran-" + c.Kill);
    Command later = sh("touch " + marker.string(), OutputMode::Discard);
    const Outcome refused = host_.run(later);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.Error);
    EXPECT_FALSE(fs::exists(marker));

    later.Release = true;
    EXPECT_TRUE(host_.run(later).ok());
    EXPECT_TRUE(fs::exists(marker));
  }
}

// A release step runs to its end: an interruption during it is recorded, not passed on.
TEST_F(Interruption, ReleaseStepsAreNotPassedTheSignal) {
  Command release = sh("kill -TERM $PPID; sleep 0.3; echo released", OutputMode::CaptureStdout);
  release.Release = true;
  const Outcome done = host_.run(release);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done.Output, "released\n");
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
  const pid_t pid = std::stoi(test::Slurp(orphan).value_or("0"));
  if (pid > 0) ::kill(pid, SIGKILL);  // the sleep this test left behind
}

}  // namespace
}  // namespace vantrel
