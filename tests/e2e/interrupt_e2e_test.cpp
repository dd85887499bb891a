// Builds stopped half way the way they are in practice: the real vantrel, real podman and the
// Debian base image, either signalled while a child of a given name runs (the unpack of the
// extraction, apt-get in an apt stage, the formatting of the disk step), as a user or a CI
// runner stops them, or meeting a host program that fails. Afterwards nothing of the build may
// be left: no container, mount, loop device, temporary file or process; and the exit status
// says why it stopped. The image's apt-get is a stand-in that only sleeps, so no traffic leaves
// the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "base/host.hpp"
#include "support/debian_base.hpp"
#include "support/disk_support.hpp"
#include "support/podman_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The image, made once for the whole program.
test::SharedImage& suite() {
  static test::SharedImage s("vt-e2e-interrupt");
  return s;
}

const std::string kNoUsers = "  - type: org.osbuild.debian.users\n    options: {}\n";
const std::string kAptStage =
    "  - type: org.osbuild.debian.apt\n    options:\n      packages: [less]\n";

// A build of the shared image with one stage, which the tests stop half way.
class StoppedBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::SharedImage& s = suite();
    if (auto why = test::OwnDebianImageUnusable()) {
      s.Skip = *why;
      return;
    }
    s.Scratch = std::make_unique<test::TempDir>();
    if (auto why = test::LoopDevicesUnusable(s.Scratch->path())) {
      s.Skip = *why;
      return;
    }
    // Descendants that outlive vantrel come to this process, where the tests see them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      s.Failure = "cannot become a subreaper";
      return;
    }
    s.Images = std::make_unique<test::ImageGuard>();
    const std::string image = "localhost/" + s.Token + ":slow-apt";
    s.Failure =
        test::MakeDebianImage(s.Scratch->path(), image, *s.Images, [](const fs::path& root) {
          test::Write(root / "usr/bin/apt-get", "#!/bin/sh\nexec sleep 300\n");
          // As in a registry's images: the apt stage then puts the host's in place while apt runs.
          fs::remove(root / "etc/resolv.conf");
        });
    s.Ref = "containers-storage:" + image;
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().Skip.empty()) GTEST_SKIP() << suite().Skip;
    ASSERT_EQ(suite().Failure, "");
  }

  // Reaps what has ended below us; what still runs is left behind by the build.
  static std::set<pid_t> liveChildren() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    return test::ChildrenOfThisProcess();
  }

  fs::path work() const { return work_; }

  fs::path recipe(const std::string& stage) const {
    const fs::path file = dir_ / "stopped.yml";
    test::Write(file, "name: stopped\nbase-image: " + suite().Ref + "\nstages:\n" + stage +
                          "output:\n  formats: [raw]\n");
    return file;
  }

  // Nothing of the build is left: no container, loop device, mount, process or temporary file,
  // and no resolver configuration that stood in while apt ran. `before` are the children this
  // process had before the build.
  void expectNothingLeft(const std::set<pid_t>& before) const {
    EXPECT_THAT(test::ContainersWithImage(suite().Token), IsEmpty());
    EXPECT_THAT(test::LoopsBelow(dir_.path()), IsEmpty());
    EXPECT_THAT(test::MountsBelow(dir_.path()), IsEmpty());
    EXPECT_THAT(test::ProcessesWithin(dir_.path()), IsEmpty());
    const auto after = liveChildren();
    EXPECT_EQ(after, before);
    for (const pid_t pid : after) {
      if (before.count(pid) == 0) ::kill(pid, SIGKILL);  // what the build left, adopted here
    }
    std::vector<std::string> temporary;
    for (const auto& entry : fs::directory_iterator(work())) {
      const std::string file = entry.path().filename();
      if (file.starts_with("container.tar") || file.starts_with("temp_")) temporary.push_back(file);
    }
    EXPECT_THAT(temporary, IsEmpty());
    EXPECT_FALSE(fs::exists(work() / "disk-work"));
    EXPECT_FALSE(fs::exists(work() / "rootfs/etc/resolv.conf"));
  }

  test::TempDir dir_;
  fs::path work_ = dir_ / "work";
  // Destroyed first: nothing the build left is still attached when the directory goes.
  test::ContainerSweeper containers_{suite().Token};
  test::DiskSweeper disks_{dir_.path()};
};

struct Case {
  std::string What;
  int Signal;
  std::string Stage;                  // the recipe's one stage
  std::vector<std::string> Children;  // signalled when one of these runs below vantrel
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.What; }

class Interrupted : public StoppedBuild, public ::testing::WithParamInterface<Case> {};

