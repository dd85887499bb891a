#include "container/container_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "base/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::LogLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

constexpr const char* kImage = "registry.test/base:1";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ContainerRuntime, PodmanIsChosenOnceAndNeverFallsBack) {
  FakeHost host;
  ContainerProcessor processor("/nowhere", 4, host);
  EXPECT_EQ(processor.GetContainerRuntime(), "podman");
  EXPECT_TRUE(processor.IsAvailable());
  host.uninstall("podman");
  EXPECT_EQ(processor.GetContainerRuntime(), "podman");
  EXPECT_FALSE(processor.IsAvailable());
  EXPECT_THAT(host.lookups(), ElementsAre("podman", "podman", "podman"));
}

TEST(ContainerRuntime, DockerWhenPodmanIsMissingInstalledOrNot) {
  FakeHost host;
  host.uninstall("podman");
  host.uninstall("docker");
  ContainerProcessor processor("/nowhere", 4, host);
  EXPECT_EQ(processor.GetContainerRuntime(), "docker");
  EXPECT_FALSE(processor.IsAvailable());
  host.install("docker");
  EXPECT_TRUE(processor.IsAvailable());
}

// A work directory with a processor whose host plays a runtime that exports "TARDATA" and a tar
// that unpacks a small tree with tmp and var/tmp.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work.path());
    FakeHost::Reply exported;
    exported.effect = [](const Command& c) { test::write(c.stdout_file, "TARDATA"); };
    host.on({"podman", "export"}, exported);
    FakeHost::Reply unpacked;
    unpacked.effect = [this](const Command& c) {
      tar_seen = test::slurp(c.args.at(1));
      work_at_tar = entries(work.path());
      unpack(fs::path(c.args.at(3)));
    };
    host.on({"tar"}, unpacked);
    processor.logger() = log.logger();
  }

  // What the image holds; tests replace it to shape tmp and var/tmp.
  std::function<void(const fs::path&)> unpack = [](const fs::path& root) {
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "var/tmp");
    test::write(root / "etc/hostname", "image\n");
  };

  Status extract() { return processor.ExtractContainer(kImage, target.string()); }

  std::vector<LogLine> notInfo() {
    std::vector<LogLine> out;
    for (auto& line : log.lines()) {
      if (line.level != "info") out.push_back(line);
    }
    return out;
  }

  // The container name that the run used, from its first `rm`.
  std::string name() const {
    for (const auto& argv : host.argvs()) {
      if (argv.size() == 3 && argv[1] == "rm") return argv[2];
    }
    return {};
  }

  test::TempDir work;
  fs::path target = work / "rootfs";
  fs::path tar = work / "container.tar";
  FakeHost host;
  ContainerProcessor processor{work.path().string(), 4, host};
  test::LogCapture log;
  std::optional<std::string> tar_seen;
  std::vector<std::string> work_at_tar;
};

TEST_F(Extraction, RunsEveryChildInOrderWithItsOutputMode) {
  const auto before = std::time(nullptr);
  ASSERT_TRUE(extract());
  const auto after = std::time(nullptr);

  const std::string n = name();
  ASSERT_THAT(n, ::testing::MatchesRegex("vt-[1-9][0-9]*"));
  const long seconds = std::stol(n.substr(3));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  const std::string t = target.string();
  EXPECT_THAT(
      host.argvs(),
      ElementsAre(Argv{"sudo", "rm", "-rf", t}, Argv{"podman", "pull", kImage},
                  Argv{"podman", "rm", n}, Argv{"podman", "create", "--name", n, kImage},
                  Argv{"podman", "export", n}, Argv{"tar", "-xf", tar.string(), "-C", t},
                  Argv{"sudo", "chown", "-R", "root:root", t},
                  Argv{"sudo", "chmod", "-R", "1777", t + "/tmp"},
                  Argv{"sudo", "chmod", "-R", "1777", t + "/var/tmp"}, Argv{"podman", "rm", n}));
  std::vector<OutputMode> modes;
  for (const auto& c : host.commands()) {
    modes.push_back(c.output);
    EXPECT_FALSE(c.input.has_value());
  }
  EXPECT_THAT(modes,
              ElementsAre(OutputMode::Discard, OutputMode::CaptureCombined, OutputMode::Discard,
                          OutputMode::CaptureCombined, OutputMode::StdoutToFile,
                          OutputMode::CaptureCombined, OutputMode::CaptureCombined,
                          OutputMode::Discard, OutputMode::Discard, OutputMode::CaptureCombined));
  // The export streams into a file of its own in the work directory, which is complete and
  // bears the final name when tar reads it; afterwards neither is left.
  const fs::path streamed = host.commands()[4].stdout_file;
  EXPECT_EQ(streamed.parent_path(), work.path());
  EXPECT_NE(streamed, tar);
  EXPECT_EQ(tar_seen, "TARDATA");
  EXPECT_THAT(work_at_tar, ElementsAre("container.tar", "rootfs"));
  EXPECT_THAT(entries(work.path()), ElementsAre("rootfs"));
  EXPECT_TRUE(fs::exists(target / "etc/hostname"));
}

