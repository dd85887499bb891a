// Real podman, a registry of our own on 127.0.0.1 and images imported from a tree the test
// makes: nothing leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "container/real_image_fixture.hpp"

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PodmanExtraction : public RealImage {
 protected:
  void SetUp() override {
    RealImage::SetUp();
    processor.logger() = log.logger();
  }
  ProcessHost host;
  ContainerProcessor processor{work.string(), 4, host};
};

TEST_F(PodmanExtraction, ContainersStorageReference) {
  auto info = processor.GetContainerInfo(local_ref);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Arch, "amd64");
  EXPECT_EQ(info->ID.size(), 64u);
  EXPECT_GT(info->Size, 0);
  EXPECT_TRUE(info->Labels.empty());
  ASSERT_EQ(info->Layers.size(), 1u);
  EXPECT_THAT(info->Layers[0], StartsWith("sha256:"));

  auto extracted = processor.ExtractContainer(local_ref, (work / "rootfs").string());
  ASSERT_TRUE(extracted) << extracted.error().message();
  expectExtracted();
}

TEST_F(PodmanExtraction, ThroughALocalRegistryAndWhenItIsDown) {
  LocalRegistry registry(scratch / "registry");
  if (!registry.error().empty()) GTEST_SKIP() << registry.error();
  ScopedEnv conf("CONTAINERS_REGISTRIES_CONF", registry.registries_conf().string());
  const std::string remote = registry.address() + "/vt-e2e/" + token + ":1";
  images.add(remote);
  std::string err;
  ASSERT_TRUE(podman({"push", "-q", image, remote}, nullptr, &err)) << err;
  // Only the registry has the image now, so what follows must come through it.
  ASSERT_TRUE(podman({"rmi", image}, nullptr, &err)) << err;

  auto info = processor.GetContainerInfo(remote);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Layers.size(), 1u);
  auto extracted = processor.ExtractContainer(remote, (work / "rootfs").string());
  ASSERT_TRUE(extracted) << extracted.error().message();
  expectExtracted();

  registry.stop();
  auto down = processor.ExtractContainer(remote, (work / "rootfs").string());
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(),
              StartsWith("failed to pull image: podman pull: exit status 125, output: "));
  EXPECT_THAT(down.error().message(), HasSubstr(registry.address()));
  EXPECT_THAT(dir_entries(work), ::testing::ElementsAre("rootfs"));
  EXPECT_TRUE(fs::is_empty(work / "rootfs"));
  EXPECT_THAT(containers_with_image(token), ::testing::IsEmpty());
}

TEST_F(PodmanExtraction, ReferenceTheRuntimeRejects) {
  auto info = processor.GetContainerInfo("Not//A::Reference");
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(),
              StartsWith("failed to pull image: podman pull: exit status 125, output: "));
  EXPECT_THAT(info.error().message(), HasSubstr("invalid reference format"));
  // The pull was the last thing done: no inspection line follows it.
  EXPECT_EQ(log.messages().back(), "Pulling image: Not//A::Reference");
}

// var/tmp in the image points at a real directory of the host by an absolute link: the
// privileged chmod must not follow it out of the tree.
TEST_F(PodmanExtraction, TempLinkInTheImageCannotReachTheHost) {
  const fs::path victim = scratch / "victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms::owner_all);
  const fs::path src = scratch / "linked";
  make_small_rootfs(src);
  fs::remove(src / "var/tmp");
  fs::create_symlink(victim, src / "var/tmp");
  const std::string linked = "localhost/" + token + ":linked";
  ASSERT_EQ(import_rootfs(src, scratch.path(), linked, images), "");

  auto extracted =
      processor.ExtractContainer("containers-storage:" + linked, (work / "rootfs").string());
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(mode_of(victim), 0700u);
  EXPECT_EQ(mode_of(work / "rootfs/tmp"), 01777u);
  // chmod's own words follow its exit status.
  EXPECT_THAT(log.lines(),
              ::testing::Contains(::testing::AllOf(
                  ::testing::Field(&LogLine::level, "warning"),
                  ::testing::Field(&LogLine::msg,
                                   ::testing::StartsWith("Failed to fix var/tmp permissions: exit "
                                                         "status 1: chmod: cannot access")))));
}

// Two builds started together, in different work directories, each keep their own container:
// neither removes the other's.
TEST_F(PodmanExtraction, TwoExtractionsStartedInTheSameSecondBothSucceed) {
  struct Run {
    fs::path work;
    ProcessHost host;
    std::unique_ptr<ContainerProcessor> processor;
    LogCapture log;
    Status result;
  };
  std::array<Run, 2> runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].work = scratch / ("work-" + std::to_string(i));
    fs::create_directories(runs[i].work);
    runs[i].processor = std::make_unique<ContainerProcessor>(runs[i].work.string(), 4, runs[i].host);
    runs[i].processor->logger() = runs[i].log.logger();
  }
  std::atomic<int> ready{0};
  const auto extract = [&](Run& run) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    run.result = run.processor->ExtractContainer(local_ref, (run.work / "rootfs").string());
  };
  std::thread first(extract, std::ref(runs[0]));
  std::thread second(extract, std::ref(runs[1]));
  first.join();
  second.join();

  std::set<std::string> names;
  for (auto& run : runs) {
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(slurp(run.work / "rootfs/etc/hostname"), "vantrel-e2e\n");
    EXPECT_THAT(dir_entries(run.work), ::testing::ElementsAre("rootfs"));
    for (const auto& line : run.log.messages()) {
      if (line.starts_with("Using container name: ")) names.insert(line.substr(22));
    }
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_THAT(containers_with_image(token), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel::test
