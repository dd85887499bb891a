#pragma once

// The stages that act on the root filesystem through the package manager, each run once
// through the builder's dispatch against a fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "support/fake_host.hpp"
#include "builder/builder.hpp"
#include "packages/host_mirror.hpp"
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
    fs::create_directories(root / "etc");
    test::write(root / "etc/resolv.conf", "");  // the image's own: apt runs need no stand-in
    builder->setRootfs(root.string());
  }

  // A new build over the same tree: it takes APT_CACHER_NG_URL as the environment holds it now.
  void restart() {
    builder = NewBuilder(recipe, work.string(), 4, host);
    builder->setRootfs(root.string());
  }

  // Runs one stage at position 0 through the builder's dispatch, logging into `log`.
  Status run(const std::string& type, Map options) {
    stage.Type = type;
    stage.Options = std::move(options);
    fs::remove_all(dir(type));  // markers of an earlier run must not count
    testing::internal::CaptureStderr();
    Status s = builder->executeStage(stage, 0);
    log = testing::internal::GetCapturedStderr();
    return s;
  }

  fs::path dir(const std::string& type) const { return work / "stages" / ("00-" + type); }
  std::optional<std::string> marker(const std::string& type, const std::string& file) const {
    return test::slurp(dir(type) / file);
  }
  bool stageDirEmpty(const std::string& type) const { return fs::is_empty(dir(type)); }

  Argv inSandbox(const Argv& args) const { return test::sandboxed(root, args); }
  // What each temp file held when `sudo cp` took it, by the name of the temp file.
  std::map<std::string, std::string> copied;
  void recordCopies() {
    FakeHost::Reply reply;
    reply.effect = [this](const Command& c) {
      copied[fs::path(c.args.at(1)).filename().string()] = test::slurp(c.args.at(1)).value_or("");
    };
    host.on({"sudo", "cp"}, reply);
  }

  test::NoProxyEnvironment noProxies;
  test::TempDir tmp;
  fs::path work = tmp / "work";
  fs::path root = work / "rootfs";
  FakeHost host;
  Recipe recipe;
  std::unique_ptr<Builder> builder = NewBuilder(recipe, work.string(), 4, host);
  Stage stage;
  std::string log;
};

}  // namespace vantrel::test
