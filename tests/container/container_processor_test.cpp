/*
 * Drives ContainerProcessor against a FakeHost that records each command and plays prepared
 * replies, while the files involved are real ones in a temporary directory. ExtractionRig links
 * the steps: the fake export writes the archive, the fake tar notes what it finds and builds a
 * small tree, and the processor's own file operations run between them. Replies and the Unpack
 * function have to be set before the extraction starts; the recorded commands, the log and the
 * remaining files are examined afterwards. The Inspection tests cover the shorter path of a pull
 * followed by an inspect, whose output is parsed.
 */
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

// Goes into expected arguments and messages as it stands; the fake host does not contact a
// registry.
constexpr const char* kImage = "registry.test/base:1";

// Lists one level by name. directory_iterator gives no fixed order, so the names are sorted to
// make exact comparisons possible.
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
  // The first lookup makes the choice and each IsAvailable call adds one. The second
  // GetContainerRuntime adds none because the choice is kept, and docker is not looked for even
  // after podman has gone.
  EXPECT_THAT(host.lookups(), ElementsAre("podman", "podman", "podman"));
}

TEST(ContainerRuntime, DockerWhenPodmanIsMissingInstalledOrNot) {
  FakeHost host;
  host.uninstall("podman");
  host.uninstall("docker");
  ContainerProcessor processor("/nowhere", 4, host);
  // Docker is the answer although it is not installed either. The name alone says nothing about
  // whether the runtime can be used; IsAvailable does.
  EXPECT_EQ(processor.GetContainerRuntime(), "docker");
  EXPECT_FALSE(processor.IsAvailable());
  // Availability is looked up anew on each call, so installing docker later changes the answer of
  // the same processor.
  host.install("docker");
  EXPECT_TRUE(processor.IsAvailable());
}

// The value that follows `flag` in an argument list, "" when there is none.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  // A flag at the very end has no value, and reading one would go past the list. The test for
  // end() comes first, so it + 1 is not formed from end().
  return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

// A work directory with a processor whose host plays a runtime that exports "TARDATA" and a tar
// that unpacks a small tree with tmp and var/tmp.
struct ExtractionRig {
  ExtractionRig() {
    fs::create_directories(Work.path());
    FakeHost::Reply exported;
    // Stands in for the child's redirected output: the bytes go to the file that the command names
    // for its standard output.
    exported.Effect = [](const Command& c) { test::Write(c.StdoutFile, "TARDATA"); };
    Host.on({"podman", "export"}, exported);
    // Registered with and without sudo because tests switch the elevation, and the first words of
    // the command differ between the two.
    Host.on({"sudo", "tar"}, unpacking());
    Host.on({"tar"}, unpacking());
    Processor.logger() = Log.logger();
  }

  // The effect keeps a pointer to this rig, so the rig must outlive the host that holds the reply.
  // DockerRunsTheSameSteps gives it to a second host.
  FakeHost::Reply unpacking() {
    FakeHost::Reply unpacked;
    unpacked.Effect = [this](const Command& c) {
      // The archive and the directory listing are noted while tar runs, because the archive is
      // gone once the extraction returns.
      TarSeen = test::Slurp(after(c.Args, "-xpf"));
      WorkAtTar = entries(Work.path());
      // Reads the member at the time of the call, so a test may replace Unpack after the
      // constructor has registered this reply.
      Unpack(fs::path(after(c.Args, "-C")));
    };
    return unpacked;
  }

