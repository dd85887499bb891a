/*
 * Runs the commit stage, and the missing-root and completion-marker rules that the boot and deploy
 * stages share with it, through the real builder. Each test hands options to the fixture, which
 * builds a new Builder, runs the stage and keeps its log. The test then compares the argument
 * lists the fake host recorded, the files under the temporary directory and the log or error text.
 * One host serves the whole test, so loops that compare commands clear or replace it before each
 * case.
 */
#include "builder/ostree_stage_fixture.hpp"

namespace vantrel::ostree_test {
namespace {

// ---- ostree stage ----

TEST_F(OSTreeStages, OSTreeStageInitialisesRepoAndCommitsRootfs) {
  ASSERT_TRUE(runStage(kOSTree, {}));

  // The order is the contract: the repository must exist before a commit, and the count decides
  // which tree is committed. With no branch option the commit still carries `--branch`, followed
  // by an empty argument.
  EXPECT_THAT(host_.argvs(), ElementsAre(InitArgv(repo(), "archive"), CountArgv(rootfs_),
                                         CommitArgv(repo(), "", rootfs_)));
  // Only the count needs its output read back, since it prints one character per match and the
  // length of that text is the number found.
  for (const Command& c : host_.commands()) {
    EXPECT_EQ(c.Output,
              c.argv() == CountArgv(rootfs_) ? OutputMode::CaptureStdout : OutputMode::Discard);
    EXPECT_FALSE(c.Input.has_value());
  }
  // The directory comes from the stage itself and not from a host command, as no mkdir is among
  // the recorded ones. SetUp fixes the umask at 022, so the mode does not depend on who runs the
  // test.
  EXPECT_TRUE(fs::is_directory(repo()));
  EXPECT_EQ(test::ModeOf(repo()), 0755);
  EXPECT_THAT(
      messages("info"),
      ElementsAre("Executing stage 1/1: org.osbuild.debian.ostree", "Executing OSTree stage",
                  "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive",
                  "OSTree repository initialized",
                  "OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, OSTreeStageOptions) {
  struct Case {
    const char* Name;
    Map Options;
    std::string RepoRelative;  // below the work directory
    std::string Branch;
    std::string Mode;
    std::string ConfigLine;
  };
  // ConfigLine shows the option as it was given, while RepoRelative shows where it ends up:
  // "/srv/repo" is logged unchanged but used as srv/repo below the work directory. The ref "r1"
  // appears in the log line only, never in a command.
  const std::vector<Case> cases = {
      {"given values",
       {{"ostree_repo", "repos/main"},
        {"ostree_branch", "debian/bookworm"},
        {"ostree_ref", "r1"},
        {"ostree_mode", "bare-user"}},
       "repos/main",
       "debian/bookworm",
       "bare-user",
       "OSTree configuration: repo=repos/main, branch=debian/bookworm, ref=r1, mode=bare-user"},
      {"leading slash stays in the work directory",
       {{"ostree_repo", "/srv/repo"}},
       "srv/repo",
       "",
       "archive",
       "OSTree configuration: repo=/srv/repo, branch=, ref=, mode=archive"},
      {"empty texts take the defaults",
       {{"ostree_repo", ""}, {"ostree_mode", ""}, {"ostree_branch", ""}},
       "vantrel-repo",
       "",
       "archive",
       "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive"},
      {"other types count as absent",
       {{"ostree_repo", 5}, {"ostree_branch", true}, {"ostree_mode", List{"bare"}}},
       "vantrel-repo",
       "",
       "archive",
       "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive"},
      {"dot-dot cannot climb out of the work directory",
       {{"ostree_repo", "../../etc"}},
       "etc",
       "",
       "archive",
       "OSTree configuration: repo=../../etc, branch=, ref=, mode=archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Forgets the commands of the case before, or the exact list below would not match.
    host_.clear();
    ASSERT_TRUE(runStage(kOSTree, c.Options));
    EXPECT_THAT(host_.argvs(),
                ElementsAre(InitArgv(repo(c.RepoRelative), c.Mode), CountArgv(rootfs_),
                            CommitArgv(repo(c.RepoRelative), c.Branch, rootfs_)));
    EXPECT_TRUE(fs::is_directory(repo(c.RepoRelative)));
    EXPECT_TRUE(logged(c.ConfigLine));
  }
  // "../../etc" joined lexically would have been tmp/etc.
  EXPECT_FALSE(fs::exists(tmp_ / "etc"));
}

TEST_F(OSTreeStages, RepoOptionFollowsLinksOnlyInsideWorkDir) {
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(MakeDirs(outside));
  // SetUp makes only the root filesystem, so the work directory has to be made here before a link
  // can be put in it.
  ASSERT_TRUE(MakeDirs(work_));
  fs::create_symlink(outside, work_ / "escape");

  ASSERT_TRUE(runStage(kOSTree, {{"ostree_repo", "escape/repo"}}));

  // The link's absolute target is taken as if the work directory were `/`, so "escape/repo"
  // becomes the work directory, then the whole path of `outside`, then "repo".
  const fs::path expected = inside(work_, outside) / "repo";
  EXPECT_THAT(host_.argvs(), ElementsAre(InitArgv(expected, "archive"), CountArgv(rootfs_),
                                         CommitArgv(expected, "", rootfs_)));
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(IsEmptyDir(outside));
}

TEST_F(OSTreeStages, OSTreeStageFailures) {
  struct Case {
    const char* Name;
    std::function<void(FakeHost&, const fs::path& work)> Arrange;
    std::string Message;
    std::string Cause;
    // Counts the failing command too: 0 when the directory cannot be made, 1 for init, 2 for the
    // search and 3 for the commit. A program that cannot be started is still recorded.
    std::size_t Commands;
  };
  const std::string noSudo = "exec: \"sudo\": executable file not found in $PATH";
  const std::vector<Case> cases = {
      {"init fails",
       [](FakeHost& h, const fs::path&) {
         h.fail({"sudo", "ostree", "init"});
       },
       "failed to initialize OSTree repo: exit status 1", "exit status 1", 1},
      {"ostree cannot start",
       [](FakeHost& h, const fs::path&) {
         // Without sudo in front, a missing ostree shows up as a failure to start and not as an
         // exit status.
         h.setElevation(Elevation::Direct);
         h.uninstall("ostree");
       },
       "failed to initialize OSTree repo: exec: \"ostree\": executable file not found in $PATH",
       "exec: \"ostree\": executable file not found in $PATH", 1},
      {"sudo cannot start", [](FakeHost& h, const fs::path&) { h.uninstall("sudo"); },
       "failed to initialize OSTree repo: sudo could not run: " + noSudo,
       "sudo could not run: " + noSudo, 1},
      {"looking for special files fails",
       [this](FakeHost& h, const fs::path&) { h.fail(CountArgv(rootfs_)); },
       "failed to create OSTree commit: find " + rootfs_.string() + ": exit status 1",
       "find " + rootfs_.string() + ": exit status 1", 2},
      {"commit fails",
       [](FakeHost& h, const fs::path&) {
         // Status 2 differs from the 1 that `fail` gives by default, so the message must carry the
         // real status.
         h.fail({"sudo", "ostree", "commit"}, 2);
       },
       "failed to create OSTree commit: exit status 2", "exit status 2", 3},
      {"repo path is a file",
       [](FakeHost&, const fs::path& work) { Write(work / "vantrel-repo", "x"); },
       "failed to create OSTree repo directory: mkdir " + repo().string() + ": Not a directory",
       "mkdir " + repo().string() + ": Not a directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The new host drops the failures arranged for the last case, and the work directory goes so
    // that an earlier repository cannot stand in the way of the file the last case puts there.
    // Both must happen before Arrange.
    host_ = FakeHost();
    ASSERT_TRUE(RemoveTree(work_));
    c.Arrange(host_, work_);

    const Status s = runStage(kOSTree, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Message);
    // The cause is the inner error without the stage's prefix. The check must stop the test here,
    // because the next line reads through the pointer.
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->message(), c.Cause);
    EXPECT_EQ(host_.commands().size(), c.Commands);
    // The stage's directory is there but holds no completion marker; a directory that was never
    // made would fail this check as well.
    EXPECT_TRUE(IsEmptyDir(stageDir(kOSTree)));
  }
}

// ostree refuses device nodes, fifos and sockets: it commits a hard-linked view of the tree
// without them, and the tree keeps them for the disk image.
TEST_F(OSTreeStages, SpecialFilesAreLeftOutOfTheCommitOnly) {
  const fs::path view = work_ / "temp_ostree-tree";
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host_ = FakeHost();
    host_.setElevation(elevation);
    // Three characters of output stand for three matches, which gives the 3 in the log line below.
    FakeHost::Reply three;
    three.Output = "xxx";
    host_.on(FindSpecial(rootfs_, {"-printf", "x"}, elevation), three);

    ASSERT_TRUE(runStage(kOSTree, {{"ostree_branch", "b"}}));
    // The first rm clears what an earlier run may have left, `cp -al` makes hard links instead of
    // copying file data, and `-delete` takes names out of the view only, so the root filesystem
    // keeps its entries. The last rm follows the commit, which still needs the view.
    EXPECT_THAT(
        host_.argvs(),
        ElementsAre(InitArgv(repo(), "archive", elevation),
                    FindSpecial(rootfs_, {"-printf", "x"}, elevation),
                    test::Elevated({"rm", "-rf", view.string()}, elevation),
                    test::Elevated({"cp", "-al", rootfs_.string(), view.string()}, elevation),
                    FindSpecial(view, {"-delete"}, elevation),
                    CommitArgv(repo(), "b", view, elevation),
                    test::Elevated({"rm", "-rf", view.string()}, elevation)));
    EXPECT_TRUE(
        logged("Leaving 3 device nodes, fifos and sockets out of the OSTree commit; they "
               "stay in the root filesystem"));
  }

  // The view goes also when the commit fails, or when it cannot be made whole.
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"sudo", "ostree", "commit"}, {"sudo", "cp"}}) {
    SCOPED_TRACE(failing.at(1));
    host_ = FakeHost();
    FakeHost::Reply one;
    one.Output = "x";
    host_.on(CountArgv(rootfs_), one);
    host_.fail(failing);
    ASSERT_FALSE(runStage(kOSTree, {}));
    EXPECT_EQ(host_.argvs().back(), (std::vector<std::string>{"sudo", "rm", "-rf", view.string()}));
  }
  // The fixture replaces its log on each run, so this looks at the run whose cp failed.
  EXPECT_FALSE(logged("OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, SecondOSTreeStageInitialisesTheSameRepoAgain) {
  // The first init succeeds, the second one fails.
  host_.fail({"sudo", "ostree", "init"});
  // This reply is good for one use and goes before the failure set above; the second init then
  // meets that failure.
  host_.on({"sudo", "ostree", "init"}, {}, 1);

  const Status s = runStages({Stage{kOSTree, {{"ostree_branch", "a"}}, {}, {}, {}},
                              Stage{kOSTree, {{"ostree_branch", "b"}}, {}, {}, {}}});

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.ostree) failed: failed to initialize OSTree repo: "
            "exit status 1");
  // The second stage runs init again on the repository the first one set up, and stops there
  // without a search or a commit.
  EXPECT_THAT(host_.argvs(),
              ElementsAre(InitArgv(repo(), "archive"), CountArgv(rootfs_),
                          CommitArgv(repo(), "a", rootfs_), InitArgv(repo(), "archive")));
  EXPECT_EQ(Slurp(stageDir(kOSTree, 0) / "ostree-completed"), "OSTree stage completed");
  EXPECT_TRUE(IsEmptyDir(stageDir(kOSTree, 1)));
}

// ---- all three stages ----

TEST_F(OSTreeStages, MissingRootfsArtifact) {
  struct Case {
    const char* Type;
    Map Options;
    std::vector<std::vector<std::string>> Commands;
  };
  // The ostree stage initialises its repository before it looks for the root filesystem.
  const std::vector<Case> cases = {
      {kOSTree, {}, {InitArgv(repo(), "archive")}},
      {kBoot, {{"bootupd_enable", true}, {"bootupd_config", "x"}}, {}},
      {kDeploy,
       {{"immutable_dirs", List{"usr"}}, {"bootloader", "bootupd"}, {"bootloader_config", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    host_.clear();
    // The root directory exists on disk, but the builder is not told of it, and that alone makes
    // the stage fail.
    const Status s = runStage(c.Type, c.Options, /*withRootfs=*/false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "rootfs not found in artifacts");
    EXPECT_EQ(host_.argvs(), c.Commands);
    EXPECT_TRUE(IsEmptyDir(stageDir(c.Type)));
    EXPECT_TRUE(IsEmptyDir(rootfs_));
  }
  EXPECT_TRUE(fs::is_directory(repo()));
}

TEST_F(OSTreeStages, MarkersHoldTheirTextOnly) {
  struct Case {
    const char* Type;
    const char* File;
    const char* Text;
    // The length without a line end: 6 + 1 + 5 + 1 + 9 = 22 for "OSTree stage completed".
    std::size_t Size;
  };
  const std::vector<Case> cases = {
      {kOSTree, "ostree-completed", "OSTree stage completed", 22},
      {kBoot, "ostree-boot-completed", "OSTree boot stage completed", 27},
      {kDeploy, "ostree-deploy-completed", "OSTree deploy stage completed", 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    const fs::path marker = stageDir(c.Type) / c.File;
    // The old text is longer than each new one, so a write that did not cut the file first would
    // leave a tail behind.
    Write(marker, "an older and much longer marker text than any of the three");
    ASSERT_TRUE(runStage(c.Type, {}));
    EXPECT_EQ(Slurp(marker), c.Text);
    EXPECT_EQ(fs::file_size(marker), c.Size);

    // A file that exists can keep its old mode, so the mode is checked on one the stage has to
    // create.
    ASSERT_TRUE(RemoveTree(marker));
    ASSERT_TRUE(runStage(c.Type, {}));
    EXPECT_EQ(test::ModeOf(marker), 0644);
  }
}

TEST_F(OSTreeStages, MarkerThatCannotBeWrittenFailsTheStage) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {kOSTree, "ostree-completed"},
      {kBoot, "ostree-boot-completed"},
      {kDeploy, "ostree-deploy-completed"},
  };
  for (const auto& [type, file] : cases) {
    SCOPED_TRACE(type);
    const fs::path marker = stageDir(type) / file;
    // A directory in the marker's place makes the open fail even for root, which a mode without
    // write permission would not.
    ASSERT_TRUE(MakeDirs(marker));
    const Status s = runStage(type, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "failed to create placeholder: open " + marker.string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace vantrel::ostree_test
