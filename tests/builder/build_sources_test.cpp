// A whole Build on the fake host, with a cache proxy named in the recipe: apt fetches through
// the proxy during the build, and the image gets the lists that name the repositories directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "builder/builder.hpp"
#include "support/fake_base_image.hpp"
#include "support/fake_disk_tools.hpp"
#include "support/fake_host.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Files = std::map<std::string, std::string>;

constexpr const char* kProxy = "http://127.0.0.1:3142";

// The package lists below a root filesystem, by path relative to etc/apt.
Files listsBelow(const fs::path& root) {
  Files files;
  const fs::path apt = root / "etc/apt";
  if (!fs::exists(apt)) return files;
  for (const auto& e : fs::recursive_directory_iterator(apt)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), apt).string()] = test::Slurp(e.path()).value_or("");
    }
  }
  return files;
}

class BuildThroughProxy : public ::testing::Test {
 protected:
  BuildThroughProxy() {
    recipe_.Name = "demo";
    recipe_.BaseImage = "debian:trixie";
    recipe_.Output.Formats = {"raw"};
    Stage sources;
    sources.Type = "org.osbuild.debian.sources";
    sources.Options = {{"mirror", "https://mirror.example/debian"},
                       {"components", List{"main"}},
                       {"apt_cacher_ng", kProxy},
                       {"additional_sources", List{"deb  http://repo.example/x trixie main",
                                                   "deb http://repo.example/y trixie main"}}};
    Stage apt;
    apt.Type = "org.osbuild.debian.apt";
    apt.Options = {{"packages", List{"hello"}}, {"update", true}};
    recipe_.Stages = {sources, apt};

    // The lists are really written (through the confined file programs) into the test's tree.
    test::CarryOutFileCommands(host_, tmp_.path());
    // A base image with its own resolver file: apt needs no stand-in.
    test::ScriptBaseImage(host_, "etc/resolv.conf");

    // Final image: the filesystem filled from the tree records the lists as the image
    // receives them.
    host_.uninstall("qemu-img");
    test::ScriptDiskTools(host_);
    FakeHost::Reply fill;
    fill.Effect = [this](const Command&) { copied_ = listsBelow(rootfs()); };
    host_.on({"sudo", "mkfs.ext4", "-F"}, fill);
  }

  Result<BuildResult> build() {
    ::testing::internal::CaptureStderr();
    Builder builder(recipe_, work().string(), 4, host_);
    auto result = builder.Build();
    log_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  fs::path work() const { return tmp_ / "work"; }
  fs::path rootfs() const { return work() / "rootfs"; }
  std::vector<std::string> inSandbox(std::vector<std::string> args) const {
    return test::Sandboxed(rootfs(), args);
  }

  test::TempDir tmp_;
  test::ScopedEnv env_{"APT_CACHER_NG_URL", std::nullopt};
  Recipe recipe_;
  FakeHost host_;
  std::optional<Files> copied_;
  std::string log_;
};

// The lists that the sources stage wrote through the proxy, as apt saw them.
const Files kProxied = {
    {"sources.list", "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main\n"},
    {"sources.list.d/additional-0.list", "deb http://127.0.0.1:3142/repo.example/x trixie main\n"},
    {"sources.list.d/additional-1.list", "deb http://127.0.0.1:3142/repo.example/y trixie main\n"},
};

TEST_F(BuildThroughProxy, AptFetchesThroughTheProxyAndTheImageGetsTheDirectLists) {
  // The package's own script edits one list during the build; that edit is not ours to undo.
  const std::string edited = "deb http://127.0.0.1:3142/repo.example/y trixie main contrib\n";
  std::optional<Files> duringApt;
  FakeHost::Reply update;
  update.Effect = [&](const Command&) { duringApt = listsBelow(rootfs()); };
  host_.on(inSandbox({"apt-get", "update"}), update);
  FakeHost::Reply install;
  install.Effect = [&](const Command&) {
    test::Write(rootfs() / "etc/apt/sources.list.d/additional-1.list", edited);
  };
  host_.on(inSandbox({"apt-get", "install"}), install);

  const auto result = build();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(duringApt, kProxied);
  ASSERT_TRUE(copied_) << "no copy into the image";
  EXPECT_EQ(*copied_,
            (Files{
                {"sources.list", "deb https://mirror.example/debian trixie main\n"},
                {"sources.list.d/additional-0.list", "deb  http://repo.example/x trixie main\n"},
                {"sources.list.d/additional-1.list", edited},
            }));
  EXPECT_EQ(listsBelow(rootfs()), *copied_);
  EXPECT_THAT(log_, HasSubstr("Not restoring etc/apt/sources.list.d/additional-1.list: it "
                              "changed after the sources stage wrote it"));
}

// A build that fails after the sources stage keeps its tree as the failure left it, proxy
// lines included, for whoever looks into it.
TEST_F(BuildThroughProxy, AFailedBuildKeepsTheListsAptUsed) {
  host_.fail(inSandbox({"apt-get", "install"}), 100);
  const auto result = build();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("apt-get install failed: exit status 100"));
  EXPECT_EQ(listsBelow(rootfs()), kProxied);
  EXPECT_FALSE(copied_);
  EXPECT_THAT(log_, Not(HasSubstr("Restoring direct repository URLs")));
}

}  // namespace
}  // namespace vantrel