TEST_F(Extraction, LogsEveryStep) {
  ASSERT_TRUE(extract());
  const std::string n = name();
  const std::string t = target.string();
  std::vector<std::string> want = {
      fmt::format("Extracting container: {} to {}", kImage, t),
      "Cleaning up existing target directory: " + t,
      fmt::format("Pulling image: {}", kImage),
      "Image pulled successfully",
      fmt::format("Extracting image: {} to {}", kImage, t),
      "Using container name: " + n,
      "Cleaning up any existing container: " + n,
      fmt::format("Creating container with command: [podman create --name {} {}]", n, kImage),
      "Container created successfully: " + n,
      fmt::format("Exporting container with command: [podman export {}]", n),
      "Creating tar file: " + tar.string(),
      "Container export completed successfully",
      fmt::format("Extracting tar file {} to {}", tar.string(), t),
      fmt::format("Running tar command: [tar -xf {} -C {}]", tar.string(), t),
      "Tar extraction completed successfully",
      "Fixing ownership for chroot operations",
      "Ownership fixed successfully",
      "Fixing permissions for critical directories",
      "Container cleanup completed",
      "Tar file cleanup completed",
      "Image extraction completed",
      "Container extraction completed successfully",
  };
  EXPECT_EQ(log.messages(), want);
}

TEST_F(Extraction, RejectedReferenceStopsAtThePull) {
  FakeHost::Reply rejected;
  rejected.exit_status = 125;
  rejected.output = "Error: invalid reference format";
  host.on({"podman", "pull"}, rejected);
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to pull image: failed to pull image: exit status 125, output: Error: invalid "
            "reference format");
  EXPECT_EQ(host.argvs().size(), 2u);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(Extraction, FailedCreateKeepsNothingButReportsTheOutput) {
  FakeHost::Reply refused;
  refused.exit_status = 125;
  refused.output = "Error: no command specified";
  host.on({"podman", "create"}, refused);
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to create container: exit status 125, output: "
            "Error: no command specified");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->root().message(), "exit status 125");
  EXPECT_EQ(host.argvs().back()[1], "create");
  EXPECT_EQ(log.lines().back(),
            (LogLine{"error",
                     "Container creation failed: exit status 125, output: Error: no "
                     "command specified"}));
}

TEST_F(Extraction, ExportFailingMidwayLeavesNoTarFile) {
  FakeHost::Reply broken;
  broken.exit_status = 1;
  broken.effect = [](const Command& c) { test::write(c.stdout_file, "PARTIAL"); };
  host.on({"podman", "export"}, broken);
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to export container: exit status 1");
  EXPECT_THAT(entries(work.path()), ElementsAre("rootfs"));
  EXPECT_EQ(host.argvs().back()[1], "export");
  EXPECT_EQ(log.lines().back(), (LogLine{"error", "Container export failed: exit status 1"}));
}

TEST_F(Extraction, ExportIntoAMissingWorkDirectoryIsAWriteFailure) {
  ContainerProcessor elsewhere((work / "missing").string(), 4, host);
  elsewhere.logger() = log.logger();
  auto s = elsewhere.ExtractContainer(kImage, target.string());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              ::testing::MatchesRegex("failed to extract image: failed to write tar file: open "
                                      ".*/missing/container.tar.tmp-[0-9]+-0: No such file or "
                                      "directory"));
  EXPECT_EQ(host.argvs().back()[1], "create");  // the export never ran
  EXPECT_EQ(log.lines().back().level, "error");
  EXPECT_TRUE(log.lines().back().msg.starts_with("Failed to write tar file: open "));
}

TEST_F(Extraction, TarNameTakenByADirectoryIsAWriteFailure) {
  test::write(tar / "inside", "x");
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              ::testing::MatchesRegex("failed to extract image: failed to write tar file: rename "
                                      ".*/container.tar.tmp-[0-9]+-0 .*/container.tar: Is a "
                                      "directory"));
  EXPECT_THAT(entries(work.path()), ElementsAre("container.tar", "rootfs"));
  EXPECT_EQ(host.argvs().back()[1], "export");
}

