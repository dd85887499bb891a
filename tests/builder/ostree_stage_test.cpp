#include "builder/ostree_stage_fixture.hpp"

namespace vantrel::ostree_test {
namespace {

// ---- ostree stage ----

TEST_F(OSTreeStages, OSTreeStageInitialisesRepoAndCommitsRootfs) {
  ASSERT_TRUE(runStage(kOSTree, {}));

  EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(repo(), "archive"), countArgv(rootfs_),
                                         commitArgv(repo(), "", rootfs_)));
  for (const Command& c : host_.commands()) {
    EXPECT_EQ(c.output, c.argv() == countArgv(rootfs_) ? OutputMode::CaptureStdout
                                                       : OutputMode::Discard);
    EXPECT_FALSE(c.input.has_value());
  }
  EXPECT_TRUE(fs::is_directory(repo()));
  EXPECT_EQ(test::mode_of(repo()), 0755);
  EXPECT_THAT(
      messages("info"),
      ElementsAre("Executing stage 1/1: org.osbuild.debian.ostree", "Executing OSTree stage",
                  "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive",
                  "OSTree repository initialized",
                  "OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, OSTreeStageOptions) {
  struct Case {
    const char* name;
    Map options;
    std::string repoRelative;  // below the work directory
    std::string branch;
    std::string mode;
    std::string configLine;
  };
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
    SCOPED_TRACE(c.name);
    host_.clear();
    ASSERT_TRUE(runStage(kOSTree, c.options));
    EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(repo(c.repoRelative), c.mode),
                                           countArgv(rootfs_),
                                           commitArgv(repo(c.repoRelative), c.branch, rootfs_)));
    EXPECT_TRUE(fs::is_directory(repo(c.repoRelative)));
    EXPECT_TRUE(logged(c.configLine));
  }
  // "../../etc" joined lexically would have been tmp/etc.
  EXPECT_FALSE(fs::exists(tmp_ / "etc"));
}

TEST_F(OSTreeStages, RepoOptionFollowsLinksOnlyInsideWorkDir) {
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(make_dirs(outside));
  ASSERT_TRUE(make_dirs(work_));
  fs::create_symlink(outside, work_ / "escape");

  ASSERT_TRUE(runStage(kOSTree, {{"ostree_repo", "escape/repo"}}));

  const fs::path expected = inside(work_, outside) / "repo";
  EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(expected, "archive"), countArgv(rootfs_),
                                         commitArgv(expected, "", rootfs_)));
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(isEmptyDir(outside));
}

