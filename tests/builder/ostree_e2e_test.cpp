// The ostree stage against the real ostree program, on a small root filesystem made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "builder/builder.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::ProgramResult;
using test::RunProgram;
using test::Slurp;
using test::TempDir;
using test::Write;
using ::testing::HasSubstr;

constexpr const char* kOSTree = "org.osbuild.debian.ostree";

// A stage with only its type and options set; the remaining members stay empty.
Stage ostreeStage(Map options) { return Stage{kOSTree, std::move(options), {}, {}, {}}; }

// Gives each test a work directory and a small tree, and runs commands as real processes. Tests
// drive the builder through runStages() and then question the repository with the ostree program
// itself, so the checks do not depend on the builder's own view.
class OSTreeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FindOnPath("ostree")) GTEST_SKIP() << "the ostree program is not installed";
    // Fixes the modes of the files made below, whatever the caller's umask is: the tests expect
    // 0755 for directories and 0644 for plain files in the commit.
    oldUmask_ = ::umask(022);
    recipe_.Name = "ostree-e2e";
    recipe_.BaseImage = "debian:bookworm";
    Write(rootfs_ / "etc/hostname", "vantrel\n");
    Write(rootfs_ / "usr/bin/tool", "#!/bin/sh\necho tool\n");
    // Adds the execute bits to the 0644 the file was written with, giving the 0755 that the
    // listings show.
    fs::permissions(rootfs_ / "usr/bin/tool",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    ASSERT_TRUE(MakeDirs(rootfs_ / "var/tmp"));
    fs::create_symlink("/usr/share/zoneinfo/UTC", rootfs_ / "etc/localtime");
  }
  void TearDown() override { ::umask(oldUmask_); }

  // Builds a new Builder for each call but keeps the work directory, so repositories from earlier
  // calls in the same test remain. Passing false leaves the root filesystem unregistered.
  Status runStages(std::vector<Stage> stages, bool withRootfs = true) {
    recipe_.Stages = std::move(stages);
    Builder builder(recipe_, work_.string(), 4, host_);
    if (withRootfs) builder.setRootfs(rootfs_.string());
    return builder.executeStages();
  }

  static ProgramResult ostree(std::vector<std::string> args) {
    args.insert(args.begin(), "ostree");
    return RunProgram(args);
  }

  // The index counts from zero and takes two digits, as in "00-org.osbuild.debian.ostree", whereas
  // error messages call the same stage "stage 1".
  fs::path marker(int index) const {
    return work_ / "stages" / fmt::format("{:02d}-{}", index, kOSTree) / "ostree-completed";
  }

  // Must be declared before work_ and rootfs_, whose initialisers use it.
  TempDir tmp_;
  fs::path work_ = tmp_ / "work";
  fs::path rootfs_ = tmp_ / "rootfs";
  Recipe recipe_;
  ProcessHost host_;
  mode_t oldUmask_ = 0;
};

