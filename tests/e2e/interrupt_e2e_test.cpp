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
    if (auto why = test::own_debian_image_unusable()) {
      s.skip = *why;
      return;
    }
    s.scratch = std::make_unique<test::TempDir>();
    if (auto why = test::loop_devices_unusable(s.scratch->path())) {
      s.skip = *why;
      return;
    }
    // Descendants that outlive vantrel come to this process, where the tests see them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      s.failure = "cannot become a subreaper";
      return;
    }
    s.images = std::make_unique<test::ImageGuard>();
    const std::string image = "localhost/" + s.token + ":slow-apt";
    s.failure = test::make_debian_image(s.scratch->path(), image, *s.images, [](const fs::path& root) {
      test::write(root / "usr/bin/apt-get", "#!/bin/sh\nexec sleep 300\n");
      // As in a registry's images: the apt stage then puts the host's in place while apt runs.
      fs::remove(root / "etc/resolv.conf");
    });
    s.ref = "containers-storage:" + image;
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().skip.empty()) GTEST_SKIP() << suite().skip;
    ASSERT_EQ(suite().failure, "");
  }

  // Reaps what has ended below us; what still runs is left behind by the build.
  static std::set<pid_t> liveChildren() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    return test::children_of_this_process();
  }

  fs::path work() const { return work_; }

  fs::path recipe(const std::string& stage) const {
    const fs::path file = dir_ / "stopped.yml";
    test::write(file, "name: stopped\nbase-image: " + suite().ref + "\nstages:\n" + stage +
                          "output:\n  formats: [raw]\n");
    return file;
  }

  // Nothing of the build is left: no container, loop device, mount, process or temporary file,
  // and no resolver configuration that stood in while apt ran. `before` are the children this
  // process had before the build.
  void expectNothingLeft(const std::set<pid_t>& before) const {
    EXPECT_THAT(test::containers_with_image(suite().token), IsEmpty());
    EXPECT_THAT(test::loops_below(dir_.path()), IsEmpty());
    EXPECT_THAT(test::mounts_below(dir_.path()), IsEmpty());
    EXPECT_THAT(test::processes_within(dir_.path()), IsEmpty());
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
  test::ContainerSweeper containers_{suite().token};
  test::DiskSweeper disks_{dir_.path()};
};

struct Case {
  std::string what;
  int signal;
  std::string stage;  // the recipe's one stage
  std::vector<std::string> children;  // signalled when one of these runs below vantrel
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class Interrupted : public StoppedBuild, public ::testing::WithParamInterface<Case> {};

TEST_P(Interrupted, ReleasesEverythingAndExitsWith128PlusTheSignal) {
  const Case& c = GetParam();
  const auto before = liveChildren();

  test::ProgramOptions options;
  options.env["APT_CACHER_NG_URL"] = std::nullopt;
  test::SpawnedProgram build({VANTREL_BINARY, "build", "--work-dir", work().string(),
                              recipe(c.stage).string()},
                             options);
  ASSERT_GT(build.pid(), 0);
  const std::string seen = test::wait_for_descendant(build.pid(), c.children,
                                                     std::chrono::seconds(600));
  ASSERT_NE(seen, "") << "none of the children ran: " << test::tail(build.wait().err);
  ASSERT_EQ(::kill(build.pid(), c.signal), 0);
  const auto r = build.wait();

  const char* name = ::sigabbrev_np(c.signal);
  EXPECT_EQ(r.exit_code, 128 + c.signal) << test::tail(r.err);
  EXPECT_THAT(r.err, HasSubstr(std::string("Error: build failed: interrupted by SIG") + name +
                               "\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Build completed")));
  expectNothingLeft(before);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, Interrupted,
    ::testing::Values(
        Case{"ExtractionBySigint", SIGINT, kNoUsers, {"tar"}},
        Case{"AptStageBySigterm", SIGTERM, kAptStage, {"sleep"}},
        // Formatting happens in today's disk step and in one without loop devices alike.
        Case{"DiskStepBySighup", SIGHUP, kNoUsers, {"mkfs.ext4", "mke2fs"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.what; });

// A host program failing in turn at each step, the way a full disk or a broken tool fails it,
// with words of its own on standard error: a stand-in first on PATH fails when run with the
// given argument (or always) and leaves every other run to the real program. The build fails
// with the step's and the program's words and releases everything; each case builds in a work
// directory of its own, one after the other on the one image.
TEST_F(StoppedBuild, EachFailingHostProgramFailsTheBuildAndReleasesEverything) {
  struct Failure {
    std::string what;
    std::string program;
    std::string argument;  // empty: it fails whatever it is asked
    std::string stage;     // the recipe's one stage
    std::string error;     // how the build's error names the step and the program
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
    if (!find_on_path(f.program)) GTEST_SKIP() << f.program << " is not installed";
  }
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    const auto real = find_on_path(f.program);
    const fs::path stubs = dir_ / f.what / "failing";
    const std::string refusal = "vt-stub: " + f.program + " refused";
    const std::string fail = "echo '" + refusal + "' >&2; exit 3";
    test::write_stub(stubs, f.program,
                     f.argument.empty()
                         ? fail
                         : "for a in \"$@\"; do [ \"$a\" = '" + f.argument + "' ] && { " + fail +
                               "; }; done\nexec '" + real->string() + "' \"$@\"");
    work_ = dir_ / f.what / "work";
    const auto before = liveChildren();

    test::ProgramOptions options;
    options.env["APT_CACHER_NG_URL"] = std::nullopt;
    options.env["PATH"] = test::path_with(stubs);
    const auto r = test::run_program({VANTREL_BINARY, "build", "--work-dir", work().string(),
                                      recipe(f.stage).string()},
                                     options);

    EXPECT_EQ(r.exit_code, 1) << test::tail(r.err);
    const std::string errorLine = r.err.substr(r.err.rfind("Error: ") + 7);
    EXPECT_THAT(errorLine, HasSubstr(f.error)) << test::tail(r.err);
    EXPECT_THAT(errorLine, HasSubstr("exit status 3")) << test::tail(r.err);
    EXPECT_THAT(errorLine, HasSubstr(refusal)) << test::tail(r.err);
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Build completed")));
    expectNothingLeft(before);
  }
}

}  // namespace
}  // namespace vantrel