TEST_F(Extraction, FailedUnpackKeepsTheTarFile) {
  FakeHost::Reply broken;
  broken.exit_status = 2;
  broken.output = "tar: This does not look like a tar archive";
  host.on({"tar"}, broken);
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to extract tar: exit status 2, output: tar: This "
            "does not look like a tar archive");
  EXPECT_EQ(test::slurp(tar), "TARDATA");
  EXPECT_EQ(host.argvs().back()[0], "tar");
  EXPECT_EQ(log.lines().back(),
            (LogLine{"error",
                     "Tar extraction failed: exit status 2, output: tar: This does not "
                     "look like a tar archive"}));
}

TEST_F(Extraction, WithoutSudoOnlyWarns) {
  test::write(target / "old", "from an earlier run");
  host.uninstall("sudo");
  ASSERT_TRUE(extract());
  const std::string missing = "exec: \"sudo\": executable file not found in $PATH";
  const auto warnings = notInfo();
  EXPECT_THAT(
      warnings,
      ElementsAre(LogLine{"warning", "Failed to remove existing target directory: " + missing},
                  LogLine{"warning", "Failed to fix ownership: " + missing + ", output: "},
                  LogLine{"warning", "Failed to fix tmp permissions: " + missing},
                  LogLine{"warning", "Failed to fix var/tmp permissions: " + missing}));
  EXPECT_TRUE(fs::exists(target / "old"));
  EXPECT_TRUE(fs::exists(target / "etc/hostname"));
  EXPECT_THAT(entries(work.path()), ElementsAre("rootfs"));
}

TEST_F(Extraction, ImageWithoutTmpWarnsAndSucceeds) {
  unpack = [](const fs::path& root) { fs::create_directories(root / "etc"); };
  host.fail({"sudo", "chmod"});
  ASSERT_TRUE(extract());
  const auto warnings = notInfo();
  EXPECT_THAT(warnings,
              ElementsAre(LogLine{"warning", "Failed to fix tmp permissions: exit status 1"},
                          LogLine{"warning", "Failed to fix var/tmp permissions: exit status 1"}));
}