  // What the image holds; tests replace it to shape tmp and var/tmp.
  std::function<void(const fs::path&)> Unpack = [](const fs::path& root) {
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "var/tmp");
    test::Write(root / "etc/hostname", "image\n");
  };

  Status extract() { return Processor.ExtractContainer(kImage, Target.string()); }

  // Leaves warnings and errors in the order they were logged, so a test can state the complete
  // list of complaints.
  std::vector<LogLine> notInfo() {
    std::vector<LogLine> out;
    for (auto& line : Log.lines()) {
      if (line.Level != "info") out.push_back(line);
    }
    return out;
  }

  // The container name that the run used, from its first `rm`.
  std::string name() const {
    for (const auto& argv : Host.argvs()) {
      // Three words with "rm" in second place fit `podman rm NAME`. Removing the old target has
      // more words, and run directly it has "-rf" in that place, so it is not mistaken for this
      // one.
      if (argv.size() == 3 && argv[1] == "rm") return argv[2];
    }
    return {};
  }

  // Looks for the word anywhere in the arguments because sudo may stand before it.
  std::vector<Argv> chmods() const {
    std::vector<Argv> out;
    for (const auto& argv : Host.argvs()) {
      if (std::find(argv.begin(), argv.end(), "chmod") != argv.end()) out.push_back(argv);
    }
    return out;
  }

  // The order of these members matters: Target, Tar and Processor are initialised from Work, and
  // Processor also needs a constructed Host.
  test::TempDir Work;
  fs::path Target = Work / "rootfs";
  fs::path Tar = Work / "container.tar";
  FakeHost Host;
  ContainerProcessor Processor{Work.path().string(), 4, Host};
  test::LogCapture Log;
  // Empty until tar has run, so a test can tell a missing archive from one with the wrong content.
  std::optional<std::string> TarSeen;
  std::vector<std::string> WorkAtTar;
};

// Inheriting the rig lets the tests use its members by name. ExtractionLeftovers builds rigs
// directly instead, as it needs a new one per case.
class Extraction : public ::testing::Test, protected ExtractionRig {};

// The same children whether root rights come from sudo or from being root already; the unpack
// keeps every owner, mode and attribute, and only the top directory is handed to root.
TEST_F(Extraction, RunsEveryChildInOrderWithItsOutputMode) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    // Drops the commands recorded in the first round. The replies set by the rig are still needed
    // in the second one.
    Host.clear();
    Host.setElevation(elevation);
    // Builds the expected form of a command that needs root rights: "sudo" in front in one mode,
    // unchanged in the other. The podman commands do not pass through it.
    const auto root = [&](Argv argv) {
      if (elevation == Elevation::Sudo) argv.insert(argv.begin(), "sudo");
      return argv;
    };
    ASSERT_TRUE(extract());

    const std::string n = name();
    // In fmt, doubled braces give single ones, so for process 42 the pattern reads
    // vt-42-[0-9a-f]{8}.
    ASSERT_THAT(n, ::testing::MatchesRegex(fmt::format("vt-{}-[0-9a-f]{{8}}", ::getpid())));
    const std::string t = Target.string();
    // The order carries meaning. A container with the same name is removed before the create that
    // would clash with it, the tree is unpacked before its owner and modes are set, and the
    // container goes last. The chown has no recursive flag, since it would undo the owners that
    // tar has just restored.
    EXPECT_THAT(
        Host.argvs(),
        ElementsAre(root({"rm", "-rf", "--one-file-system", t}), Argv{"podman", "pull", kImage},
                    Argv{"podman", "rm", n}, Argv{"podman", "create", "--name", n, kImage},
                    Argv{"podman", "export", n},
                    root({"tar", "-xpf", Tar.string(), "--same-owner", "--numeric-owner",
                          "--xattrs", "--xattrs-include=*", "-C", t}),
                    root({"chown", "0:0", t}), root({"chmod", "1777", t + "/tmp"}),
                    root({"chmod", "1777", t + "/var/tmp"}), Argv{"podman", "rm", n}));
    std::vector<OutputMode> modes;
    std::vector<bool> releases;
    for (const auto& c : Host.commands()) {
      modes.push_back(c.Output);
      releases.push_back(c.Release);
      // No child is given anything on standard input.
      EXPECT_FALSE(c.Input.has_value());
    }
    // Output is captured for the steps whose messages quote it, such as the pull and the last
    // removal. The chmod warnings give just the exit status, so their output is discarded, and the
    // export's standard output is the archive itself.
    EXPECT_THAT(modes,
                ElementsAre(OutputMode::Discard, OutputMode::CaptureCombined, OutputMode::Discard,
                            OutputMode::CaptureCombined, OutputMode::StdoutToFile,
                            OutputMode::CaptureCombined, OutputMode::CaptureCombined,
                            OutputMode::Discard, OutputMode::Discard, OutputMode::CaptureCombined));
    // Only the final removal of the container is a release step that outlasts an interruption.
    EXPECT_THAT(releases,
                ElementsAre(false, false, false, false, false, false, false, false, false, true));
    // The export streams into a file of its own in the work directory, which is complete and
    // bears the final name when tar reads it; afterwards neither is left.
    const fs::path streamed = Host.commands()[4].StdoutFile;
    EXPECT_EQ(streamed.parent_path(), Work.path());
    // Together with the listing below, this shows that the export was renamed: a file called
    // container.tar stands for an export that ran to its end.
    EXPECT_NE(streamed, Tar);
    EXPECT_EQ(TarSeen, "TARDATA");
    // An exact list, so the export's first name is gone by the time tar starts. The target
    // directory is there already because it is made before the pull.
    EXPECT_THAT(WorkAtTar, ElementsAre("container.tar", "rootfs"));
    EXPECT_THAT(entries(Work.path()), ElementsAre("rootfs"));
    EXPECT_TRUE(fs::exists(Target / "etc/hostname"));
  }
}

