#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_host.hpp"
#include "builder/builder.hpp"
#include "support/fake_base_image.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kImage = "127.0.0.1:5000/base:1";

class BaseImage : public ::testing::Test {
 protected:
  void SetUp() override {
    recipe.Name = "test";
    recipe.BaseImage = kImage;
    test::script_base_image(host);
    builder.logger() = log.logger(5);
    builder.container().logger() = containerLog.logger();
  }

  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& argv : host.argvs()) {
      out.push_back(argv[0] == "sudo" ? "sudo " + argv[1] : argv[0] + " " + argv[1]);
    }
    return out;
  }

  test::TempDir work;
  Recipe recipe;
  FakeHost host;
  Builder builder{recipe, work.path().string(), 5, host};
  test::LogCapture log;
  test::LogCapture containerLog;
  std::string rootfs = (work / "rootfs").string();
};

// One pull and one inspection per build; the container is made from the inspected image, whose
// description the builder keeps.
TEST_F(BaseImage, PullsInspectsExtractsAndRecordsTheRootfs) {
  ASSERT_TRUE(builder.extractBaseContainer());
  EXPECT_THAT(programs(), ElementsAre("podman pull", "podman inspect", "sudo rm", "podman rm",
                                      "podman create", "podman export", "sudo tar", "sudo chown",
                                      "sudo chmod", "sudo chmod", "podman rm"));
  EXPECT_EQ(host.argvs()[4].back(), "abc");
  EXPECT_EQ(builder.baseImage().ID, "abc");
  EXPECT_EQ(builder.baseImage().Size, 4096);
  EXPECT_THAT(builder.artifacts(),
              ElementsAre(std::pair<const std::string, std::string>("rootfs", rootfs)));
  const auto root = builder.rootFilesystem();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ((*root)->rootfsDir(), rootfs);
  EXPECT_EQ((*root)->workDir(), work.path().string());
  EXPECT_EQ((*root)->logger().level(), 5);
  EXPECT_TRUE(fs::exists(work / "rootfs/etc/os"));
  EXPECT_THAT(log.messages(Level::Info),
              ElementsAre("Extracting base container image", std::string("Base image: ") + kImage,
                          "Container info: linux/amd64, Size: 4096 bytes",
                          "Base container extracted successfully"));
}

TEST_F(BaseImage, NoRuntimeRunsNothing) {
  host.uninstall("podman");
  host.uninstall("docker");
  Builder without(recipe, work.path().string(), 4, host);
  without.logger() = log.logger();
  auto s = without.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no container runtime (podman/docker) available");
  EXPECT_THAT(host.argvs(), IsEmpty());
  EXPECT_FALSE(without.rootFilesystem());
}

TEST_F(BaseImage, UnreadableDescriptionLeavesTheOldTreeAlone) {
  test::write(work / "rootfs/keep", "old tree");
  FakeHost::Reply nothing;
  nothing.output = "null";
  host.on({"podman", "inspect"}, nothing);
  auto s = builder.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to get container info: failed to inspect image: no inspect results found");
  EXPECT_THAT(programs(), ElementsAre("podman pull", "podman inspect"));
  EXPECT_TRUE(fs::exists(work / "rootfs/keep"));
  EXPECT_THAT(builder.artifacts(), IsEmpty());
  EXPECT_FALSE(builder.rootFilesystem());
}

TEST_F(BaseImage, FailedExtractionRecordsNothing) {
  FakeHost::Reply refused;
  refused.exit_status = 125;
  refused.output = "Error: short-name resolution";
  host.on({"podman", "create"}, refused);
  auto s = builder.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract container: failed to extract image: failed to create container: "
            "podman create: exit status 125, output: Error: short-name resolution");
  EXPECT_THAT(builder.artifacts(), IsEmpty());
  EXPECT_FALSE(builder.rootFilesystem());
  // The one line the processor writes at error level is what --quiet still shows.
  EXPECT_EQ(containerLog.lines().back().level, "error");
}

}  // namespace
}  // namespace vantrel
