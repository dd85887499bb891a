#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "base/fake_host.hpp"
#include "base/files.hpp"
#include "builder/builder.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::TempDir;
using ::testing::ElementsAre;

constexpr const char* kDeploy = "org.osbuild.ostree_deploy";

Stage stage(const std::string& type) { return Stage{type, {}, {}, {}, {}}; }

// The msg field of each key=value log line.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" msg=");
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at + 5);
    if (!msg.empty() && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    out.push_back(msg);
  }
  return out;
}

mode_t modeOf(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class BuilderFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = ::umask(022);
    recipe_.Name = "frame";
    recipe_.BaseImage = "debian:trixie";
    recipe_.Stages = {stage(kDeploy)};
    recipe_.Output.Formats = {"raw"};
    // No runtime: whatever base-image extraction does, it cannot get far.
    host_.uninstall("podman");
    host_.uninstall("docker");
  }
  void TearDown() override { ::umask(oldUmask_); }

  // Runs `step` on a fresh builder while standard error is captured; the builder is made
  // inside the capture so that its logger chooses the key=value form.
  template <typename Step>
  auto logged(Step step, const std::string& workDir) {
    testing::internal::CaptureStderr();
    Builder builder(recipe_, workDir, 4, host_);
    auto result = step(builder);
    log_ = messages(testing::internal::GetCapturedStderr());
    return result;
  }
  template <typename Step>
  auto logged(Step step) {
    return logged(step, work_.string());
  }

  fs::path stageDir(std::size_t index, const std::string& type) const {
    return work_ / "stages" / fmt::format("{:02d}-{}", index, type);
  }

  TempDir tmp_;
  fs::path work_ = tmp_ / "nested/work";
  Recipe recipe_;
  FakeHost host_;
  std::vector<std::string> log_;
  mode_t oldUmask_ = 0;
};

TEST_F(BuilderFrame, DefaultWorkDirectory) {
  Builder builder(recipe_, "", 4, host_);
  EXPECT_EQ(builder.workDir(), "/tmp/vantrel-build");
  EXPECT_EQ(builder.container().workDir(), "/tmp/vantrel-build");
}

TEST_F(BuilderFrame, SetupCreatesTheLayout) {
  const Status s = logged([](Builder& b) { return b.setupWorkDir(); });
  ASSERT_TRUE(s) << s.error().message();
  for (const char* dir : {"", "stages", "artifacts", "cache", "output"}) {
    EXPECT_EQ(modeOf(work_ / dir), 0755U) << dir;
  }
  EXPECT_THAT(log_, ElementsAre("Work directory created: " + work_.string()));
  // A second build reuses what is there.
  test::write(work_ / "stages/keep", "x");
  EXPECT_TRUE(logged([](Builder& b) { return b.setupWorkDir(); }));
  EXPECT_TRUE(fs::exists(work_ / "stages/keep"));
}