// Two extractions in the same second must not share a container: each would remove the other's.
TEST(ContainerName, DiffersPerExtractionAndNamesTheProcess) {
  // A set drops duplicates, so 64 entries after 64 calls mean that no name came up twice.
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
  // Under this mask a directory requested with 0755 is created with 0700 (0755 & ~077), so the
  // mode has to be set explicitly after creation for the test to pass.
  const mode_t saved = ::umask(077);
  // The result is kept and asserted later: the umask belongs to the whole process, and a failing
  // ASSERT returns at once and would leave it changed for the tests that follow.
  const Status s = extract();
  ::umask(saved);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(Target.c_str(), &st), 0);
  // The mask cuts off the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Extraction, LogsEveryStep) {
  ASSERT_TRUE(extract());
  const std::string n = name();
  const std::string t = Target.string();
  // The complete sequence is compared, so a message that is added, dropped or moved has to be
  // changed here as well. Levels are not part of this comparison.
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
      "Creating tar file: " + Tar.string(),
      "Container export completed successfully",
      fmt::format("Extracting tar file {} to {}", Tar.string(), t),
      fmt::format("Running tar command: [sudo tar -xpf {} --same-owner --numeric-owner --xattrs "
                  "--xattrs-include=* -C {}]",
                  Tar.string(), t),
      "Tar extraction completed successfully",
      "Fixing ownership for chroot operations",
      "Ownership fixed successfully",
      "Fixing permissions for critical directories",
      "Container cleanup completed",
      "Tar file cleanup completed",
      "Image extraction completed",
      "Container extraction completed successfully",
  };
  EXPECT_EQ(Log.messages(), want);
}

// After GetContainerInfo the image is there and described: extraction neither pulls again nor
// takes the reference, which could have moved on, but the inspected image itself.
TEST_F(Extraction, AnInspectedImageIsNotPulledAgain) {
  // Just the ID is filled in, which is enough to show that create receives it in place of the
  // reference.
  ContainerInfo pulled;
  pulled.ID = "0123abcd";
  ASSERT_TRUE(Processor.ExtractContainer(kImage, pulled, Target.string()));
  const std::string n = name();
  // Picks out the runtime's own commands; the root steps start with "sudo" and are of no interest
  // here.
  std::vector<Argv> runtime;
  for (const auto& argv : Host.argvs()) {
    if (argv[0] == "podman") runtime.push_back(argv);
  }
  EXPECT_THAT(runtime, ElementsAre(Argv{"podman", "rm", n},
                                   Argv{"podman", "create", "--name", n, "0123abcd"},
                                   Argv{"podman", "export", n}, Argv{"podman", "rm", n}));
  EXPECT_THAT(Log.messages(), ::testing::Not(::testing::Contains("Image pulled successfully")));

  // Without an ID to go by, the reference is what there is.
  Host.clear();
  ASSERT_TRUE(Processor.ExtractContainer(kImage, ContainerInfo{}, Target.string()));
  // Position 2 is the create, after the removals of the old target and of a container with the
  // same name. So no pull takes place here either, even though the description is empty.
  EXPECT_EQ(Host.argvs()[2], (Argv{"podman", "create", "--name", name(), kImage}));
}

TEST_F(Extraction, RejectedReferenceStopsAtThePull) {
  FakeHost::Reply rejected;
  rejected.ExitStatus = 125;
  rejected.Output = "Trying to pull registry.test/base:1...\nError: invalid reference format\n";
  Host.on({"podman", "pull"}, rejected);
  auto s = extract();
  ASSERT_FALSE(s);
  // The output is quoted with its line break inside, but without the newline at its end.
  EXPECT_EQ(s.error().message(),
            "failed to pull image: podman pull: exit status 125, output: Trying to pull "
            "registry.test/base:1...\nError: invalid reference format");
  // These are the removal of the old target and the failed pull; no container was tried, so there
  // is none to remove.
  EXPECT_EQ(Host.argvs().size(), 2u);
  // The target directory is made before the pull, and a failed pull does not take it away.
  EXPECT_TRUE(fs::is_directory(Target));
}

