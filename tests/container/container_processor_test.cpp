#include "container/container_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/fake_host.hpp"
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

// The value that follows `flag` in an argument list, "" when there is none.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

// A work directory with a processor whose host plays a runtime that exports "TARDATA" and a tar
// that unpacks a small tree with tmp and var/tmp.
struct ExtractionRig {
  ExtractionRig() {
    fs::create_directories(work.path());
    FakeHost::Reply exported;
    exported.effect = [](const Command& c) { test::write(c.stdout_file, "TARDATA"); };
    host.on({"podman", "export"}, exported);
    host.on({"sudo", "tar"}, unpacking());
    host.on({"tar"}, unpacking());
    processor.logger() = log.logger();
  }

  FakeHost::Reply unpacking() {
    FakeHost::Reply unpacked;
    unpacked.effect = [this](const Command& c) {
      tar_seen = test::slurp(after(c.args, "-xpf"));
      work_at_tar = entries(work.path());
      unpack(fs::path(after(c.args, "-C")));
    };
    return unpacked;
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

  std::vector<Argv> chmods() const {
    std::vector<Argv> out;
    for (const auto& argv : host.argvs()) {
      if (std::find(argv.begin(), argv.end(), "chmod") != argv.end()) out.push_back(argv);
    }
    return out;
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

class Extraction : public ::testing::Test, protected ExtractionRig {};

// The same children whether root rights come from sudo or from being root already; the unpack
// keeps every owner, mode and attribute, and only the top directory is handed to root.
TEST_F(Extraction, RunsEveryChildInOrderWithItsOutputMode) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host.clear();
    host.setElevation(elevation);
    const auto root = [&](Argv argv) {
      if (elevation == Elevation::Sudo) argv.insert(argv.begin(), "sudo");
      return argv;
    };
    ASSERT_TRUE(extract());

    const std::string n = name();
    ASSERT_THAT(n, ::testing::MatchesRegex(fmt::format("vt-{}-[0-9a-f]{{8}}", ::getpid())));
    const std::string t = target.string();
    EXPECT_THAT(
        host.argvs(),
        ElementsAre(root({"rm", "-rf", "--one-file-system", t}), Argv{"podman", "pull", kImage},
                    Argv{"podman", "rm", n}, Argv{"podman", "create", "--name", n, kImage},
                    Argv{"podman", "export", n},
                    root({"tar", "-xpf", tar.string(), "--same-owner", "--numeric-owner",
                          "--xattrs", "--xattrs-include=*", "-C", t}),
                    root({"chown", "0:0", t}), root({"chmod", "1777", t + "/tmp"}),
                    root({"chmod", "1777", t + "/var/tmp"}), Argv{"podman", "rm", n}));
    std::vector<OutputMode> modes;
    std::vector<bool> releases;
    for (const auto& c : host.commands()) {
      modes.push_back(c.output);
      releases.push_back(c.release);
      EXPECT_FALSE(c.input.has_value());
    }
    EXPECT_THAT(modes,
                ElementsAre(OutputMode::Discard, OutputMode::CaptureCombined, OutputMode::Discard,
                            OutputMode::CaptureCombined, OutputMode::StdoutToFile,
                            OutputMode::CaptureCombined, OutputMode::CaptureCombined,
                            OutputMode::Discard, OutputMode::Discard, OutputMode::CaptureCombined));
    // Only the final removal of the container is a release step that outlasts an interruption.
    EXPECT_THAT(releases, ElementsAre(false, false, false, false, false, false, false, false,
                                      false, true));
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
}

// Two extractions in the same second must not share a container: each would remove the other's.
TEST(ContainerName, DiffersPerExtractionAndNamesTheProcess) {
  std::set<std::string> names;
  for (int i = 0; i < 64; ++i) names.insert(NewContainerName());
  EXPECT_EQ(names.size(), 64u);
  for (const auto& n : names) {
    EXPECT_THAT(n, ::testing::MatchesRegex(fmt::format("vt-{}-[0-9a-f]{{8}}", ::getpid())));
  }
}

// The top directory gets a container root's mode whatever the umask: the archive has no
// entry for it.
TEST_F(Extraction, TopDirectoryIsOpenWhateverTheUmask) {
  const mode_t saved = ::umask(077);
  const Status s = extract();
  ::umask(saved);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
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
      fmt::format("Running tar command: [sudo tar -xpf {} --same-owner --numeric-owner --xattrs "
                  "--xattrs-include=* -C {}]",
                  tar.string(), t),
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

// After GetContainerInfo the image is there and described: extraction neither pulls again nor
// takes the reference, which could have moved on, but the inspected image itself.
TEST_F(Extraction, AnInspectedImageIsNotPulledAgain) {
  ContainerInfo pulled;
  pulled.ID = "0123abcd";
  ASSERT_TRUE(processor.ExtractContainer(kImage, pulled, target.string()));
  const std::string n = name();
  std::vector<Argv> runtime;
  for (const auto& argv : host.argvs()) {
    if (argv[0] == "podman") runtime.push_back(argv);
  }
  EXPECT_THAT(runtime, ElementsAre(Argv{"podman", "rm", n},
                                   Argv{"podman", "create", "--name", n, "0123abcd"},
                                   Argv{"podman", "export", n}, Argv{"podman", "rm", n}));
  EXPECT_THAT(log.messages(), ::testing::Not(::testing::Contains("Image pulled successfully")));

  // Without an ID to go by, the reference is what there is.
  host.clear();
  ASSERT_TRUE(processor.ExtractContainer(kImage, ContainerInfo{}, target.string()));
  EXPECT_EQ(host.argvs()[2], (Argv{"podman", "create", "--name", name(), kImage}));
}

TEST_F(Extraction, RejectedReferenceStopsAtThePull) {
  FakeHost::Reply rejected;
  rejected.exit_status = 125;
  rejected.output = "Trying to pull registry.test/base:1...\nError: invalid reference format\n";
  host.on({"podman", "pull"}, rejected);
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to pull image: podman pull: exit status 125, output: Trying to pull "
            "registry.test/base:1...\nError: invalid reference format");
  EXPECT_EQ(host.argvs().size(), 2u);
  EXPECT_TRUE(fs::is_directory(target));
}

// A runtime's chatter (progress redrawn with carriage returns, colours, many lines) reaches a
// message only as its last lines, as a terminal showed them.
TEST_F(Extraction, ChildOutputInMessagesIsItsVisibleEnd) {
  FakeHost::Reply refused;
  refused.exit_status = 125;
  refused.output = "line 0\nline 1\nline 2\nline 3\nCopying blob 10%\rCopying blob 100%\n"
                   "\x1b[31mError:\x1b[0m no command specified\n\n";
  host.on({"podman", "create"}, refused);
  auto s = extract();
  ASSERT_FALSE(s);
  const std::string tail = "line 2\nline 3\nCopying blob 100%\nError: no command specified";
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to create container: podman create: exit status "
            "125, output: line 1\n" + tail);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->root().message(), "exit status 125");
  EXPECT_THAT(log.lines(),
              ::testing::Contains(LogLine{"error", "Container creation failed: exit status 125, "
                                                   "output: line 1\n" + tail}));
}

