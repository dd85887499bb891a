#pragma once

// The stages that act on the root filesystem through the package manager, each run once
// through the builder's dispatch against a fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "builder/builder.hpp"
#include "packages/host_mirror.hpp"
#include "support/fake_host.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

inline constexpr const char* kApt = "org.osbuild.debian.apt";
inline constexpr const char* kSources = "org.osbuild.debian.sources";
inline constexpr const char* kUsers = "org.osbuild.debian.users";
inline constexpr const char* kLocale = "org.osbuild.debian.locale";
inline constexpr const char* kTimezone = "org.osbuild.debian.timezone";

class StageTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc");
    test::Write(root_ / "etc/resolv.conf", "");  // the image's own: apt runs need no stand-in
    builder_->setRootfs(root_.string());
  }

  // A new build over the same tree: it takes APT_CACHER_NG_URL as the environment holds it now.
  void restart() {
    builder_ = NewBuilder(recipe_, work_.string(), 4, host_);
    builder_->setRootfs(root_.string());
  }

  // Runs one stage at position 0 through the builder's dispatch, logging into `log`.
  Status run(const std::string& type, Map options) {
    stage_.Type = type;
    stage_.Options = std::move(options);
    fs::remove_all(dir(type));  // markers of an earlier run must not count
    testing::internal::CaptureStderr();
    Status s = builder_->executeStage(stage_, 0);
    log_ = testing::internal::GetCapturedStderr();
    return s;
  }

  fs::path dir(const std::string& type) const { return work_ / "stages" / ("00-" + type); }
  std::optional<std::string> marker(const std::string& type, const std::string& file) const {
    return test::Slurp(dir(type) / file);
  }
  bool stageDirEmpty(const std::string& type) const { return fs::is_empty(dir(type)); }

  Argv inSandbox(const Argv& args) const { return test::Sandboxed(root_, args); }
  // What each temp file held when `sudo cp` took it, by the name of the temp file.
  std::map<std::string, std::string> copied_;
  void recordCopies() {
    FakeHost::Reply reply;
    reply.Effect = [this](const Command& c) {
      copied_[fs::path(c.Args.at(1)).filename().string()] = test::Slurp(c.Args.at(1)).value_or("");
    };
    host_.on({"sudo", "cp"}, reply);
  }

  test::NoProxyEnvironment noProxies_;
  test::TempDir tmp_;
  fs::path work_ = tmp_ / "work";
  fs::path root_ = work_ / "rootfs";
  FakeHost host_;
  Recipe recipe_;
  std::unique_ptr<Builder> builder_ = NewBuilder(recipe_, work_.string(), 4, host_);
  Stage stage_;
  std::string log_;
};

}  // namespace vantrel::test