// A runtime's chatter (progress redrawn with carriage returns, colours, many lines) reaches a
// message only as its last lines, as a terminal showed them.
TEST_F(Extraction, ChildOutputInMessagesIsItsVisibleEnd) {
  FakeHost::Reply refused;
  refused.ExitStatus = 125;
  refused.Output =
      "line 0\nline 1\nline 2\nline 3\nCopying blob 10%\rCopying blob 100%\n"
      "\x1b[31mError:\x1b[0m no command specified\n\n";
  Host.on({"podman", "create"}, refused);
  auto s = extract();
  ASSERT_FALSE(s);
  const std::string tail = "line 2\nline 3\nCopying blob 100%\nError: no command specified";
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to create container: podman create: exit status "
            "125, output: line 1\n" +
                tail);
  ASSERT_NE(s.error().cause(), nullptr);
  // The root cause holds the bare exit status; the step, the program and the output are added by
  // the layers around it.
  EXPECT_EQ(s.error().cause()->root().message(), "exit status 125");
  EXPECT_THAT(Log.lines(),
              ::testing::Contains(LogLine{"error",
                                          "Container creation failed: exit status 125, "
                                          "output: line 1\n" +
                                              tail}));
}

// Whichever step fails after the container's creation was tried, neither the container nor a
// tar file (whole or partial) is left behind, and the failure names the step, the program and
// the cause once.
TEST(ExtractionLeftovers, EveryFailureRemovesTheContainerAndTheTarFile) {
  struct Case {
    // Serves as the trace label and also selects the one case with a different expectation at the
    // end of the loop.
    std::string What;
    // Changes a newly built rig before the run, so it can override the replies that the
    // constructor has set.
    std::function<void(ExtractionRig&)> Arrange;
    // Compared as a prefix, because the rename case ends in a system error text that is not
    // spelled out here.
    std::string Error;
    LogLine Logged;
  };
  const std::vector<Case> cases = {
      {"create",
       [](ExtractionRig& rig) {
         // Even a refused create must be followed by the removal, since the runtime may have made
         // something before it failed.
         FakeHost::Reply refused;
         refused.ExitStatus = 125;
         refused.Output = "Error: short-name resolution\n";
         rig.Host.on({"podman", "create"}, refused);
       },
       "failed to extract image: failed to create container: podman create: exit status 125, "
       "output: Error: short-name resolution",
       {"error",
        "Container creation failed: exit status 125, output: Error: short-name "
        "resolution"}},
      {"export",
       [](ExtractionRig& rig) {
         // The export fails after part of the archive is on disk, which is the case where a
         // partial file could stay behind.
         FakeHost::Reply broken;
         broken.ExitStatus = 1;
         broken.Effect = [](const Command& c) { test::Write(c.StdoutFile, "PARTIAL"); };
         rig.Host.on({"podman", "export"}, broken);
       },
       "failed to extract image: failed to export container: podman export: exit status 1",
       {"error", "Container export failed: exit status 1"}},
      {"naming the tar file",
       [](ExtractionRig& rig) { test::Write(rig.Tar / "inside", "x"); },
       "failed to extract image: failed to write tar file: rename",
       {"error", "Failed to write tar file: rename"}},
      {"unpack",
       [](ExtractionRig& rig) {
         FakeHost::Reply broken;
         broken.ExitStatus = 2;
         broken.Output =
             "tar: This does not look like a tar archive\n"
             "tar: Exiting with failure status due to previous errors\n";
         // Registered for the same words as the rig's own tar reply, and the later one takes
         // effect.
         rig.Host.on({"sudo", "tar"}, broken);
       },
       "failed to extract image: failed to extract tar: tar: exit status 2, output: tar: This "
       "does not look like a tar archive\ntar: Exiting with failure status due to previous errors",
       {"error",
        "Tar extraction failed: exit status 2, output: tar: This does not look like a "
        "tar archive\ntar: Exiting with failure status due to previous errors"}},
      {"sudo missing",
       [](ExtractionRig& rig) { rig.Host.uninstall("sudo"); },
       "failed to extract image: failed to extract tar: tar: exec: \"sudo\": executable file "
       "not found in $PATH",
       {"error",
        "Tar extraction failed: exec: \"sudo\": executable file not found in $PATH, "
        "output: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A new work directory, host and log for each case, so leftovers and commands of one case
    // cannot influence the next.
    ExtractionRig rig;
    c.Arrange(rig);
    auto s = rig.extract();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.Error));
    const auto lines = rig.Log.lines();
    // The log also holds ordinary progress lines, so the expected entry may stand anywhere in it.
    // Level and beginning of the text must both match.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
      return l.Level == c.Logged.Level && l.Msg.starts_with(c.Logged.Msg);
    })) << c.Logged.Msg;
    // The last child removes the container, and would do so after an interruption too.
    ASSERT_FALSE(rig.Host.commands().empty());
    const Command& last = rig.Host.commands().back();
    EXPECT_EQ(last.argv(), (Argv{"podman", "rm", rig.name()}));
    EXPECT_TRUE(last.Release);
    // The target directory is expected to remain after a failure, so it is taken out and whatever
    // is still listed is a true leftover.
    std::vector<std::string> left = entries(rig.Work.path());
    left.erase(std::remove(left.begin(), left.end(), "rootfs"), left.end());
    // This case made container.tar a directory with a file inside, and a file cannot be renamed
    // onto that. The cleanup must not delete it, so here it has to be left.
    if (c.What == "naming the tar file") {
      EXPECT_THAT(left, ElementsAre("container.tar"));  // the directory in its way is not ours
    } else {
      EXPECT_THAT(left, IsEmpty());
    }
  }
}