// Whichever step fails after the container's creation was tried, neither the container nor a
// tar file (whole or partial) is left behind, and the failure names the step, the program and
// the cause once.
TEST(ExtractionLeftovers, EveryFailureRemovesTheContainerAndTheTarFile) {
  struct Case {
    std::string what;
    std::function<void(ExtractionRig&)> arrange;
    std::string error;
    LogLine logged;
  };
  const std::vector<Case> cases = {
      {"create",
       [](ExtractionRig& rig) {
         FakeHost::Reply refused;
         refused.exit_status = 125;
         refused.output = "Error: short-name resolution\n";
         rig.host.on({"podman", "create"}, refused);
       },
       "failed to extract image: failed to create container: podman create: exit status 125, "
       "output: Error: short-name resolution",
       {"error", "Container creation failed: exit status 125, output: Error: short-name "
                 "resolution"}},
      {"export",
       [](ExtractionRig& rig) {
         FakeHost::Reply broken;
         broken.exit_status = 1;
         broken.effect = [](const Command& c) { test::write(c.stdout_file, "PARTIAL"); };
         rig.host.on({"podman", "export"}, broken);
       },
       "failed to extract image: failed to export container: podman export: exit status 1",
       {"error", "Container export failed: exit status 1"}},
      {"naming the tar file", [](ExtractionRig& rig) { test::write(rig.tar / "inside", "x"); },
       "failed to extract image: failed to write tar file: rename",
       {"error", "Failed to write tar file: rename"}},
      {"unpack",
       [](ExtractionRig& rig) {
         FakeHost::Reply broken;
         broken.exit_status = 2;
         broken.output = "tar: This does not look like a tar archive\n"
                         "tar: Exiting with failure status due to previous errors\n";
         rig.host.on({"sudo", "tar"}, broken);
       },
       "failed to extract image: failed to extract tar: tar: exit status 2, output: tar: This "
       "does not look like a tar archive\ntar: Exiting with failure status due to previous errors",
       {"error", "Tar extraction failed: exit status 2, output: tar: This does not look like a "
                 "tar archive\ntar: Exiting with failure status due to previous errors"}},
      {"sudo missing", [](ExtractionRig& rig) { rig.host.uninstall("sudo"); },
       "failed to extract image: failed to extract tar: tar: exec: \"sudo\": executable file "
       "not found in $PATH",
       {"error", "Tar extraction failed: exec: \"sudo\": executable file not found in $PATH, "
                 "output: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExtractionRig rig;
    c.arrange(rig);
    auto s = rig.extract();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error));
    const auto lines = rig.log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
      return l.level == c.logged.level && l.msg.starts_with(c.logged.msg);
    })) << c.logged.msg;
    // The last child removes the container, and would do so after an interruption too.
    ASSERT_FALSE(rig.host.commands().empty());
    const Command& last = rig.host.commands().back();
    EXPECT_EQ(last.argv(), (Argv{"podman", "rm", rig.name()}));
    EXPECT_TRUE(last.release);
    std::vector<std::string> left = entries(rig.work.path());
    left.erase(std::remove(left.begin(), left.end(), "rootfs"), left.end());
    if (c.what == "naming the tar file") {
      EXPECT_THAT(left, ElementsAre("container.tar"));  // the directory in its way is not ours
    } else {
      EXPECT_THAT(left, IsEmpty());
    }
  }
}