// A tmp or var/tmp that is a link in the image names a place inside the tree, never the host.
TEST_F(Extraction, TempDirectoryLinksStayInsideTheTree) {
  unpack = [](const fs::path& root) {
    fs::create_directories(root / "var");
    fs::create_directories(root / "srv/scratch");
    fs::create_symlink("../../../../../../etc", root / "tmp");
    fs::create_symlink("/srv/scratch", root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  const std::string t = target.string();
  std::vector<Argv> chmods;
  for (const auto& argv : host.argvs()) {
    if (argv.size() > 1 && argv[1] == "chmod") chmods.push_back(argv);
  }
  EXPECT_THAT(chmods, ElementsAre(Argv{"sudo", "chmod", "-R", "1777", t + "/etc"},
                                  Argv{"sudo", "chmod", "-R", "1777", t + "/srv/scratch"}));
}

TEST_F(Extraction, LinkLoopInTheImageSkipsThatChmodWithAWarning) {
  unpack = [](const fs::path& root) {
    fs::create_symlink("tmp", root / "tmp");
    fs::create_directories(root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  std::vector<Argv> chmods;
  for (const auto& argv : host.argvs()) {
    if (argv.size() > 1 && argv[1] == "chmod") chmods.push_back(argv);
  }
  EXPECT_THAT(chmods,
              ElementsAre(Argv{"sudo", "chmod", "-R", "1777", target.string() + "/var/tmp"}));
  EXPECT_THAT(log.lines(),
              ::testing::Contains(LogLine{"warning",
                                          "Failed to fix tmp permissions: too many levels of "
                                          "symbolic links: tmp"}));
}

TEST_F(Extraction, FailingCleanupOnlyWarns) {
  FakeHost::Reply gone;
  gone.exit_status = 1;
  gone.output = "Error: no container with name or ID found";
  // The first `rm` is the unchecked one before creation; the failing one is the last.
  host.on({"podman", "rm"}, gone);
  host.on({"podman", "rm"}, {}, 1);
  FakeHost::Reply unpackAndDrop;
  unpackAndDrop.effect = [this](const Command& c) {
    unpack(fs::path(c.args.at(3)));
    fs::remove(c.args.at(1));
  };
  host.on({"tar"}, unpackAndDrop);
  ASSERT_TRUE(extract());
  const auto warnings = notInfo();
  EXPECT_THAT(warnings,
              ElementsAre(LogLine{"warning",
                                  "Failed to cleanup container: exit status 1, output: "
                                  "Error: no container with name or ID found"},
                          LogLine{"warning", "Failed to remove tar file: remove " + tar.string() +
                                                 ": No such file or directory"}));
  EXPECT_EQ(log.messages().back(), "Container extraction completed successfully");
}

TEST_F(Extraction, TargetThatCannotBeCreatedStopsBeforeThePull) {
  test::write(work / "file", "x");
  auto s = processor.ExtractContainer(kImage, (work / "file/rootfs").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create target directory: mkdir "))
      << s.error().message();
  EXPECT_EQ(host.argvs().size(), 1u);
}

TEST_F(Extraction, DockerRunsTheSameSteps) {
  FakeHost docker_host;
  docker_host.uninstall("podman");
  ContainerProcessor docker(work.path().string(), 4, docker_host);
  docker.logger() = log.logger();
  ASSERT_TRUE(docker.ExtractContainer(kImage, target.string()));
  std::vector<std::string> programs;
  for (const auto& argv : docker_host.argvs()) {
    programs.push_back(argv[0] == "sudo" ? argv[1] : argv[0] + " " + argv[1]);
  }
  EXPECT_THAT(programs,
              ElementsAre("rm", "docker pull", "docker rm", "docker create", "docker export",
                          "tar -xf", "chown", "chmod", "chmod", "docker rm"));
}

class Inspection : public ::testing::Test {
 protected:
  void SetUp() override { processor.logger() = log.logger(); }
  void inspectReplies(std::string output, int status = 0) {
    FakeHost::Reply reply;
    reply.output = std::move(output);
    reply.exit_status = status;
    host.on({"podman", "inspect"}, reply);
  }
  FakeHost host;
  ContainerProcessor processor{"/nowhere", 4, host};
  test::LogCapture log;
};

TEST_F(Inspection, PullsThenInspectsStandardOutputOnly) {
  inspectReplies(R"([{"Id":"abc","Os":"linux","Architecture":"amd64","Size":1572864}])");
  auto info = processor.GetContainerInfo(kImage);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ID, "abc");
  EXPECT_EQ(info->Size, 1572864);
  EXPECT_THAT(host.argvs(),
              ElementsAre(Argv{"podman", "pull", kImage}, Argv{"podman", "inspect", kImage}));
  EXPECT_EQ(host.commands()[0].output, OutputMode::CaptureCombined);
  EXPECT_EQ(host.commands()[1].output, OutputMode::CaptureStdout);
  EXPECT_THAT(log.messages(),
              ElementsAre(fmt::format("Getting container info for: {}", kImage),
                          fmt::format("Pulling image: {}", kImage), "Image pulled successfully",
                          fmt::format("Inspecting image: {}", kImage)));
}

TEST_F(Inspection, ErrorsNestThroughGetContainerInfo) {
  struct Case {
    std::string output;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 125, "failed to inspect image: failed to inspect image: exit status 125"},
      {"[]", 0, "failed to inspect image: no inspect results found"},
      {"null", 0, "failed to inspect image: no inspect results found"},
      {"{}", 0,
       "failed to inspect image: failed to parse inspect output: inspect output is a JSON "
       "object, not an array"},
  };
  for (const auto& c : cases) {
    FakeHost fresh;
    ContainerProcessor p("/nowhere", 4, fresh);
    p.logger() = log.logger();
    FakeHost::Reply reply;
    reply.output = c.output;
    reply.exit_status = c.status;
    fresh.on({"podman", "inspect"}, reply);
    auto info = p.GetContainerInfo(kImage);
    ASSERT_FALSE(info) << c.output;
    EXPECT_EQ(info.error().message(), c.error);
  }
}

TEST_F(Inspection, FailedPullIsNotFollowedByInspection) {
  FakeHost::Reply rejected;
  rejected.exit_status = 125;
  rejected.output = "Error: repository name must be lowercase";
  host.on({"podman", "pull"}, rejected);
  auto info = processor.GetContainerInfo("Bad/Ref");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to pull image: failed to pull image: exit status 125, output: Error: "
            "repository name must be lowercase");
  // The pull error carries the child's error as text only.
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_EQ(info.error().cause()->cause(), nullptr);
  EXPECT_EQ(host.argvs().size(), 1u);
}

TEST_F(Inspection, RuntimeThatCannotStart) {
  host.on({"podman", "pull"},
          FakeHost::Reply{.exit_status = 0, .not_found = true, .output = {}, .effect = {}});
  auto info = processor.GetContainerInfo(kImage);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to pull image: failed to pull image: exec: \"podman\": executable file not "
            "found in $PATH, output: ");
}

}  // namespace
}  // namespace vantrel