// Extraction as root is what makes the tree exact, so without root rights it stops; the
// optional steps before it only warn.
TEST_F(Extraction, WithoutSudoTheUnpackFails) {
  // Gives the first step an old tree to remove. Without sudo that removal cannot run, and the test
  // expects a warning, not a stop.
  test::Write(Target / "old", "from an earlier run");
  Host.uninstall("sudo");
  ASSERT_FALSE(extract());
  const std::string missing = "exec: \"sudo\": executable file not found in $PATH";
  // The first entry that is not info is the warning about the removal; the extraction went on from
  // there until the unpack.
  EXPECT_EQ(notInfo().front(),
            (LogLine{"warning", "Failed to remove existing target directory: " + missing}));
  // The archive is cleaned up although the unpack could not start, and the target directory stays.
  EXPECT_THAT(entries(Work.path()), ElementsAre("rootfs"));
}

TEST_F(Extraction, ImageWithoutTmpWarnsAndSucceeds) {
  // Neither tmp nor var/tmp is made, so both chmod commands have nothing to work on.
  Unpack = [](const fs::path& root) { fs::create_directories(root / "etc"); };
  Host.fail({"sudo", "chmod"});
  ASSERT_TRUE(extract());
  const auto warnings = notInfo();
  // Each directory is handled separately: the failure for tmp does not keep var/tmp from being
  // tried, and neither turns the result into an error.
  EXPECT_THAT(warnings,
              ElementsAre(LogLine{"warning", "Failed to fix tmp permissions: exit status 1"},
                          LogLine{"warning", "Failed to fix var/tmp permissions: exit status 1"}));
}