// Extraction as root is what makes the tree exact, so without root rights it stops; the
// optional steps before it only warn.
TEST_F(Extraction, WithoutSudoTheUnpackFails) {
  test::write(target / "old", "from an earlier run");
  host.uninstall("sudo");
  ASSERT_FALSE(extract());
  const std::string missing = "exec: \"sudo\": executable file not found in $PATH";
  EXPECT_EQ(notInfo().front(),
            (LogLine{"warning", "Failed to remove existing target directory: " + missing}));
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

// A tmp that is no directory is left as the image has it: opening up a file would make it
// writable by anyone.
TEST_F(Extraction, TempThatIsNoDirectoryIsLeftAlone) {
  unpack = [](const fs::path& root) {
    test::write(root / "tmp", "a file");
    fs::create_directories(root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  const std::string t = target.string();
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", t + "/var/tmp"}));
  EXPECT_THAT(notInfo(), ElementsAre(LogLine{"warning", "Failed to fix tmp permissions: " + t +
                                                            "/tmp is not a directory"}));
}

// A tmp or var/tmp that is a link in the image names a place inside the tree, never the host.
TEST_F(Extraction, TempDirectoryLinksStayInsideTheTree) {
  unpack = [](const fs::path& root) {
    fs::create_directories(root / "var");
    fs::create_directories(root / "srv/scratch");
    fs::create_directories(root / "etc");
    fs::create_symlink("../../../../../../etc", root / "tmp");
    fs::create_symlink("/srv/scratch", root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  const std::string t = target.string();
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", t + "/etc"},
                                    Argv{"sudo", "chmod", "1777", t + "/srv/scratch"}));
}

TEST_F(Extraction, LinkLoopInTheImageSkipsThatChmodWithAWarning) {
  unpack = [](const fs::path& root) {
    fs::create_symlink("tmp", root / "tmp");
    fs::create_directories(root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", target.string() + "/var/tmp"}));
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
    unpack(fs::path(after(c.args, "-C")));
    fs::remove(after(c.args, "-xpf"));
  };
  host.on({"sudo", "tar"}, unpackAndDrop);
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
  docker_host.on({"sudo", "tar"}, unpacking());
  ContainerProcessor docker(work.path().string(), 4, docker_host);
  docker.logger() = log.logger();
  ASSERT_TRUE(docker.ExtractContainer(kImage, target.string()));
  std::vector<std::string> programs;
  for (const auto& argv : docker_host.argvs()) {
    programs.push_back(argv[0] == "sudo" ? argv[1] : argv[0] + " " + argv[1]);
  }
  EXPECT_THAT(programs,
              ElementsAre("rm", "docker pull", "docker rm", "docker create", "docker export",
                          "tar", "chown", "chmod", "chmod", "docker rm"));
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
      {"", 125, "failed to inspect image: podman inspect: exit status 125"},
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
            "failed to pull image: podman pull: exit status 125, output: Error: repository "
            "name must be lowercase");
  // The step's phrase appears once; the child's error stays reachable as the cause.
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_EQ(info.error().cause()->message(), "exit status 125");
  EXPECT_EQ(host.argvs().size(), 1u);
}

TEST_F(Inspection, RuntimeThatCannotStart) {
  host.on({"podman", "pull"},
          FakeHost::Reply{.exit_status = 0, .not_found = true, .output = {}, .effect = {}});
  auto info = processor.GetContainerInfo(kImage);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to pull image: podman pull: exec: \"podman\": executable file not found in "
            "$PATH");
}

}  // namespace
}  // namespace vantrel
