/*
 * Drives Builder step by step against a scripted host and checks the directories it makes, the
 * messages it logs and the errors it returns. The fixture supplies a one-stage recipe, a temporary
 * tree and a host without a container runtime, so a whole Build ends at base-image extraction at
 * the latest. Most tests pass a step to logged(), which makes a new Builder per call and leaves
 * the parsed messages in log_. The Cleanup tests construct their Builder directly, because the
 * path is resolved at construction and they depend on what happens between that moment and the
 * removal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "builder/builder.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::Slurp;
using test::TempDir;
using ::testing::ElementsAre;

// A stage type that can finish on an empty root filesystem here; it leaves the marker
// ostree-deploy-completed in its stage directory.
constexpr const char* kDeploy = "org.osbuild.ostree_deploy";

Stage stage(const std::string& type) { return Stage{type, {}, {}, {}, {}}; }

// The msg field of each key=value log line.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const test::LogLine& line : test::ParseLog(log)) {
    // Lines without a level did not come from the logger; keeping them would break the exact
    // ElementsAre comparisons.
    if (!line.Level.empty()) out.push_back(line.Msg);
  }
  return out;
}

class BuilderFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected modes 0755 and 0644 hold only under a known umask; a caller's 077, for example,
    // would take the group and other bits away.
    oldUmask_ = ::umask(022);
    recipe_.Name = "frame";
    recipe_.BaseImage = "debian:trixie";
    recipe_.Stages = {stage(kDeploy)};
    recipe_.Output.Formats = {"raw"};
    // No runtime: whatever base-image extraction does, it cannot get far.
    host_.uninstall("podman");
    host_.uninstall("docker");
  }
  // The umask belongs to the whole process, so it is put back for the tests that run afterwards.
  void TearDown() override { ::umask(oldUmask_); }

  // Runs `step` on a fresh builder while standard error is captured; the builder is made
  // inside the capture so that its logger chooses the key=value form.
  template <typename Step>
  auto logged(Step step, const std::string& workDir) {
    testing::internal::CaptureStderr();
    Builder builder(recipe_, workDir, 4, host_);
    auto result = step(builder);
    // Each call replaces log_, so a test sees only the messages of its latest step.
    log_ = messages(testing::internal::GetCapturedStderr());
    return result;
  }
  template <typename Step>
  auto logged(Step step) {
    return logged(step, work_.string());
  }

  // The index counts from 0 while log and error messages count from 1: index 0 gives "00-<type>"
  // but is reported as stage 1.
  fs::path stageDir(std::size_t index, const std::string& type) const {
    return work_ / "stages" / fmt::format("{:02d}-{}", index, type);
  }

  TempDir tmp_;
  // Neither level exists at first, so setup has to create the missing parent too. Initialised from
  // tmp_, which must therefore stay declared before it.
  fs::path work_ = tmp_ / "nested/work";
  Recipe recipe_;
  FakeHost host_;
  std::vector<std::string> log_;
  mode_t oldUmask_ = 0;
};

// An empty work directory selects the default path, and the container side must be given the same
// one.
TEST_F(BuilderFrame, DefaultWorkDirectory) {
  Builder builder(recipe_, "", 4, host_);
  EXPECT_EQ(builder.workDir(), "/tmp/vantrel-build");
  EXPECT_EQ(builder.container().workDir(), "/tmp/vantrel-build");
}

TEST_F(BuilderFrame, SetupCreatesTheLayout) {
  const Status s = logged([](Builder& b) { return b.setupWorkDir(); });
  ASSERT_TRUE(s) << s.error().message();
  // The empty entry stands for the work directory itself, since work_ / "" only adds a trailing
  // slash.
  for (const char* dir : {"", "stages", "artifacts", "cache", "output"}) {
    EXPECT_EQ(test::ModeOf(work_ / dir), 0755U) << dir;
  }
  EXPECT_THAT(log_, ElementsAre("Work directory created: " + work_.string()));
  // A second build reuses what is there.
  test::Write(work_ / "stages/keep", "x");
  EXPECT_TRUE(logged([](Builder& b) { return b.setupWorkDir(); }));
  EXPECT_TRUE(fs::exists(work_ / "stages/keep"));
}

// Covers both places where a plain file can be in the way: at the work directory itself and at one
// of its subdirectories. The two errors carry different prefixes.
TEST_F(BuilderFrame, SetupFailures) {
  test::Write(tmp_ / "file", "x");
  Status s = logged([](Builder& b) { return b.setupWorkDir(); }, (tmp_ / "file").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create work directory: mkdir " +
                                     (tmp_ / "file").string() + ": Not a directory");

  test::Write(work_ / "cache", "not a directory");
  s = logged([](Builder& b) { return b.setupWorkDir(); });
  ASSERT_FALSE(s);
  const std::string cache = (work_ / "cache").string();
  EXPECT_EQ(s.error().message(),
            "failed to create directory " + cache + ": mkdir " + cache + ": Not a directory");
  EXPECT_TRUE(fs::is_directory(work_ / "artifacts"));  // made before the failing one
  // Creation stops at the first failure and does not roll back: artifacts comes before cache and
  // stays, output comes after it and is not made.
  EXPECT_FALSE(fs::exists(work_ / "output"));
}

// Someone else's directory, or one that others may write into, is never used.
TEST_F(BuilderFrame, SetupRefusesForeignOrOpenWorkDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  // Prepare puts the path into its state before the builder sees it; each case gets a directory
  // name of its own.
  struct Case {
    std::string What;
    std::function<void(const fs::path&)> Prepare;
    std::string Error;  // after the path; empty: accepted
  };
  const std::vector<Case> cases = {
      {"own, 0755", [](const fs::path& d) { fs::create_directories(d); }, ""},
      {"own, 0700",
       [](const fs::path& d) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
       },
       ""},
      {"other owner",
       [](const fs::path& d) {
         fs::create_directories(d);
         // ASSERT in a lambda leaves only the lambda, so on failure the case would still run, with
         // the failure recorded.
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       ": it is owned by uid 65534, not by the invoking user (uid 0)"},
      {"group-writable (user-private group umask)",
       [](const fs::path& d) {
         // Group write is accepted, only write permission for others counts: 0775 has no 0002 bit,
         // 01777 does. chmod is used because the fixture's umask would mask the bit at creation.
         fs::create_directories(d);
         ::chmod(d.c_str(), 0775);
       },
       ""},
      {"world-writable, sticky",
       [](const fs::path& d) {
         // The sticky bit does not make a world-writable directory acceptable, and the reported
         // mode includes it.
         fs::create_directories(d);
         ::chmod(d.c_str(), 01777);
       },
       ": it is writable by others (mode 1777)"},
      {"link of another user",
       [](const fs::path& d) {
         fs::create_directories(d.string() + "-target");
         fs::create_symlink(d.string() + "-target", d);
         // lchown changes the link and leaves its target with root, so this case passes only if
         // the owner of the link itself is examined.
         ASSERT_EQ(::lchown(d.c_str(), 65534, 65534), 0);
       },
       ": it is owned by uid 65534, not by the invoking user (uid 0)"},
      {"own link to an open directory",
       [](const fs::path& d) {
         // Here the link is the user's own and the mode of the target decides, which is why the
         // message says 777.
         fs::create_directories(d.string() + "-target");
         ::chmod((d.string() + "-target").c_str(), 0777);
         fs::create_symlink(d.string() + "-target", d);
       },
       ": it is writable by others (mode 777)"},
      {"own link to an own directory",
       [](const fs::path& d) {
         fs::create_directories(d.string() + "-target");
         fs::create_symlink(d.string() + "-target", d);
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path dir = tmp_ / fmt::format("case{}", n++);
    c.Prepare(dir);
    const Status s = logged([](Builder& b) { return b.setupWorkDir(); }, dir.string());
    if (c.Error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_TRUE(fs::is_directory(dir / "stages"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "refusing work directory " + dir.string() + c.Error);
      // The refusal has to come before anything is created inside the directory.
      EXPECT_FALSE(fs::exists(dir / "stages"));
    }
  }
}

TEST_F(BuilderFrame, StageDirectoryNames) {
  struct Case {
    std::size_t Index;
    std::string Dir;
  };
  const std::string type = "org.osbuild.debian.foo";
  // Two digits are a minimum width, not a limit: 9 becomes "09-", while 100 keeps all three
  // digits.
  for (const Case& c : std::vector<Case>{
           {0, "00-"}, {9, "09-"}, {10, "10-"}, {99, "99-"}, {100, "100-"}, {123, "123-"}}) {
    const Stage s = stage(type);
    // The unknown type makes the stage fail, but its directory is made first, so the name can be
    // checked without running a real stage. setupWorkDir was not called, so executeStage creates
    // the parents as well.
    const Status st = logged([&](Builder& b) { return b.executeStage(s, c.Index); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown stage type: " + type);
    EXPECT_TRUE(fs::is_directory(work_ / "stages" / (c.Dir + type))) << c.Dir;
  }
}

TEST_F(BuilderFrame, UnknownAndWronglyCasedTypesAreRefusedAfterTheirDirectory) {
  // Types are matched exactly: a different case, a trailing blank or a known-looking prefix is not
  // enough.
  for (const std::string type :
       {"org.osbuild.debian.foo", "Org.osbuild.debian.apt", "org.osbuild.debian.APT",
        "org.osbuild.debian.apt ", "org.osbuild.debian.ostree-boot"}) {
    SCOPED_TRACE(type);
    const Stage s = stage(type);
    const Status st = logged([&](Builder& b) { return b.executeStage(s, 0); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown stage type: " + type);
    EXPECT_TRUE(fs::is_directory(stageDir(0, type)));
    EXPECT_TRUE(fs::is_empty(stageDir(0, type)));
    // The "1/1" is index 0 plus one, over the number of stages in the recipe; the stage passed in
    // need not be one of them.
    EXPECT_THAT(log_, ElementsAre("Executing stage 1/1: " + type));
  }
}

// A slash would put the stage directory somewhere else than below stages/.
TEST_F(BuilderFrame, TypesWithASlashCreateNothing) {
  for (const std::string type : {"../../escape", "a/b", "/abs"}) {
    const Stage s = stage(type);
    const Status st = logged([&](Builder& b) { return b.executeStage(s, 0); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown stage type: " + type);
  }
  // The type is rejected before any directory is made, unlike other unknown types, although the
  // error text is the same. Not even the work directory appears.
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(BuilderFrame, FirstFailingStageEndsTheRun) {
  // One stage that succeeds, one that fails and one that must not be reached. The first and last
  // share a type, so only the index tells their directories apart.
  recipe_.Stages = {stage(kDeploy), stage("org.osbuild.debian.foo"), stage(kDeploy)};
  test::TempDir rootfs;
  const Status s = logged([&](Builder& b) {
    // Takes the place of base-image extraction, which cannot succeed in this fixture.
    b.setRootfs(rootfs.path().string());
    return b.executeStages();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.foo) failed: unknown stage type: org.osbuild.debian.foo");
  // The outer message adds the stage number and type; the original error stays reachable as the
  // cause.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "unknown stage type: org.osbuild.debian.foo");

  EXPECT_EQ(Slurp(stageDir(0, kDeploy) / "ostree-deploy-completed"),
            "OSTree deploy stage completed");
  EXPECT_EQ(test::ModeOf(stageDir(0, kDeploy) / "ostree-deploy-completed"), 0644U);
  EXPECT_TRUE(fs::is_directory(stageDir(1, "org.osbuild.debian.foo")));
  // Not even a directory is made for a stage after the failing one.
  EXPECT_FALSE(fs::exists(stageDir(2, kDeploy)));

  // Stages may log messages of their own, so only the lines that frame them are compared.
  const std::vector<std::string> frame = [&] {
    std::vector<std::string> out;
    for (const auto& m : log_) {
      if (m.starts_with("Executing stage") || m.starts_with("Stage ") ||
          m == "Executing recipe stages") {
        out.push_back(m);
      }
    }
    return out;
  }();
  // Each start line appears twice because executeStages logs it and executeStage, which logs it
  // once when called alone, logs it again. The failed stage has no completion line.
  EXPECT_THAT(
      frame,
      ElementsAre("Executing recipe stages", "Executing stage 1/3: org.osbuild.ostree_deploy",
                  "Executing stage 1/3: org.osbuild.ostree_deploy",
                  "Stage 1 completed successfully", "Executing stage 2/3: org.osbuild.debian.foo",
                  "Executing stage 2/3: org.osbuild.debian.foo"));
}

TEST_F(BuilderFrame, BuildErrorChain) {
  struct Case {
    std::string What;
    std::function<void(Recipe&, fs::path&)> Prepare;
    std::string ErrorPrefix;
    // Tells how far Build came: the directories are set up before the recipe is validated, so an
    // invalid recipe still leaves them behind.
    bool WorkDirMade;
  };
  const std::vector<Case> cases = {
      {"work directory is a file",
       [&](Recipe&, fs::path& wd) {
         wd = tmp_ / "plain-file";
         test::Write(wd, "x");
       },
       "failed to setup work directory: failed to create work directory: mkdir ", false},
      {"invalid recipe", [](Recipe& r, fs::path&) { r.Output.Formats.clear(); },
       "recipe validation failed: at least one output format is required", true},
      {"stage without type", [](Recipe& r, fs::path&) { r.Stages.push_back(stage("")); },
       "recipe validation failed: stage 1: type is required", true},
      {"no container runtime", [](Recipe&, fs::path&) {},
       "failed to extract base container: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Recipe saved = recipe_;
    // The position in the vector gives build-0, build-1 and so on. This needs c to be a reference
    // into cases; a copy would have an unrelated address.
    fs::path wd = tmp_ / ("build-" + std::to_string(&c - cases.data()));
    c.Prepare(recipe_, wd);
    auto r = logged([](Builder& b) { return b.Build(); }, wd.string());
    // Prepare changes the shared recipe, so it is restored before the assertions and the next case
    // starts from the valid one.
    recipe_ = saved;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.ErrorPrefix)) << r.error().message();
    EXPECT_EQ(fs::is_directory(wd / "stages"), c.WorkDirMade);
    // Guards the begin() + 3 below, which would run past the end of a shorter log. The three
    // opening lines come even when setup is what fails.
    ASSERT_GE(log_.size(), 3U);
    EXPECT_THAT(
        std::vector<std::string>(log_.begin(), log_.begin() + 3),
        ElementsAre("Starting vantrel build", "Recipe: frame", "Base image: debian:trixie"));
  }
}

// The image is output/<name>.img, so a name that is not one plain file name stops the build
// before anything is created.
TEST_F(BuilderFrame, BuildRefusesNamesThatLeaveTheOutputDirectory) {
  // The explicit length 8 keeps the NUL and what follows it; without it the string would end at
  // "nul" and be a valid name.
  for (const std::string& name : std::vector<std::string>{"../escape", "a/b", "/abs", ".", "..",
                                                          std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(name);
    recipe_.Name = name;
    auto r = logged([](Builder& b) { return b.Build(); });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("invalid recipe name \""));
    EXPECT_THAT(r.error().message(),
                ::testing::EndsWith(": the image file is named after it, so it must not contain "
                                    "\"/\" or a NUL character, nor be \".\" or \"..\""));
    // The name is checked before the work directory is set up, earlier than the rest of the recipe
    // validation.
    EXPECT_FALSE(fs::exists(work_));
  }
  recipe_.Name = "...";  // odd, but a plain file name
  auto r = logged([](Builder& b) { return b.Build(); });
  ASSERT_FALSE(r);
  // Getting as far as extraction shows that the name was accepted.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to extract base container: "));
}

// The privileged removal of Cleanup, carried out for real but only ever inside `root`.
FakeHost::Reply removalWithin(const fs::path& root) {
  FakeHost::Reply reply;
  reply.Effect = [root](const Command& c) {
    const fs::path target = c.Args.back();
    // A failed ASSERT returns from the lambda, so a target outside root is reported and not
    // deleted.
    ASSERT_TRUE(PathWithin(target.string(), root.string())) << target;
    fs::remove_all(target);
  };
  return reply;
}

// Cleanup removes the directory that the build resolved at its start, with root rights and
// never across a mount, only when it lies below /tmp; every other outcome names its reason.
TEST_F(BuilderFrame, CleanupRemovesTheResolvedDirectoryOrSaysWhyNot) {
  const fs::path t = tmp_.path();
  // Used to spell the temporary directory through /tmp/.., which relies on TempDir creating it
  // directly below /tmp.
  const std::string name = t.filename().string();
  struct Case {
    std::string What;
    std::string WorkDir;
    std::function<void()> Prepare;  // runs before the builder is made
    std::function<void()> Meddle;   // runs between the builder's start and Cleanup
    std::string Error;              // empty: removed
    fs::path Removed;               // what must be gone afterwards
  };
  // Returns a function and does nothing yet, so it can serve as Prepare; inside other lambdas the
  // extra () runs it at once. The path is captured by value because the parameter is gone by then.
  const auto dir = [](const fs::path& p) {
    return [p] {
      fs::create_directories(p / "stages/00-x");
      test::Write(p / "stages/00-x/marker", "m");
    };
  };
  const auto refused = [&](const fs::path& resolved, const std::string& why) {
    return "not removing work directory " + resolved.string() + ": " + why;
  };
  const std::string notBelowTmp = "only a work directory below /tmp is removed";
  // The path handed to rm must be the resolved one. In the ".." case x does not exist, yet
  // /tmp/../tmp/<name>/x/../dots has to come out as /tmp/<name>/dots.
  const std::vector<Case> cases = {
      {"plain", (t / "plain").string(), dir(t / "plain"), {}, "", t / "plain"},
      {"trailing slash", (t / "slash").string() + "/", dir(t / "slash"), {}, "", t / "slash"},
      {"spelled with ..",
       "/tmp/../tmp/" + name + "/x/../dots",
       dir(t / "dots"),
       {},
       "",
       t / "dots"},
      {"through a link on the way",
       (t / "to-real/work").string(),
       [&] {
         dir(t / "real/work")();
         // The link is a parent of the work directory, so the removal must name real/work and not
         // to-real/work.
         fs::create_symlink(t / "real", t / "to-real");
       },
       {},
       "",
       t / "real/work"},
      {"a link to the work directory removes the directory itself",
       (t / "link").string(),
       [&] {
         dir(t / "linked")();
         // The last component is the link here. Removing the given name would delete only the link
         // and leave the directory's contents.
         fs::create_symlink(t / "linked", t / "link");
       },
       {},
       "",
       t / "linked"},
      {"a link that leads out of /tmp",
       (t / "to-root").string(),
       [&] { fs::create_symlink("/", t / "to-root"); },
       {},
       refused("/", notBelowTmp),
       {}},
      {"a link on the way out of /tmp",
       (t / "out/etc").string(),
       [&] { fs::create_symlink("/", t / "out"); },
       {},
       refused("/etc", notBelowTmp),
       {}},
      {"/tmp itself", "/tmp/x/..", {}, {}, refused("/tmp", notBelowTmp), {}},
      {"/tmp/..", "/tmp/../etc", {}, {}, refused("/etc", notBelowTmp), {}},
      {"gone", (t / "gone").string(), {}, {}, refused(t / "gone", "No such file or directory"), {}},
      {"swapped for a link since the start",
       (t / "swap").string(),
       dir(t / "swap"),
       [&] {
         fs::remove_all(t / "swap");
         dir(t / "elsewhere")();
         // The builder resolved this path to itself at construction; now it leads to elsewhere, so
         // Cleanup must notice the difference and delete neither.
         fs::create_symlink(t / "elsewhere", t / "swap");
       },
       refused(t / "swap", "it now resolves to " + (t / "elsewhere").string()),
       {}},
      {"someone else's",
       (t / "theirs").string(),
       [&] {
         dir(t / "theirs")();
         ASSERT_EQ(::chown((t / "theirs").c_str(), 4321, 4321), 0);
       },
       {},
       "refusing work directory " + (t / "theirs").string(),
       {}},
      {"writable by anyone",
       (t / "open").string(),
       [&] {
         dir(t / "open")();
         // Gives mode 0777. Lying below /tmp is not enough: Cleanup also applies the ownership and
         // mode rules of setup.
         fs::permissions(t / "open", fs::perms::all);
       },
       {},
       "refusing work directory " + (t / "open").string(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Forgets the commands of the previous case, so argvs() below holds only what this one ran.
    host_.clear();
    host_.on({"sudo", "rm"}, removalWithin(t));
    // Some cases leave these functions empty, and calling an empty std::function would throw.
    if (c.Prepare) c.Prepare();
    // The constructor resolves the work directory, so Prepare must run before it and Meddle after
    // it.
    Builder builder(recipe_, c.WorkDir, 4, host_);
    if (c.Meddle) c.Meddle();
    const Status s = builder.Cleanup();
    if (c.Error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      // Compares the whole command list: exactly one command, with --one-file-system and the
      // resolved path.
      EXPECT_EQ(host_.argvs(),
                (std::vector<std::vector<std::string>>{
                    {"sudo", "rm", "-rf", "--one-file-system", c.Removed.string()}}));
      EXPECT_FALSE(fs::exists(c.Removed));
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.Error));
      // A refusal must be decided before any privileged command is started.
      EXPECT_THAT(host_.argvs(), ::testing::IsEmpty());
    }
  }
  // The directory that was swapped in must survive with its contents.
  EXPECT_TRUE(fs::is_directory(t / "elsewhere/stages"));
  EXPECT_TRUE(fs::is_symlink(t / "link"));  // the name the user gave stays, dangling
}

TEST_F(BuilderFrame, FailedRemovalIsReportedWithItsCause) {
  fs::create_directories(work_);
  FakeHost::Reply refused;
  refused.ExitStatus = 1;
  // The output ends in a newline that the expected error message does not have.
  refused.Output = "rm: cannot remove 'x': Operation not permitted\n";
  host_.on({"sudo", "rm"}, refused);
  Builder builder(recipe_, work_.string(), 4, host_);
  const Status s = builder.Cleanup();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to remove work directory " + work_.string() +
                                     ": rm: exit status 1, output: rm: cannot remove 'x': "
                                     "Operation not permitted");
}

// Restores the current directory on every way out.
class InDirectory {
 public:
  // The initialiser saves the old directory before the body changes it; the order matters because
  // both use the same process-wide state.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(BuilderFrame, RelativeWorkDirectoryIsMadeHereAndNeverRemoved) {
  // Being a local, it is destroyed before the fixture's tmp_, so the process has left the
  // directory when that is removed.
  const InDirectory here(tmp_.path());
  Builder builder(recipe_, "build", 4, host_);
  // Resolved once, at the start: later changes of the current directory do not move it.
  EXPECT_EQ(builder.workDir(), (tmp_ / "build").string());
  // logged() is no help here: it discards its builder, while setup and Cleanup must run on the
  // same one.
  testing::internal::CaptureStderr();
  const Status s = builder.setupWorkDir();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory(tmp_ / "build/stages"));
  const Status cleaned = builder.Cleanup();
  // Refused although the resolved path lies below /tmp: what counts is that it was given as a
  // relative path.
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message(), "not removing work directory " + (tmp_ / "build").string() +
                                           ": it was given as a relative path");
  EXPECT_TRUE(fs::is_directory(tmp_ / "build/stages"));
  // Covers setup as well as Cleanup, since both used this host.
  EXPECT_THAT(host_.argvs(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel
