#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "builder/builder.hpp"
#include "support/fake_base_image.hpp"
#include "support/fake_host.hpp"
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
    recipe_.Name = "test";
    recipe_.BaseImage = kImage;
    test::ScriptBaseImage(host_);
    builder_.logger() = log_.logger(5);
    builder_.container().logger() = containerLog_.logger();
  }

  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& argv : host_.argvs()) {
      out.push_back(argv[0] == "sudo" ? "sudo " + argv[1] : argv[0] + " " + argv[1]);
    }
    return out;
  }

  test::TempDir work_;
  Recipe recipe_;
  FakeHost host_;
  Builder builder_{recipe_, work_.path().string(), 5, host_};
  test::LogCapture log_;
  test::LogCapture containerLog_;
  std::string rootfs_ = (work_ / "rootfs").string();
};

// One pull and one inspection per build; the container is made from the inspected image, whose
// description the builder keeps.
TEST_F(BaseImage, PullsInspectsExtractsAndRecordsTheRootfs) {
  ASSERT_TRUE(builder_.extractBaseContainer());
  EXPECT_THAT(programs(), ElementsAre("podman pull", "podman inspect", "sudo rm", "podman rm",
                                      "podman create", "podman export", "sudo tar", "sudo chown",
                                      "sudo chmod", "sudo chmod", "podman rm"));
  EXPECT_EQ(host_.argvs()[4].back(), "abc");
  EXPECT_EQ(builder_.baseImage().ID, "abc");
  EXPECT_EQ(builder_.baseImage().Size, 4096);
  EXPECT_THAT(builder_.artifacts(),
              ElementsAre(std::pair<const std::string, std::string>("rootfs", rootfs_)));
  const auto root = builder_.rootFilesystem();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ((*root)->rootfsDir(), rootfs_);
  EXPECT_EQ((*root)->workDir(), work_.path().string());
  EXPECT_EQ((*root)->logger().level(), 5);
  EXPECT_TRUE(fs::exists(work_ / "rootfs/etc/os"));
  EXPECT_THAT(log_.messages(Level::Info),
              ElementsAre("Extracting base container image", std::string("Base image: ") + kImage,
                          "Container info: linux/amd64, Size: 4096 bytes",
                          "Base container extracted successfully"));
}

TEST_F(BaseImage, NoRuntimeRunsNothing) {
  host_.uninstall("podman");
  host_.uninstall("docker");
  Builder without(recipe_, work_.path().string(), 4, host_);
  without.logger() = log_.logger();
  auto s = without.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no container runtime (podman/docker) available");
  EXPECT_THAT(host_.argvs(), IsEmpty());
  EXPECT_FALSE(without.rootFilesystem());
}

TEST_F(BaseImage, UnreadableDescriptionLeavesTheOldTreeAlone) {
  test::Write(work_ / "rootfs/keep", "old tree");
  FakeHost::Reply nothing;
  nothing.Output = "null";
  host_.on({"podman", "inspect"}, nothing);
  auto s = builder_.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to get container info: failed to inspect image: no inspect results found");
  EXPECT_THAT(programs(), ElementsAre("podman pull", "podman inspect"));
  EXPECT_TRUE(fs::exists(work_ / "rootfs/keep"));
  EXPECT_THAT(builder_.artifacts(), IsEmpty());
  EXPECT_FALSE(builder_.rootFilesystem());
}

TEST_F(BaseImage, FailedExtractionRecordsNothing) {
  FakeHost::Reply refused;
  refused.ExitStatus = 125;
  refused.Output = "Error: short-name resolution";
  host_.on({"podman", "create"}, refused);
  auto s = builder_.extractBaseContainer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract container: failed to extract image: failed to create container: "
            "podman create: exit status 125, output: Error: short-name resolution");
  EXPECT_THAT(builder_.artifacts(), IsEmpty());
  EXPECT_FALSE(builder_.rootFilesystem());
  // The one line the processor writes at error level is what --quiet still shows.
  EXPECT_EQ(containerLog_.lines().back().Level, "error");
}

}  // namespace
}  // namespace vantrel
