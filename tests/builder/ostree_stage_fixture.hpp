#pragma once

// The OSTree stages run through the builder's dispatch against a fake host whose file programs
// are carried out for real in the test's directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <sstream>

#include "base/files.hpp"
#include "builder/builder.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel::ostree_test {
namespace fs = std::filesystem;
using test::Slurp;
using test::TempDir;
using test::Write;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline constexpr const char* kOSTree = "org.osbuild.debian.ostree";
inline constexpr const char* kBoot = "org.osbuild.debian.ostree_boot";
inline constexpr const char* kDeploy = "org.osbuild.ostree_deploy";

using test::LogLine;
using test::ParseLog;

inline bool IsEmptyDir(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// A work directory and a root filesystem two levels down in one TempDir, so that a path that
// climbs out with "../.." would land in the TempDir, where the tests can see it.
class OSTreeStages : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = ::umask(022);
    recipe_.Name = "ostree-test";
    recipe_.BaseImage = "debian:bookworm";
    resetRootfs();
    test::CarryOutFileCommands(host_, tmp_.path());
  }
  void TearDown() override { ::umask(oldUmask_); }

  void resetRootfs() {
    ASSERT_TRUE(RemoveTree(rootfs_));
    ASSERT_TRUE(MakeDirs(rootfs_));
  }

  // Runs one stage through the dispatcher and keeps the log lines.
  Status runStage(const std::string& type, Map options, bool withRootfs = true) {
    recipe_.Stages = {Stage{type, std::move(options), {}, {}, {}}};
    return capture(withRootfs, [](Builder& b) { return b.executeStage(b.recipe().Stages[0], 0); });
  }

  Status runStages(std::vector<Stage> stages) {
    recipe_.Stages = std::move(stages);
    return capture(true, [](Builder& b) { return b.executeStages(); });
  }

  Status capture(bool withRootfs, const std::function<Status(Builder&)>& step) {
    // The builder's logger picks its line form when it is made, so it is made while standard
    // error is captured (and thus not a terminal).
    testing::internal::CaptureStderr();
    Builder builder(recipe_, work_.string(), 4, host_);
    if (withRootfs) builder.setRootfs(rootfs_.string());
    Status s = step(builder);
    log_ = ParseLog(testing::internal::GetCapturedStderr());
    return s;
  }

  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : log_) {
      if (line.Level == level) out.push_back(line.Msg);
    }
    return out;
  }
  bool logged(const std::string& msg) const {
    for (const auto& line : log_) {
      if (line.Msg == msg) return true;
    }
    return false;
  }

  fs::path stageDir(const std::string& type, int index = 0) const {
    return work_ / "stages" / fmt::format("{:02d}-{}", index, type);
  }
  fs::path repo(const std::string& relative = "vantrel-repo") const { return work_ / relative; }
  // Where an absolute host path lands when it is read inside `base`.
  static fs::path inside(const fs::path& base, const fs::path& absolute) {
    return base / absolute.relative_path();
  }

  TempDir tmp_;
  fs::path work_ = tmp_ / "base/work";
  fs::path rootfs_ = tmp_ / "img/rootfs";
  Recipe recipe_;
  FakeHost host_;
  std::vector<LogLine> log_;
  mode_t oldUmask_ = 0;
};

inline std::vector<std::string> InitArgv(const fs::path& repo, const std::string& mode,
                                         Elevation elevation = Elevation::Sudo) {
  return test::Elevated({"ostree", "init", "--repo", repo.string(), "--mode", mode}, elevation);
}
inline std::vector<std::string> CommitArgv(const fs::path& repo, const std::string& branch,
                                           const fs::path& tree,
                                           Elevation elevation = Elevation::Sudo) {
  return test::Elevated({"ostree", "commit", "--repo", repo.string(), "--branch", branch,
                         "--tree=dir=" + tree.string()},
                        elevation);
}
// The look for entries that ostree cannot commit, and what is done with them.
inline std::vector<std::string> FindSpecial(const fs::path& tree, std::vector<std::string> action,
                                            Elevation elevation = Elevation::Sudo) {
  std::vector<std::string> argv = {"find", tree.string(), "(", "-type", "b",     "-o", "-type", "c",
                                   "-o",   "-type",       "p", "-o",    "-type", "s",  ")"};
  argv.insert(argv.end(), action.begin(), action.end());
  return test::Elevated(std::move(argv), elevation);
}
inline std::vector<std::string> CountArgv(const fs::path& rootfs) {
  return FindSpecial(rootfs, {"-printf", "x"});
}

}  // namespace vantrel::ostree_test