// A tmp that is no directory is left as the image has it: opening up a file would make it
// writable by anyone.
TEST_F(Extraction, TempThatIsNoDirectoryIsLeftAlone) {
  Unpack = [](const fs::path& root) {
    test::Write(root / "tmp", "a file");
    fs::create_directories(root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  const std::string t = Target.string();
  // No chmod is issued for tmp at all, while the real directory var/tmp still gets its mode.
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", t + "/var/tmp"}));
  EXPECT_THAT(notInfo(), ElementsAre(LogLine{"warning", "Failed to fix tmp permissions: " + t +
                                                            "/tmp is not a directory"}));
}

// A tmp or var/tmp that is a link in the image names a place inside the tree, never the host.
TEST_F(Extraction, TempDirectoryLinksStayInsideTheTree) {
  Unpack = [](const fs::path& root) {
    fs::create_directories(root / "var");
    fs::create_directories(root / "srv/scratch");
    fs::create_directories(root / "etc");
    // Followed on the host, this link would climb out of the tree. Inside a tree that is treated
    // as the root, surplus ".." steps stay at the top, so it means etc within the target.
    fs::create_symlink("../../../../../../etc", root / "tmp");
    // An absolute link starts again at the top of the tree, not at the host's root.
    fs::create_symlink("/srv/scratch", root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  const std::string t = Target.string();
  // The commands carry the resolved paths below the target. With the link paths themselves, chmod
  // would follow the links as the host sees them.
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", t + "/etc"},
                                    Argv{"sudo", "chmod", "1777", t + "/srv/scratch"}));
}

TEST_F(Extraction, LinkLoopInTheImageSkipsThatChmodWithAWarning) {
  Unpack = [](const fs::path& root) {
    // The link names itself, so following it gets no further; resolution has to give up after some
    // number of steps.
    fs::create_symlink("tmp", root / "tmp");
    fs::create_directories(root / "var/tmp");
  };
  ASSERT_TRUE(extract());
  // The loop costs just the one chmod; var/tmp is handled as usual.
  EXPECT_THAT(chmods(), ElementsAre(Argv{"sudo", "chmod", "1777", Target.string() + "/var/tmp"}));
  EXPECT_THAT(Log.lines(),
              ::testing::Contains(LogLine{"warning",
                                          "Failed to fix tmp permissions: too many levels of "
                                          "symbolic links: tmp"}));
}

TEST_F(Extraction, FailingCleanupOnlyWarns) {
  FakeHost::Reply gone;
  gone.ExitStatus = 1;
  gone.Output = "Error: no container with name or ID found";
  // The first `rm` is the unchecked one before creation; the failing one is the last.
  Host.on({"podman", "rm"}, gone);
  // The plain reply covers one call, the removal before creation. The failing reply set above is
  // then left for the removal at the end.
  Host.on({"podman", "rm"}, {}, 1);
  FakeHost::Reply unpackAndDrop;
  // Unpacks as usual and then deletes the archive, so the processor's own removal finds no file
  // and has to warn.
  unpackAndDrop.Effect = [this](const Command& c) {
    Unpack(fs::path(after(c.Args, "-C")));
    fs::remove(after(c.Args, "-xpf"));
  };
  Host.on({"sudo", "tar"}, unpackAndDrop);
  ASSERT_TRUE(extract());
  const auto warnings = notInfo();
  // Both cleanups are tried: the failed removal of the container does not prevent the removal of
  // the archive.
  EXPECT_THAT(warnings,
              ElementsAre(LogLine{"warning",
                                  "Failed to cleanup container: exit status 1, output: "
                                  "Error: no container with name or ID found"},
                          LogLine{"warning", "Failed to remove tar file: remove " + Tar.string() +
                                                 ": No such file or directory"}));
  EXPECT_EQ(Log.messages().back(), "Container extraction completed successfully");
}

TEST_F(Extraction, TargetThatCannotBeCreatedStopsBeforeThePull) {
  // A plain file in the place of a parent directory makes mkdir fail whatever rights the test has.
  test::Write(Work / "file", "x");
  auto s = Processor.ExtractContainer(kImage, (Work / "file/rootfs").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create target directory: mkdir "))
      << s.error().message();
  // The one command is the removal of an old target, which comes before the attempt to create the
  // new one.
  EXPECT_EQ(Host.argvs().size(), 1u);
}

TEST_F(Extraction, DockerRunsTheSameSteps) {
  FakeHost docker_host;
  docker_host.uninstall("podman");
  // A second host starts without the rig's replies, so it needs its own tar reply. The tree still
  // lands in the rig's Target, because the effect follows the -C argument.
  docker_host.on({"sudo", "tar"}, unpacking());
  ContainerProcessor docker(Work.path().string(), 4, docker_host);
  docker.logger() = Log.logger();
  ASSERT_TRUE(docker.ExtractContainer(kImage, Target.string()));
  std::vector<std::string> programs;
  for (const auto& argv : docker_host.argvs()) {
    // Shortens each command to what the two runtimes have in common: the program behind sudo, or
    // the runtime with its subcommand.
    programs.push_back(argv[0] == "sudo" ? argv[1] : argv[0] + " " + argv[1]);
  }
  EXPECT_THAT(programs,
              ElementsAre("rm", "docker pull", "docker rm", "docker create", "docker export", "tar",
                          "chown", "chmod", "chmod", "docker rm"));
}

// Inspection works without files, so the processor is given a work directory that these tests do
// not create.
class Inspection : public ::testing::Test {
 protected:
  void SetUp() override { processor_.logger() = log_.logger(); }
  // Prepares one answer for podman inspect; without a status it counts as a successful run. The
  // pull is left to the host's default reply.
  void inspectReplies(std::string output, int status = 0) {
    FakeHost::Reply reply;
    reply.Output = std::move(output);
    reply.ExitStatus = status;
    host_.on({"podman", "inspect"}, reply);
  }
  // Declared before processor_, whose initialiser takes it.
  FakeHost host_;
  ContainerProcessor processor_{"/nowhere", 4, host_};
  test::LogCapture log_;
};

TEST_F(Inspection, PullsThenInspectsStandardOutputOnly) {
  inspectReplies(R"([{"Id":"abc","Os":"linux","Architecture":"amd64","Size":1572864}])");
  auto info = processor_.GetContainerInfo(kImage);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ID, "abc");
  EXPECT_EQ(info->Size, 1572864);
  EXPECT_THAT(host_.argvs(),
              ElementsAre(Argv{"podman", "pull", kImage}, Argv{"podman", "inspect", kImage}));
  EXPECT_EQ(host_.commands()[0].Output, OutputMode::CaptureCombined);
  // The pull's two streams are merged for use in an error message, but the inspect output is
  // parsed as JSON, so a warning on standard error must not get mixed into it.
  EXPECT_EQ(host_.commands()[1].Output, OutputMode::CaptureStdout);
  EXPECT_THAT(log_.messages(),
              ElementsAre(fmt::format("Getting container info for: {}", kImage),
                          fmt::format("Pulling image: {}", kImage), "Image pulled successfully",
                          fmt::format("Inspecting image: {}", kImage)));
}

TEST_F(Inspection, ErrorsNestThroughGetContainerInfo) {
  struct Case {
    std::string Output;
    int Status;
    std::string Error;
  };
  // The exit status is judged before the output, so the first case reports the status and not a
  // parse error for empty text. An empty array and null both count as no results, while an object
  // is refused for its type.
  const std::vector<Case> cases = {
      {"", 125, "failed to inspect image: podman inspect: exit status 125"},
      {"[]", 0, "failed to inspect image: no inspect results found"},
      {"null", 0, "failed to inspect image: no inspect results found"},
      {"{}", 0,
       "failed to inspect image: failed to parse inspect output: inspect output is a JSON "
       "object, not an array"},
  };
  for (const auto& c : cases) {
    // A host of its own for each case, so that only this case's reply can answer. The log is
    // shared because this test does not look at it.
    FakeHost fresh;
    ContainerProcessor p("/nowhere", 4, fresh);
    p.logger() = log_.logger();
    FakeHost::Reply reply;
    reply.Output = c.Output;
    reply.ExitStatus = c.Status;
    fresh.on({"podman", "inspect"}, reply);
    auto info = p.GetContainerInfo(kImage);
    ASSERT_FALSE(info) << c.Output;
    EXPECT_EQ(info.error().message(), c.Error);
  }
}

TEST_F(Inspection, FailedPullIsNotFollowedByInspection) {
  FakeHost::Reply rejected;
  rejected.ExitStatus = 125;
  rejected.Output = "Error: repository name must be lowercase";
  host_.on({"podman", "pull"}, rejected);
  auto info = processor_.GetContainerInfo("Bad/Ref");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to pull image: podman pull: exit status 125, output: Error: repository "
            "name must be lowercase");
  // The step's phrase appears once; the child's error stays reachable as the cause.
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_EQ(info.error().cause()->message(), "exit status 125");
  // Just the pull was run: inspecting after a failed pull could describe an older local image.
  EXPECT_EQ(host_.argvs().size(), 1u);
}

TEST_F(Inspection, RuntimeThatCannotStart) {
  // The runtime is found when it is chosen, but the child cannot be started. There is then no exit
  // status and no output, so the message ends with the reason for the failed start.
  host_.on({"podman", "pull"},
           FakeHost::Reply{.ExitStatus = 0, .NotFound = true, .Output = {}, .Effect = {}});
  auto info = processor_.GetContainerInfo(kImage);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to pull image: podman pull: exec: \"podman\": executable file not found in "
            "$PATH");
}

}  // namespace
}  // namespace vantrel