TEST_F(OSTreeE2E, CommitsTheRootfsIntoARepoOfTheRequestedMode) {
  struct Case {
    std::string Mode;
    std::string ConfigMode;  // what ostree records in the repository's config
  };
  // ostree records the mode "archive" under the name "archive-z2"; the others keep their names.
  const std::vector<Case> cases = {
      {"archive", "archive-z2"},
      {"bare", "bare"},
      {"bare-user", "bare-user"},
      {"bare-user-only", "bare-user-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    const std::string repoName = "repos/" + c.Mode;
    const std::string repo = (work_ / repoName).string();
    const std::string branch = "debian/" + c.Mode;

    // The leading slash does not make the path a host path: "/repos/bare" is expected at
    // repos/bare below the work directory.
    ASSERT_TRUE(runStages({ostreeStage(
        {{"ostree_repo", "/" + repoName}, {"ostree_branch", branch}, {"ostree_mode", c.Mode}})}));

    EXPECT_THAT(Slurp(fs::path(repo) / "config").value_or(""),
                HasSubstr("\nmode=" + c.ConfigMode + "\n"));
    const ProgramResult log = ostree({"log", "--repo", repo, branch});
    EXPECT_EQ(log.ExitCode, 0) << log.Err;
    EXPECT_THAT(log.Out, HasSubstr("commit "));
    const ProgramResult tool = ostree({"ls", "--repo", repo, branch, "/usr/bin/tool"});
    EXPECT_EQ(tool.ExitCode, 0) << tool.Err;
    EXPECT_THAT(tool.Out, HasSubstr("-00755"));
    // The link must be committed as a link with its absolute target, not replaced by the file it
    // points to.
    const ProgramResult link = ostree({"ls", "--repo", repo, branch, "/etc/localtime"});
    EXPECT_THAT(link.Out, HasSubstr("/etc/localtime -> /usr/share/zoneinfo/UTC"));
    const ProgramResult dir = ostree({"ls", "--repo", repo, branch, "/var/tmp"});
    EXPECT_THAT(dir.Out, HasSubstr("d00755"));
    const ProgramResult hostname = ostree({"cat", "--repo", repo, branch, "/etc/hostname"});
    EXPECT_EQ(hostname.Out, "vantrel\n");
    EXPECT_EQ(Slurp(marker(0)), "OSTree stage completed");
  }
}

TEST_F(OSTreeE2E, TwoStagesShareOneRepository) {
  // The first stage creates the repository in the default mode. The second asks for "bare" but
  // finds it already there, so only its branch is added.
  const Status s = runStages(
      {ostreeStage({{"ostree_repo", "shared"}, {"ostree_branch", "first"}}),
       ostreeStage(
           {{"ostree_repo", "shared"}, {"ostree_branch", "second"}, {"ostree_mode", "bare"}})});
  ASSERT_TRUE(s) << s.error().message();

  const std::string repo = (work_ / "shared").string();
  // A second init leaves an existing repository as it is, mode included.
  EXPECT_THAT(Slurp(fs::path(repo) / "config").value_or(""), HasSubstr("\nmode=archive-z2\n"));
  const ProgramResult refs = ostree({"refs", "--repo", repo});
  EXPECT_EQ(refs.Out, "first\nsecond\n");
  const ProgramResult first = ostree({"rev-parse", "--repo", repo, "first"});
  const ProgramResult second = ostree({"rev-parse", "--repo", repo, "second"});
  EXPECT_EQ(first.ExitCode, 0);
  EXPECT_EQ(second.ExitCode, 0);
  EXPECT_TRUE(fs::exists(marker(0)));
  EXPECT_TRUE(fs::exists(marker(1)));
}

TEST_F(OSTreeE2E, EmptyBranchIsUpToOSTree) {
  // Ask ostree itself what it makes of an empty branch, on a scratch repository.
  const std::string scratch = (tmp_ / "scratch").string();
  ASSERT_EQ(ostree({"init", "--repo", scratch, "--mode", "archive"}).ExitCode, 0);
  // Run without the builder to learn how the installed ostree treats an empty branch. The outcome
  // picks the expectations below, so the test does not depend on one particular behaviour.
  const ProgramResult direct =
      ostree({"commit", "--repo", scratch, "--branch", "", "--tree=dir=" + rootfs_.string()});

  // With no options the repository gets its default name, vantrel-repo, and the branch stays
  // empty.
  const Status s = runStages({ostreeStage({})});

  EXPECT_TRUE(fs::exists(work_ / "vantrel-repo/config"));
  if (direct.ExitCode == 0) {
    EXPECT_TRUE(s);
    EXPECT_TRUE(fs::exists(marker(0)));
  } else {
    ASSERT_FALSE(s);
    // With ostree's own last words.
    EXPECT_EQ(s.error().message(),
              fmt::format("stage 1 (org.osbuild.debian.ostree) failed: failed to create OSTree "
                          "commit: exit status {}: {}",
                          direct.ExitCode, OutputTail(direct.Err)));
    EXPECT_FALSE(fs::exists(marker(0)));
  }
}

// A root filesystem as debootstrap leaves it holds device nodes, and a tree may hold fifos and
// sockets: ostree refuses them, but the disk image needs them, so only the commit goes without.
TEST_F(OSTreeE2E, SpecialFilesStayInTheTreeAndOutOfTheCommit) {
  ASSERT_TRUE(MakeDirs(rootfs_ / "dev"));
  // Making a device node needs privileges, so the test is skipped where they are lacking.
  if (::mknod((rootfs_ / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  ASSERT_EQ(::mkfifo((rootfs_ / "var/tmp/fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (rootfs_ / "var/tmp/sock").string();
  // Copies at most one byte less than the array holds; as addr was zeroed, the path stays
  // terminated.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, which stays in the tree after the descriptor is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ::close(sock);
  // What ostree records of the other files is theirs: the view is made of hard links.
  ASSERT_EQ(::chown((rootfs_ / "etc/hostname").c_str(), 1234, 5678), 0) << std::strerror(errno);

  // Both ways of running commands work on the same tree, so the second round also shows that the
  // first left the special files in place. Each has a repository of its own name.
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    const std::string name = elevation == Elevation::Sudo ? "sudo" : "direct";
    SCOPED_TRACE(name);
    host_.setElevation(elevation);
    testing::internal::CaptureStderr();
    const Status s = runStages({ostreeStage({{"ostree_repo", name}, {"ostree_branch", "b"}})});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message();
    // The three are dev/null, var/tmp/fifo and var/tmp/sock.
    EXPECT_THAT(log, HasSubstr("Leaving 3 device nodes, fifos and sockets out of the OSTree "
                               "commit; they stay in the root filesystem"));

    const ProgramResult listing = ostree({"ls", "-R", "--repo", (work_ / name).string(), "b"});
    ASSERT_EQ(listing.ExitCode, 0) << listing.Err;
    EXPECT_THAT(listing.Out, ::testing::ContainsRegex("-00755 0 0 +[0-9]+ /usr/bin/tool\n"));
    // The owner set above must survive into the commit; 8 is the length of "vantrel" plus its
    // newline.
    EXPECT_THAT(listing.Out, ::testing::ContainsRegex("-00644 1234 5678 +8 /etc/hostname\n"));
    // The directory itself is committed even though its only entry is left out. The newline makes
    // sure that the name ends there.
    EXPECT_THAT(listing.Out, HasSubstr(" /dev\n"));
    for (const char* gone : {"/dev/null", "/var/tmp/fifo", "/var/tmp/sock"}) {
      EXPECT_THAT(listing.Out, ::testing::Not(HasSubstr(gone)));
    }
    struct stat st {};
    // Looks at the original tree again: the node must still be a character device with the same
    // numbers, not a plain file put in its place.
    ASSERT_EQ(::lstat((rootfs_ / "dev/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_TRUE(fs::is_fifo(rootfs_ / "var/tmp/fifo"));
    EXPECT_TRUE(fs::is_socket(rootfs_ / "var/tmp/sock"));
    // The temporary view used for the commit must not outlive the stage.
    EXPECT_FALSE(fs::exists(work_ / "temp_ostree-tree"));
  }
}

TEST_F(OSTreeE2E, FailuresOfOSTreeReachTheStageError) {
  const Status badMode = runStages({ostreeStage({{"ostree_mode", "no-such-mode"}})});
  ASSERT_FALSE(badMode);
  // Stops before the number, leaving the exit status to ostree.
  EXPECT_THAT(badMode.error().message(),
              HasSubstr("failed to initialize OSTree repo: exit status "));
  EXPECT_FALSE(fs::exists(marker(0)));

  // Without a root filesystem the repository is still initialised first.
  const Status noRootfs = runStages({ostreeStage({{"ostree_repo", "other"}})}, false);
  ASSERT_FALSE(noRootfs);
  EXPECT_EQ(noRootfs.error().message(),
            "stage 1 (org.osbuild.debian.ostree) failed: rootfs not found in artifacts");
  // Listing the refs succeeds only on a valid repository, which shows that the init step was
  // complete before the missing tree was noticed.
  EXPECT_EQ(ostree({"refs", "--repo", (work_ / "other").string()}).ExitCode, 0);
}

}  // namespace
}  // namespace vantrel