TEST_F(BuilderFrame, SetupFailures) {
  test::write(tmp_ / "file", "x");
  Status s = logged([](Builder& b) { return b.setupWorkDir(); }, (tmp_ / "file").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to create work directory: mkdir " + (tmp_ / "file").string() + ": Not a directory");

  test::write(work_ / "cache", "not a directory");
  s = logged([](Builder& b) { return b.setupWorkDir(); });
  ASSERT_FALSE(s);
  const std::string cache = (work_ / "cache").string();
  EXPECT_EQ(s.error().message(),
            "failed to create directory " + cache + ": mkdir " + cache + ": Not a directory");
  EXPECT_TRUE(fs::is_directory(work_ / "artifacts"));  // made before the failing one
  EXPECT_FALSE(fs::exists(work_ / "output"));
}

// Someone else's directory, or one that others may write into, is never used.
TEST_F(BuilderFrame, SetupRefusesForeignOrOpenWorkDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;
    std::string error;  // after the path; empty: accepted
  };
  const std::vector<Case> cases = {
      {"own, 0755", [](const fs::path& d) { fs::create_directories(d); }, ""},
      {"own, 0700", [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 0700); }, ""},
      {"other owner",
       [](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       ": it is owned by uid 65534, not by the invoking user (uid 0)"},
      {"group-writable (user-private group umask)",
       [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 0775); }, ""},
      {"world-writable, sticky",
       [](const fs::path& d) { fs::create_directories(d); ::chmod(d.c_str(), 01777); },
       ": it is writable by others (mode 1777)"},
      {"link of another user",
       [](const fs::path& d) {
         fs::create_directories(d.string() + "-target");
         fs::create_symlink(d.string() + "-target", d);
         ASSERT_EQ(::lchown(d.c_str(), 65534, 65534), 0);
       },
       ": it is owned by uid 65534, not by the invoking user (uid 0)"},
      {"own link to an open directory",
       [](const fs::path& d) {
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
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / fmt::format("case{}", n++);
    c.prepare(dir);
    const Status s = logged([](Builder& b) { return b.setupWorkDir(); }, dir.string());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_TRUE(fs::is_directory(dir / "stages"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "refusing work directory " + dir.string() + c.error);
      EXPECT_FALSE(fs::exists(dir / "stages"));
    }
  }
}

TEST_F(BuilderFrame, StageDirectoryNames) {
  struct Case {
    std::size_t index;
    std::string dir;
  };
  const std::string type = "org.osbuild.debian.foo";
  for (const Case& c : std::vector<Case>{{0, "00-"}, {9, "09-"}, {10, "10-"}, {99, "99-"},
                                         {100, "100-"}, {123, "123-"}}) {
    const Stage s = stage(type);
    const Status st = logged([&](Builder& b) { return b.executeStage(s, c.index); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown stage type: " + type);
    EXPECT_TRUE(fs::is_directory(work_ / "stages" / (c.dir + type))) << c.dir;
  }
}

TEST_F(BuilderFrame, UnknownAndWronglyCasedTypesAreRefusedAfterTheirDirectory) {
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
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(BuilderFrame, FirstFailingStageEndsTheRun) {
  recipe_.Stages = {stage(kDeploy), stage("org.osbuild.debian.foo"), stage(kDeploy)};
  test::TempDir rootfs;
  const Status s = logged([&](Builder& b) {
    b.setRootfs(rootfs.path().string());
    return b.executeStages();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.foo) failed: unknown stage type: org.osbuild.debian.foo");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "unknown stage type: org.osbuild.debian.foo");

  EXPECT_EQ(slurp(stageDir(0, kDeploy) / "ostree-deploy-completed"), "OSTree deploy stage completed");
  EXPECT_EQ(modeOf(stageDir(0, kDeploy) / "ostree-deploy-completed"), 0644U);
  EXPECT_TRUE(fs::is_directory(stageDir(1, "org.osbuild.debian.foo")));
  EXPECT_FALSE(fs::exists(stageDir(2, kDeploy)));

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
  EXPECT_THAT(frame, ElementsAre("Executing recipe stages",
                                 "Executing stage 1/3: org.osbuild.ostree_deploy",
                                 "Executing stage 1/3: org.osbuild.ostree_deploy",
                                 "Stage 1 completed successfully",
                                 "Executing stage 2/3: org.osbuild.debian.foo",
                                 "Executing stage 2/3: org.osbuild.debian.foo"));
}

TEST_F(BuilderFrame, BuildErrorChain) {
  struct Case {
    std::string what;
    std::function<void(Recipe&, fs::path&)> prepare;
    std::string error_prefix;
    bool work_dir_made;
  };
  const std::vector<Case> cases = {
      {"work directory is a file",
       [&](Recipe&, fs::path& wd) {
         wd = tmp_ / "plain-file";
         test::write(wd, "x");
       },
       "failed to setup work directory: failed to create work directory: mkdir ", false},
      {"invalid recipe", [](Recipe& r, fs::path&) { r.Output.Formats.clear(); },
       "recipe validation failed: at least one output format is required", true},
      {"stage without type", [](Recipe& r, fs::path&) { r.Stages.push_back(stage("")); },
       "recipe validation failed: stage 1: type is required", true},
      {"no container runtime", [](Recipe&, fs::path&) {}, "failed to extract base container: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recipe saved = recipe_;
    fs::path wd = tmp_ / ("build-" + std::to_string(&c - cases.data()));
    c.prepare(recipe_, wd);
    auto r = logged([](Builder& b) { return b.Build(); }, wd.string());
    recipe_ = saved;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    EXPECT_EQ(fs::is_directory(wd / "stages"), c.work_dir_made);
    ASSERT_GE(log_.size(), 3U);
    EXPECT_THAT(std::vector<std::string>(log_.begin(), log_.begin() + 3),
                ElementsAre("Starting vantrel build", "Recipe: frame", "Base image: debian:trixie"));
  }
}

// The image is output/<name>.img, so a name that is not one plain file name stops the build
// before anything is created.
TEST_F(BuilderFrame, BuildRefusesNamesThatLeaveTheOutputDirectory) {
  for (const std::string& name :
       std::vector<std::string>{"../escape", "a/b", "/abs", ".", "..", std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(name);
    recipe_.Name = name;
    auto r = logged([](Builder& b) { return b.Build(); });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("invalid recipe name \""));
    EXPECT_THAT(r.error().message(),
                ::testing::EndsWith(": the image file is named after it, so it must not contain "
                                    "\"/\" or a NUL character, nor be \".\" or \"..\""));
    EXPECT_FALSE(fs::exists(work_));
  }
  recipe_.Name = "...";  // odd, but a plain file name
  auto r = logged([](Builder& b) { return b.Build(); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to extract base container: "));
}

TEST(CleanupRemoves, OnlyTextsThatLieBelowTmp) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  fs::create_symlink("/", tmp / "to-root");
  fs::create_symlink(tmp / "dir", tmp / "to-dir");
  const std::string t = tmp.path().string();
  const std::string name = tmp.path().filename().string();
  struct Case {
    std::string workDir;
    bool removed;
  };
  const std::vector<Case> cases = {
      {t + "/work", true},
      {t + "/work/", true},
      {t + "/./work", true},
      {t + "//work", true},
      {"/tmp/../tmp/" + name + "/work", true},
      {t + "/../" + name + "/work", true},
      {t + "/to-dir/work", true},
      {t + "/to-root", true},  // the link itself, never what it points to
      {"/tmp", false},
      {"/tmp/", false},
      {"/tmp/.", false},
      {"/tmp//", false},
      {"/tmp/x/..", false},
      {"/tmp/x/../", false},
      {"/tmp/..", false},
      {"/tmp/../home/someone", false},
      {"/tmp/../etc", false},
      {"/var/tmp/x", false},
      {"/tmpx/y", false},
      {"/", false},
      {"", false},
      {"tmp/x", false},
      {"build", false},
      {"./build", false},
      {"../tmp/x", false},
      {t + "/to-root/home", false},  // a link on the way leads out of /tmp
      {t + "/missing/work", false},  // nothing there to remove
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanupRemoves(c.workDir), c.removed) << c.workDir;
  }
}

TEST_F(BuilderFrame, CleanupRemovesOnlyTheWorkDirectory) {
  const std::string name = tmp_.path().filename().string();
  fs::create_directories(tmp_ / "sibling");
  test::write(tmp_ / "sibling/keep", "x");
  struct Case {
    std::string workDir;
    fs::path removed;
  };
  const std::vector<Case> cases = {
      {(tmp_ / "plain").string(), tmp_ / "plain"},
      {tmp_.path().string() + "/../" + name + "/spelled/", tmp_ / "spelled"},
      {tmp_.path().string() + "/sibling/../other", tmp_ / "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workDir);
    fs::create_directories(c.removed / "stages/00-x");
    test::write(c.removed / "stages/00-x/marker", "m");
    Builder builder(recipe_, c.workDir, 4, host_);
    EXPECT_TRUE(builder.Cleanup());
    EXPECT_FALSE(fs::exists(c.removed));
    EXPECT_EQ(slurp(tmp_ / "sibling/keep"), "x");
  }
  // Already gone: nothing to do, no failure.
  Builder again(recipe_, (tmp_ / "plain").string(), 4, host_);
  EXPECT_TRUE(again.Cleanup());
}

TEST_F(BuilderFrame, CleanupRemovesALinkButNotItsTarget) {
  fs::create_directories(tmp_ / "target");
  test::write(tmp_ / "target/keep", "x");
  fs::create_symlink(tmp_ / "target", tmp_ / "link");
  for (const std::string spelling : {"/link/", "/link"}) {
    if (!fs::is_symlink(tmp_ / "link")) fs::create_symlink(tmp_ / "target", tmp_ / "link");
    Builder builder(recipe_, tmp_.path().string() + spelling, 4, host_);
    EXPECT_TRUE(builder.Cleanup());
    EXPECT_FALSE(fs::is_symlink(tmp_ / "link")) << spelling;
    EXPECT_EQ(slurp(tmp_ / "target/keep"), "x") << spelling;
  }
}

// Restores the current directory on every way out.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(BuilderFrame, RelativeWorkDirectoryIsMadeHereAndNeverRemoved) {
  const InDirectory here(tmp_.path());
  Builder builder(recipe_, "build", 4, host_);
  testing::internal::CaptureStderr();
  const Status s = builder.setupWorkDir();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory(tmp_ / "build/stages"));
  EXPECT_TRUE(builder.Cleanup());
  EXPECT_TRUE(fs::is_directory(tmp_ / "build/stages"));
}

}  // namespace
}  // namespace vantrel