TEST_P(Interrupted, ReleasesEverythingAndExitsWith128PlusTheSignal) {
  const Case& c = GetParam();
  const auto before = liveChildren();

  test::ProgramOptions options;
  options.Env["APT_CACHER_NG_URL"] = std::nullopt;
  test::SpawnedProgram build(
      {VANTREL_BINARY, "build", "--work-dir", work().string(), recipe(c.Stage).string()}, options);
  ASSERT_GT(build.pid(), 0);
  const std::string seen =
      test::WaitForDescendant(build.pid(), c.Children, std::chrono::seconds(600));
  ASSERT_NE(seen, "") << "none of the children ran: " << test::Tail(build.wait().Err);
  ASSERT_EQ(::kill(build.pid(), c.Signal), 0);
  const auto r = build.wait();

  const char* name = ::sigabbrev_np(c.Signal);
  EXPECT_EQ(r.ExitCode, 128 + c.Signal) << test::Tail(r.Err);
  EXPECT_THAT(r.Err,
              HasSubstr(std::string("Error: build failed: interrupted by SIG") + name + "\n"));
  EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("Build completed")));
  expectNothingLeft(before);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, Interrupted,
    ::testing::Values(
        Case{"ExtractionBySigint", SIGINT, kNoUsers, {"tar"}},
        Case{"AptStageBySigterm", SIGTERM, kAptStage, {"sleep"}},
        // Formatting happens in today's disk step and in one without loop devices alike.
        Case{"DiskStepBySighup", SIGHUP, kNoUsers, {"mkfs.ext4", "mke2fs"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.What; });

// A host program failing in turn at each step, the way a full disk or a broken tool fails it,
// with words of its own on standard error: a stand-in first on PATH fails when run with the
// given argument (or always) and leaves every other run to the real program. The build fails
// with the step's and the program's words and releases everything; each case builds in a work
// directory of its own, one after the other on the one image.
TEST_F(StoppedBuild, EachFailingHostProgramFailsTheBuildAndReleasesEverything) {
  struct Failure {
    std::string What;
    std::string Program;
    std::string Argument;  // empty: it fails whatever it is asked
    std::string Stage;     // the recipe's one stage
    std::string Error;     // how the build's error names the step and the program
  };
  const std::vector<Failure> failures = {
      // The container exists by then: it and the half-written tar file must go.
      {"export", "podman", "export", kNoUsers, "failed to export container: podman export"},
      {"unpack", "tar", "", kNoUsers, "failed to extract tar: tar"},
      // The sandbox runs apt-get, so the failure is apt-get's.
      {"sandbox", "bwrap", "", kAptStage, "failed to install packages: apt-get install failed"},
      {"partitions", "sfdisk", "", kNoUsers, "failed to create partition table: sfdisk"},
      {"format", "mkfs.ext4", "-d", kNoUsers,
       "failed to create root filesystem from rootfs: mkfs.ext4"},
      {"boot-files", "debugfs", "", kNoUsers, "failed to write boot files: debugfs"},
      {"check", "e2fsck", "", kNoUsers, "root filesystem check failed: e2fsck"},
  };
  for (const Failure& f : failures) {
    if (!FindOnPath(f.Program)) GTEST_SKIP() << f.Program << " is not installed";
  }
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.What);
    const auto real = FindOnPath(f.Program);
    const fs::path stubs = dir_ / f.What / "failing";
    const std::string refusal = "vt-stub: " + f.Program + " refused";
    const std::string fail = "echo '" + refusal + "' >&2; exit 3";
    test::WriteStub(stubs, f.Program,
                    f.Argument.empty()
                        ? fail
                        : "for a in \"$@\"; do [ \"$a\" = '" + f.Argument + "' ] && { " + fail +
                              "; }; done\nexec '" + real->string() + "' \"$@\"");
    work_ = dir_ / f.What / "work";
    const auto before = liveChildren();

    test::ProgramOptions options;
    options.Env["APT_CACHER_NG_URL"] = std::nullopt;
    options.Env["PATH"] = test::PathWith(stubs);
    const auto r = test::RunProgram(
        {VANTREL_BINARY, "build", "--work-dir", work().string(), recipe(f.Stage).string()},
        options);

    EXPECT_EQ(r.ExitCode, 1) << test::Tail(r.Err);
    const std::string errorLine = r.Err.substr(r.Err.rfind("Error: ") + 7);
    EXPECT_THAT(errorLine, HasSubstr(f.Error)) << test::Tail(r.Err);
    EXPECT_THAT(errorLine, HasSubstr("exit status 3")) << test::Tail(r.Err);
    EXPECT_THAT(errorLine, HasSubstr(refusal)) << test::Tail(r.Err);
    EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("Build completed")));
    expectNothingLeft(before);
  }
}

}  // namespace
}  // namespace vantrel