TEST_F(OSTreeStages, OSTreeStageFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, const fs::path& work)> arrange;
    std::string message;
    std::string cause;
    std::size_t commands;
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
         h.setElevation(Elevation::Direct);
         h.uninstall("ostree");
       },
       "failed to initialize OSTree repo: exec: \"ostree\": executable file not found in $PATH",
       "exec: \"ostree\": executable file not found in $PATH", 1},
      {"sudo cannot start", [](FakeHost& h, const fs::path&) { h.uninstall("sudo"); },
       "failed to initialize OSTree repo: sudo could not run: " + noSudo,
       "sudo could not run: " + noSudo, 1},
      {"looking for special files fails",
       [this](FakeHost& h, const fs::path&) { h.fail(countArgv(rootfs_)); },
       "failed to create OSTree commit: find " + rootfs_.string() + ": exit status 1",
       "find " + rootfs_.string() + ": exit status 1", 2},
      {"commit fails",
       [](FakeHost& h, const fs::path&) {
         h.fail({"sudo", "ostree", "commit"}, 2);
       },
       "failed to create OSTree commit: exit status 2", "exit status 2", 3},
      {"repo path is a file",
       [](FakeHost&, const fs::path& work) { write(work / "vantrel-repo", "x"); },
       "failed to create OSTree repo directory: mkdir " + repo().string() + ": Not a directory",
       "mkdir " + repo().string() + ": Not a directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = FakeHost();
    ASSERT_TRUE(remove_tree(work_));
    c.arrange(host_, work_);

    const Status s = runStage(kOSTree, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->message(), c.cause);
    EXPECT_EQ(host_.commands().size(), c.commands);
    EXPECT_TRUE(isEmptyDir(stageDir(kOSTree)));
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
    FakeHost::Reply three;
    three.output = "xxx";
    host_.on(findSpecial(rootfs_, {"-printf", "x"}, elevation), three);

    ASSERT_TRUE(runStage(kOSTree, {{"ostree_branch", "b"}}));
    EXPECT_THAT(
        host_.argvs(),
        ElementsAre(initArgv(repo(), "archive", elevation),
                    findSpecial(rootfs_, {"-printf", "x"}, elevation),
                    test::elevated({"rm", "-rf", view.string()}, elevation),
                    test::elevated({"cp", "-al", rootfs_.string(), view.string()}, elevation),
                    findSpecial(view, {"-delete"}, elevation),
                    commitArgv(repo(), "b", view, elevation),
                    test::elevated({"rm", "-rf", view.string()}, elevation)));
    EXPECT_TRUE(logged("Leaving 3 device nodes, fifos and sockets out of the OSTree commit; they "
                       "stay in the root filesystem"));
  }

  // The view goes also when the commit fails, or when it cannot be made whole.
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"sudo", "ostree", "commit"}, {"sudo", "cp"}}) {
    SCOPED_TRACE(failing.at(1));
    host_ = FakeHost();
    FakeHost::Reply one;
    one.output = "x";
    host_.on(countArgv(rootfs_), one);
    host_.fail(failing);
    ASSERT_FALSE(runStage(kOSTree, {}));
    EXPECT_EQ(host_.argvs().back(), (std::vector<std::string>{"sudo", "rm", "-rf", view.string()}));
  }
  EXPECT_FALSE(logged("OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, SecondOSTreeStageInitialisesTheSameRepoAgain) {
  // The first init succeeds, the second one fails.
  host_.fail({"sudo", "ostree", "init"});
  host_.on({"sudo", "ostree", "init"}, {}, 1);

  const Status s = runStages({Stage{kOSTree, {{"ostree_branch", "a"}}, {}, {}, {}},
                              Stage{kOSTree, {{"ostree_branch", "b"}}, {}, {}, {}}});

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.ostree) failed: failed to initialize OSTree repo: "
            "exit status 1");
  EXPECT_THAT(host_.argvs(),
              ElementsAre(initArgv(repo(), "archive"), countArgv(rootfs_),
                          commitArgv(repo(), "a", rootfs_), initArgv(repo(), "archive")));
  EXPECT_EQ(slurp(stageDir(kOSTree, 0) / "ostree-completed"), "OSTree stage completed");
  EXPECT_TRUE(isEmptyDir(stageDir(kOSTree, 1)));
}

// ---- all three stages ----

TEST_F(OSTreeStages, MissingRootfsArtifact) {
  struct Case {
    const char* type;
    Map options;
    std::vector<std::vector<std::string>> commands;
  };
  // The ostree stage initialises its repository before it looks for the root filesystem.
  const std::vector<Case> cases = {
      {kOSTree, {}, {initArgv(repo(), "archive")}},
      {kBoot, {{"bootupd_enable", true}, {"bootupd_config", "x"}}, {}},
      {kDeploy,
       {{"immutable_dirs", List{"usr"}}, {"bootloader", "bootupd"}, {"bootloader_config", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    host_.clear();
    const Status s = runStage(c.type, c.options, /*withRootfs=*/false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "rootfs not found in artifacts");
    EXPECT_EQ(host_.argvs(), c.commands);
    EXPECT_TRUE(isEmptyDir(stageDir(c.type)));
    EXPECT_TRUE(isEmptyDir(rootfs_));
  }
  EXPECT_TRUE(fs::is_directory(repo()));
}

TEST_F(OSTreeStages, MarkersHoldTheirTextOnly) {
  struct Case {
    const char* type;
    const char* file;
    const char* text;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {kOSTree, "ostree-completed", "OSTree stage completed", 22},
      {kBoot, "ostree-boot-completed", "OSTree boot stage completed", 27},
      {kDeploy, "ostree-deploy-completed", "OSTree deploy stage completed", 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path marker = stageDir(c.type) / c.file;
    write(marker, "an older and much longer marker text than any of the three");
    ASSERT_TRUE(runStage(c.type, {}));
    EXPECT_EQ(slurp(marker), c.text);
    EXPECT_EQ(fs::file_size(marker), c.size);

    ASSERT_TRUE(remove_tree(marker));
    ASSERT_TRUE(runStage(c.type, {}));
    EXPECT_EQ(test::mode_of(marker), 0644);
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
    ASSERT_TRUE(make_dirs(marker));
    const Status s = runStage(type, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "failed to create placeholder: open " + marker.string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace vantrel::ostree_test
