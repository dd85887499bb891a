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

// Ties the image fixture to a processor working in work_ and to the captured log, so a test can
// check the result, the messages and what was left behind. Members are initialised in declaration
// order, so host_ must stay above processor_, which receives it in its constructor.
class PodmanExtraction : public RealImage {
 protected:
  void SetUp() override {
    RealImage::SetUp();
    // The processor is built as a member, before SetUp runs, so its logger can only be swapped
    // here; messages logged earlier would not be captured.
    processor_.logger() = log_.logger();
  }
  ProcessHost host_;
  ContainerProcessor processor_{work_.string(), 4, host_};
};

TEST_F(PodmanExtraction, ContainersStorageReference) {
  auto info = processor_.GetContainerInfo(local_ref_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Arch, "amd64");
  // The ID is the bare 64-digit hex form, while the layer entries below carry a "sha256:" prefix.
  EXPECT_EQ(info->ID.size(), 64u);
  EXPECT_GT(info->Size, 0);
  EXPECT_TRUE(info->Labels.empty());
  ASSERT_EQ(info->Layers.size(), 1u);
  EXPECT_THAT(info->Layers[0], StartsWith("sha256:"));

  auto extracted = processor_.ExtractContainer(local_ref_, (work_ / "rootfs").string());
  ASSERT_TRUE(extracted) << extracted.error().message();
  expectExtracted();
}

TEST_F(PodmanExtraction, ThroughALocalRegistryAndWhenItIsDown) {
  LocalRegistry registry(scratch_ / "registry");
  if (!registry.error().empty()) GTEST_SKIP() << registry.error();
  // Must be in place before the first push, because the podman processes find this registry's
  // settings through the environment.
  ScopedEnv conf("CONTAINERS_REGISTRIES_CONF", registry.registriesConf().string());
  const std::string remote = registry.address() + "/vt-e2e/" + token_ + ":1";
  images_.add(remote);
  std::string err;
  ASSERT_TRUE(Podman({"push", "-q", image_, remote}, nullptr, &err)) << err;
  // Only the registry has the image now, so what follows must come through it.
  ASSERT_TRUE(Podman({"rmi", image_}, nullptr, &err)) << err;

  auto info = processor_.GetContainerInfo(remote);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Layers.size(), 1u);
  auto extracted = processor_.ExtractContainer(remote, (work_ / "rootfs").string());
  ASSERT_TRUE(extracted) << extracted.error().message();
  expectExtracted();

  registry.stop();
  // The rootfs of the successful run is still there when this one starts. The pull has to be
  // attempted again and fail, and the old tree must not survive as if it were the new result: the
  // directory stays, but empty.
  auto down = processor_.ExtractContainer(remote, (work_ / "rootfs").string());
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(),
              StartsWith("failed to pull image: podman pull: exit status 125, output: "));
  EXPECT_THAT(down.error().message(), HasSubstr(registry.address()));
  EXPECT_THAT(DirEntries(work_), ::testing::ElementsAre("rootfs"));
  EXPECT_TRUE(fs::is_empty(work_ / "rootfs"));
  EXPECT_THAT(ContainersWithImage(token_), ::testing::IsEmpty());
}

TEST_F(PodmanExtraction, ReferenceTheRuntimeRejects) {
  // The name breaks the reference syntax with an empty path component and a doubled colon, so
  // podman refuses it before any registry matters.
  auto info = processor_.GetContainerInfo("Not//A::Reference");
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(),
              StartsWith("failed to pull image: podman pull: exit status 125, output: "));
  EXPECT_THAT(info.error().message(), HasSubstr("invalid reference format"));
  // The pull was the last thing done: no inspection line follows it.
  EXPECT_EQ(log_.messages().back(), "Pulling image: Not//A::Reference");
}

// var/tmp in the image points at a real directory of the host by an absolute link: the
// privileged chmod must not follow it out of the tree.
TEST_F(PodmanExtraction, TempLinkInTheImageCannotReachTheHost) {
  const fs::path victim = scratch_ / "victim";
  fs::create_directories(victim);
  // An explicit 0700 makes the later check independent of the umask; a chmod that followed the
  // link would turn it into 01777.
  fs::permissions(victim, fs::perms::owner_all);
  const fs::path src = scratch_ / "linked";
  MakeSmallRootfs(src);
  // create_symlink fails if the name exists, so the directory has to go first. fs::remove deletes
  // a directory only when it is empty.
  fs::remove(src / "var/tmp");
  fs::create_symlink(victim, src / "var/tmp");
  const std::string linked = "localhost/" + token_ + ":linked";
  ASSERT_EQ(ImportRootfs(src, scratch_.path(), linked, images_), "");

  auto extracted =
      processor_.ExtractContainer("containers-storage:" + linked, (work_ / "rootfs").string());
  // The refused chmod on var/tmp is only a warning, so extraction still succeeds and tmp still
  // gets its 01777.
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(ModeOf(victim), 0700u);
  EXPECT_EQ(ModeOf(work_ / "rootfs/tmp"), 01777u);
  // chmod's own words follow its exit status.
  EXPECT_THAT(log_.lines(),
              ::testing::Contains(::testing::AllOf(
                  ::testing::Field(&LogLine::Level, "warning"),
                  ::testing::Field(&LogLine::Msg,
                                   ::testing::StartsWith("Failed to fix var/tmp permissions: exit "
                                                         "status 1: chmod: cannot access")))));
}

// Two builds started together, in different work directories, each keep their own container:
// neither removes the other's.
TEST_F(PodmanExtraction, TwoExtractionsStartedInTheSameSecondBothSucceed) {
  struct Run {
    fs::path Work;
    ProcessHost Host;
    std::unique_ptr<ContainerProcessor> Processor;
    LogCapture Log;
    Status Result;
  };
  // Each run is filled in place and never moved, so the Host handed to its processor keeps its
  // address while the threads work.
  std::array<Run, 2> runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].Work = scratch_ / ("work-" + std::to_string(i));
    fs::create_directories(runs[i].Work);
    runs[i].Processor =
        std::make_unique<ContainerProcessor>(runs[i].Work.string(), 4, runs[i].Host);
    runs[i].Processor->logger() = runs[i].Log.logger();
  }
  std::atomic<int> ready{0};
  const auto extract = [&](Run& run) {
    // A start gate: each thread counts itself in and spins until the count is 2, so neither begins
    // extracting before the other is running. The number in the loop must equal the number of
    // threads, or they would spin forever.
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    run.Result = run.Processor->ExtractContainer(local_ref_, (run.Work / "rootfs").string());
  };
  std::thread first(extract, std::ref(runs[0]));
  std::thread second(extract, std::ref(runs[1]));
  // Both joins come before any check, since the threads write Result and the logs without a lock
  // in this test.
  first.join();
  second.join();

  std::set<std::string> names;
  for (auto& run : runs) {
    ASSERT_TRUE(run.Result) << run.Result.error().message();
    EXPECT_EQ(Slurp(run.Work / "rootfs/etc/hostname"), "vantrel-e2e\n");
    EXPECT_THAT(DirEntries(run.Work), ::testing::ElementsAre("rootfs"));
    for (const auto& line : run.Log.messages()) {
      // The prefix is 22 characters long, so substr(22) leaves just the name. The set merges equal
      // names, so a size of 2 below proves that the runs chose different ones.
      if (line.starts_with("Using container name: ")) names.insert(line.substr(22));
    }
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_THAT(ContainersWithImage(token_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel::test
