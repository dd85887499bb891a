/*
 * Drives the commit, boot and deploy stages through the real builder, with a fake host that
 * records each command and carries out file programs inside a temporary directory. A test arranges
 * links, files or scripted replies, runs a stage through the fixture, and compares the recorded
 * argument lists, the resulting tree and the parsed log. Much of it checks that option paths and
 * symbolic links resolve inside the work directory or the image and do not reach the host. Host,
 * directories and recipe are shared by all runs within one test, so loops reset what the next case
 * depends on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <sstream>

#include "base/fake_host.hpp"
#include "base/files.hpp"
#include "builder/builder.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::TempDir;
using test::write;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOSTree = "org.osbuild.debian.ostree";
constexpr const char* kBoot = "org.osbuild.debian.ostree_boot";
constexpr const char* kDeploy = "org.osbuild.ostree_deploy";

// The two fields of a log entry that the tests compare, with the logger's quoting already undone.
struct LogLine {
  std::string level;
  std::string msg;
};

// The value of a key=value field, undoing the logger's quoting.
std::string fieldValue(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one, so a field at the very
  // start of a line is not found. The first match wins, and a missing key gives an empty string.
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  // Steps over the space, the key and the `=`: with a match at 4 and the key "msg", the value
  // starts at 4 + 3 + 2 = 9.
  std::size_t i = at + key.size() + 2;
  // A bare value ends at the next space. When it is the last field, `find` returns npos and the
  // huge count is cut to the end of the line by `substr`.
  if (i >= line.size() || line[i] != '"') return line.substr(i, line.find(' ', i) - i);
  std::string out;
  // Reads up to the closing quote, or to the end of the line if there is none.
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char c = line[++i];
      // Only `n` and `t` stand for another character; any other escaped one, such as a quote or a
      // backslash, stands for itself.
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Takes one entry per line of text. A line without the two fields still gives an entry, with empty
// strings, so nothing is dropped silently.
std::vector<LogLine> parseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back({fieldValue(line, "level"), fieldValue(line, "msg")});
  }
  return lines;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  // `lstat` reports on a link itself and not on its target. The mask keeps the permission, set-id
  // and sticky bits, and a path that cannot be read gives 0, which equals none of the modes
  // expected here.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// False for a missing path: the first test guards `is_empty`, which would throw there.
bool isEmptyDir(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// A work directory and a root filesystem two levels down in one TempDir, so that a path that
// climbs out with "../.." would land in the TempDir, where the tests can see it.
class OSTreeStages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes checked below, such as 0755 and 0644, depend on the umask. It belongs to the whole
    // process, so the old one is kept for TearDown.
    oldUmask_ = ::umask(022);
    recipe_.Name = "ostree-test";
    recipe_.BaseImage = "debian:bookworm";
    resetRootfs();
    test::carry_out_file_commands(host_, tmp_.path());
  }
  void TearDown() override { ::umask(oldUmask_); }

  // Gives the next case an empty image. A failed assertion in here ends only this helper and not
  // the test that called it.
  void resetRootfs() {
    ASSERT_TRUE(remove_tree(rootfs_));
    ASSERT_TRUE(make_dirs(rootfs_));
  }

  // Runs one stage through the dispatcher and keeps the log lines.
  Status runStage(const std::string& type, Map options, bool withRootfs = true) {
    // Replaces the whole list, so the stage is always number 0 and its directory and log line read
    // "00-" and "1/1".
    recipe_.Stages = {Stage{type, std::move(options), {}, {}, {}}};
    return capture(withRootfs, [](Builder& b) { return b.executeStage(b.recipe().Stages[0], 0); });
  }

  Status runStages(std::vector<Stage> stages) {
    recipe_.Stages = std::move(stages);
    return capture(true, [](Builder& b) { return b.executeStages(); });
  }

  // Every run goes through here with a new Builder but the same host, work directory and root
  // filesystem, so commands and files build up from run to run while the log is replaced.
  Status capture(bool withRootfs, const std::function<Status(Builder&)>& step) {
    // The builder's logger picks its line form when it is made, so it is made while standard
    // error is captured (and thus not a terminal).
    testing::internal::CaptureStderr();
    Builder builder(recipe_, work_.string(), 4, host_);
    // Without this call the root directory still exists on disk, but the stages have no artifact
    // to find.
    if (withRootfs) builder.setRootfs(rootfs_.string());
    Status s = step(builder);
    // Ends the capture begun above, which must happen once per run because Google Test allows only
    // one capture of standard error at a time.
    log_ = parseLog(testing::internal::GetCapturedStderr());
    return s;
  }

  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : log_) {
      if (line.level == level) out.push_back(line.msg);
    }
    return out;
  }
  // Compares whole messages at any level, so a text that is only part of a message does not count.
  bool logged(const std::string& msg) const {
    for (const auto& line : log_) {
      if (line.msg == msg) return true;
    }
    return false;
  }

  // The index counts from 0 and is padded to two digits: the boot stage run alone works in
  // stages/00-org.osbuild.debian.ostree_boot.
  fs::path stageDir(const std::string& type, int index = 0) const {
    return work_ / "stages" / fmt::format("{:02d}-{}", index, type);
  }
  fs::path repo(const std::string& relative = "vantrel-repo") const { return work_ / relative; }
  // Where an absolute host path lands when it is read inside `base`.
  static fs::path inside(const fs::path& base, const fs::path& absolute) {
    // Joining an absolute path would throw `base` away, so the root is taken off first: /r and
    // /a/b give /r/a/b.
    return base / absolute.relative_path();
  }

  // Must stay ahead of the two paths below, whose initialisers use it; members are set up in the
  // order they are declared.
  TempDir tmp_;
  fs::path work_ = tmp_ / "base/work";
  fs::path rootfs_ = tmp_ / "img/rootfs";
  Recipe recipe_;
  // Passed to each Builder, and inspected by the tests once the run is over.
  FakeHost host_;
  std::vector<LogLine> log_;
  mode_t oldUmask_ = 0;
};

std::vector<std::string> initArgv(const fs::path& repo, const std::string& mode,
                                  Elevation elevation = Elevation::Sudo) {
  return test::elevated({"ostree", "init", "--repo", repo.string(), "--mode", mode}, elevation);
}
std::vector<std::string> commitArgv(const fs::path& repo, const std::string& branch,
                                    const fs::path& tree, Elevation elevation = Elevation::Sudo) {
  return test::elevated({"ostree", "commit", "--repo", repo.string(), "--branch", branch,
                         "--tree=dir=" + tree.string()},
                        elevation);
}
// The look for entries that ostree cannot commit, and what is done with them.
std::vector<std::string> findSpecial(const fs::path& tree, std::vector<std::string> action,
                                     Elevation elevation = Elevation::Sudo) {
  // The parentheses group the four types. Without them the action would bind to the last `-type`
  // alone and only sockets would be counted or deleted. They need no escaping, as these are
  // arguments and not shell text.
  std::vector<std::string> argv = {"find", tree.string(), "(", "-type", "b", "-o", "-type", "c",
                                   "-o", "-type", "p", "-o", "-type", "s", ")"};
  argv.insert(argv.end(), action.begin(), action.end());
  return test::elevated(std::move(argv), elevation);
}
std::vector<std::string> countArgv(const fs::path& rootfs) {
  // Prints one character for each match, so the count is the length of the output and odd file
  // names cannot disturb it.
  return findSpecial(rootfs, {"-printf", "x"});
}

// ---- ostree stage ----

TEST_F(OSTreeStages, OSTreeStageInitialisesRepoAndCommitsRootfs) {
  ASSERT_TRUE(runStage(kOSTree, {}));

  // Checks the full sequence: init, then the count, then a commit straight from the root
  // filesystem, since the count found nothing to leave out.
  EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(repo(), "archive"), countArgv(rootfs_),
                                         commitArgv(repo(), "", rootfs_)));
  // Only the search has its output captured, because the builder needs the count from it. No
  // command is given any input.
  for (const Command& c : host_.commands()) {
    EXPECT_EQ(c.output, c.argv() == countArgv(rootfs_) ? OutputMode::CaptureStdout
                                                       : OutputMode::Discard);
    EXPECT_FALSE(c.input.has_value());
  }
  EXPECT_TRUE(fs::is_directory(repo()));
  EXPECT_EQ(modeOf(repo()), 0755);
  EXPECT_THAT(
      messages("info"),
      ElementsAre("Executing stage 1/1: org.osbuild.debian.ostree", "Executing OSTree stage",
                  "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive",
                  "OSTree repository initialized",
                  "OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, OSTreeStageOptions) {
  struct Case {
    const char* name;
    Map options;
    std::string repoRelative;  // below the work directory
    std::string branch;
    std::string mode;
    std::string configLine;
  };
  // The last three texts of a row are what reaches ostree and the log. Empty strings and values of
  // the wrong type both fall back to the defaults, yet the log line repeats a given path as
  // written, even "../../etc".
  const std::vector<Case> cases = {
      {"given values",
       {{"ostree_repo", "repos/main"},
        {"ostree_branch", "debian/bookworm"},
        {"ostree_ref", "r1"},
        {"ostree_mode", "bare-user"}},
       "repos/main",
       "debian/bookworm",
       "bare-user",
       "OSTree configuration: repo=repos/main, branch=debian/bookworm, ref=r1, mode=bare-user"},
      {"leading slash stays in the work directory",
       {{"ostree_repo", "/srv/repo"}},
       "srv/repo",
       "",
       "archive",
       "OSTree configuration: repo=/srv/repo, branch=, ref=, mode=archive"},
      {"empty texts take the defaults",
       {{"ostree_repo", ""}, {"ostree_mode", ""}, {"ostree_branch", ""}},
       "vantrel-repo",
       "",
       "archive",
       "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive"},
      {"other types count as absent",
       {{"ostree_repo", 5}, {"ostree_branch", true}, {"ostree_mode", List{"bare"}}},
       "vantrel-repo",
       "",
       "archive",
       "OSTree configuration: repo=vantrel-repo, branch=, ref=, mode=archive"},
      {"dot-dot cannot climb out of the work directory",
       {{"ostree_repo", "../../etc"}},
       "etc",
       "",
       "archive",
       "OSTree configuration: repo=../../etc, branch=, ref=, mode=archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear();
    ASSERT_TRUE(runStage(kOSTree, c.options));
    EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(repo(c.repoRelative), c.mode),
                                           countArgv(rootfs_),
                                           commitArgv(repo(c.repoRelative), c.branch, rootfs_)));
    EXPECT_TRUE(fs::is_directory(repo(c.repoRelative)));
    EXPECT_TRUE(logged(c.configLine));
  }
  // "../../etc" joined lexically would have been tmp/etc.
  EXPECT_FALSE(fs::exists(tmp_ / "etc"));
}

TEST_F(OSTreeStages, RepoOptionFollowsLinksOnlyInsideWorkDir) {
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(make_dirs(outside));
  ASSERT_TRUE(make_dirs(work_));
  fs::create_symlink(outside, work_ / "escape");

  ASSERT_TRUE(runStage(kOSTree, {{"ostree_repo", "escape/repo"}}));

  // The absolute target is looked up again below the work directory, which is why the whole path
  // of `outside` reappears inside it.
  const fs::path expected = inside(work_, outside) / "repo";
  EXPECT_THAT(host_.argvs(), ElementsAre(initArgv(expected, "archive"), countArgv(rootfs_),
                                         commitArgv(expected, "", rootfs_)));
  EXPECT_TRUE(fs::is_directory(expected));
  // Still empty, so neither the directory nor anything else was made through the link on the host
  // side.
  EXPECT_TRUE(isEmptyDir(outside));
}

TEST_F(OSTreeStages, OSTreeStageFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, const fs::path& work)> arrange;
    std::string message;
    std::string cause;
    std::size_t commands;
  };
  // With sudo missing, the error names sudo and not ostree, and the stage's prefix comes in front
  // of that.
  const std::string noSudo = "exec: \"sudo\": executable file not found in $PATH";
  // In each row the message is the stage's prefix followed by the cause. The command counts show
  // how far the stage got: 0 before init, 1 at init, 2 at the search and 3 at the commit.
  const std::vector<Case> cases = {
      {"init fails",
       [](FakeHost& h, const fs::path&) {
         h.fail({"sudo", "ostree", "init"});
       },
       "failed to initialize OSTree repo: exit status 1", "exit status 1", 1},
      {"ostree cannot start",
       [](FakeHost& h, const fs::path&) {
         h.setElevation(Elevation::Direct);
         h.uninstall("ostree");
       },
       "failed to initialize OSTree repo: exec: \"ostree\": executable file not found in $PATH",
       "exec: \"ostree\": executable file not found in $PATH", 1},
      {"sudo cannot start", [](FakeHost& h, const fs::path&) { h.uninstall("sudo"); },
       "failed to initialize OSTree repo: sudo could not run: " + noSudo,
       "sudo could not run: " + noSudo, 1},
      {"looking for special files fails",
       [this](FakeHost& h, const fs::path&) { h.fail(countArgv(rootfs_)); },
       "failed to create OSTree commit: find " + rootfs_.string() + ": exit status 1",
       "find " + rootfs_.string() + ": exit status 1", 2},
      {"commit fails",
       [](FakeHost& h, const fs::path&) {
         h.fail({"sudo", "ostree", "commit"}, 2);
       },
       "failed to create OSTree commit: exit status 2", "exit status 2", 3},
      {"repo path is a file",
       [](FakeHost&, const fs::path& work) { write(work / "vantrel-repo", "x"); },
       "failed to create OSTree repo directory: mkdir " + repo().string() + ": Not a directory",
       "mkdir " + repo().string() + ": Not a directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This host has not been through the SetUp call that carries out file commands, so what these
    // cases check rests on scripted replies and on what the builder does itself.
    host_ = FakeHost();
    ASSERT_TRUE(remove_tree(work_));
    c.arrange(host_, work_);

    const Status s = runStage(kOSTree, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->message(), c.cause);
    EXPECT_EQ(host_.commands().size(), c.commands);
    // No marker may be left after a failure, though the stage's directory has been made by then.
    EXPECT_TRUE(isEmptyDir(stageDir(kOSTree)));
  }
}

// ostree refuses device nodes, fifos and sockets: it commits a hard-linked view of the tree
// without them, and the tree keeps them for the disk image.
TEST_F(OSTreeStages, SpecialFilesAreLeftOutOfTheCommitOnly) {
  // The tree that is committed in place of the root filesystem when there is something to leave
  // out.
  const fs::path view = work_ / "temp_ostree-tree";
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host_ = FakeHost();
    host_.setElevation(elevation);
    // The reply has three characters, so the builder must report 3 entries.
    FakeHost::Reply three;
    three.output = "xxx";
    host_.on(findSpecial(rootfs_, {"-printf", "x"}, elevation), three);

    ASSERT_TRUE(runStage(kOSTree, {{"ostree_branch", "b"}}));
    // The view is cleared before it is built and again after the commit. Its hard links share file
    // data with the root filesystem, and deleting names in the view leaves the originals alone.
    // With direct elevation the same steps run without sudo.
    EXPECT_THAT(
        host_.argvs(),
        ElementsAre(initArgv(repo(), "archive", elevation),
                    findSpecial(rootfs_, {"-printf", "x"}, elevation),
                    test::elevated({"rm", "-rf", view.string()}, elevation),
                    test::elevated({"cp", "-al", rootfs_.string(), view.string()}, elevation),
                    findSpecial(view, {"-delete"}, elevation),
                    commitArgv(repo(), "b", view, elevation),
                    test::elevated({"rm", "-rf", view.string()}, elevation)));
    EXPECT_TRUE(logged("Leaving 3 device nodes, fifos and sockets out of the OSTree commit; they "
                       "stay in the root filesystem"));
  }

  // The view goes also when the commit fails, or when it cannot be made whole.
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"sudo", "ostree", "commit"}, {"sudo", "cp"}}) {
    // The second word, "ostree" or "cp", tells the two cases apart in a failure report.
    SCOPED_TRACE(failing.at(1));
    host_ = FakeHost();
    FakeHost::Reply one;
    one.output = "x";
    host_.on(countArgv(rootfs_), one);
    host_.fail(failing);
    ASSERT_FALSE(runStage(kOSTree, {}));
    // The clean-up has to be the last command on both paths, whether the view was finished or not.
    EXPECT_EQ(host_.argvs().back(), (std::vector<std::string>{"sudo", "rm", "-rf", view.string()}));
  }
  EXPECT_FALSE(logged("OSTree commit created successfully from rootfs"));
}

TEST_F(OSTreeStages, SecondOSTreeStageInitialisesTheSameRepoAgain) {
  // The first init succeeds, the second one fails.
  host_.fail({"sudo", "ostree", "init"});
  // The limited reply is used up by the first init, after which the lasting failure above answers.
  host_.on({"sudo", "ostree", "init"}, {}, 1);

  const Status s = runStages({Stage{kOSTree, {{"ostree_branch", "a"}}, {}, {}, {}},
                              Stage{kOSTree, {{"ostree_branch", "b"}}, {}, {}, {}}});

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "stage 2 (org.osbuild.debian.ostree) failed: failed to initialize OSTree repo: "
            "exit status 1");
  // Four commands in all: the second stage does not skip init because the repository is there, and
  // its failure keeps it from searching or committing.
  EXPECT_THAT(host_.argvs(),
              ElementsAre(initArgv(repo(), "archive"), countArgv(rootfs_),
                          commitArgv(repo(), "a", rootfs_), initArgv(repo(), "archive")));
  // The finished stage keeps its marker while the failed one has an empty directory. Directories
  // count from 0 and the error message from 1, so "stage 2" works in the one with index 1.
  EXPECT_EQ(slurp(stageDir(kOSTree, 0) / "ostree-completed"), "OSTree stage completed");
  EXPECT_TRUE(isEmptyDir(stageDir(kOSTree, 1)));
}

// ---- all three stages ----

TEST_F(OSTreeStages, MissingRootfsArtifact) {
  struct Case {
    const char* type;
    Map options;
    // Argument lists expected before the stage gives up; the boot and deploy stages must run
    // nothing, even with options that would write files.
    std::vector<std::vector<std::string>> commands;
  };
  // The ostree stage initialises its repository before it looks for the root filesystem.
  const std::vector<Case> cases = {
      {kOSTree, {}, {initArgv(repo(), "archive")}},
      {kBoot, {{"bootupd_enable", true}, {"bootupd_config", "x"}}, {}},
      {kDeploy,
       {{"immutable_dirs", List{"usr"}}, {"bootloader", "bootupd"}, {"bootloader_config", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    host_.clear();
    const Status s = runStage(c.type, c.options, /*withRootfs=*/false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "rootfs not found in artifacts");
    EXPECT_EQ(host_.argvs(), c.commands);
    EXPECT_TRUE(isEmptyDir(stageDir(c.type)));
    EXPECT_TRUE(isEmptyDir(rootfs_));
  }
  // The repository directory made by the first case stays, although that stage failed.
  EXPECT_TRUE(fs::is_directory(repo()));
}

TEST_F(OSTreeStages, MarkersHoldTheirTextOnly) {
  struct Case {
    const char* type;
    const char* file;
    const char* text;
    // Bytes on disk, so a line end added to the text would be noticed: 22 for the commit stage,
    // and 5 or 7 more for "boot " or "deploy ".
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {kOSTree, "ostree-completed", "OSTree stage completed", 22},
      {kBoot, "ostree-boot-completed", "OSTree boot stage completed", 27},
      {kDeploy, "ostree-deploy-completed", "OSTree deploy stage completed", 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path marker = stageDir(c.type) / c.file;
    // Starting from a longer text shows that the file is cut and not merely written over from the
    // start.
    write(marker, "an older and much longer marker text than any of the three");
    ASSERT_TRUE(runStage(c.type, {}));
    EXPECT_EQ(slurp(marker), c.text);
    EXPECT_EQ(fs::file_size(marker), c.size);

    // Removed so that the next run creates the file anew and the mode seen is the one the stage
    // gives it.
    ASSERT_TRUE(remove_tree(marker));
    ASSERT_TRUE(runStage(c.type, {}));
    EXPECT_EQ(modeOf(marker), 0644);
  }
}

TEST_F(OSTreeStages, MarkerThatCannotBeWrittenFailsTheStage) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {kOSTree, "ostree-completed"},
      {kBoot, "ostree-boot-completed"},
      {kDeploy, "ostree-deploy-completed"},
  };
  for (const auto& [type, file] : cases) {
    SCOPED_TRACE(type);
    const fs::path marker = stageDir(type) / file;
    // Opening a directory for writing fails for root too, so the case does not depend on who runs
    // the tests.
    ASSERT_TRUE(make_dirs(marker));
    const Status s = runStage(type, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "failed to create placeholder: open " + marker.string() + ": Is a directory");
  }
}

// ---- boot stage ----

TEST_F(OSTreeStages, BootStageCreatesTheBootDirectoryInsideTheImage) {
  struct Case {
    const char* name;
    Map options;
    std::string created;  // below the root filesystem
    std::string configLine;
  };
  // A path with or without a leading slash is taken from the root of the image, and climbing stops
  // there, so "../../escape" ends as "escape". The kernel and initrd paths only reach the log.
  const std::vector<Case> cases = {
      {"default",
       {},
       "usr/lib/ostree-boot",
       "OSTree boot configuration: boot_dir=/usr/lib/ostree-boot, kernel=, initrd="},
      {"given values",
       {{"ostree_boot_dir", "boot/ostree"},
        {"kernel_path", "/boot/vmlinuz"},
        {"initrd_path", "/boot/initrd.img"}},
       "boot/ostree",
       "OSTree boot configuration: boot_dir=boot/ostree, kernel=/boot/vmlinuz, "
       "initrd=/boot/initrd.img"},
      {"empty text takes the default",
       {{"ostree_boot_dir", ""}},
       "usr/lib/ostree-boot",
       "OSTree boot configuration: boot_dir=/usr/lib/ostree-boot, kernel=, initrd="},
      {"dot-dot stays in the image",
       {{"ostree_boot_dir", "../../escape"}},
       "escape",
       "OSTree boot configuration: boot_dir=../../escape, kernel=, initrd="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory left by the last case would hide a stage that made nothing.
    resetRootfs();
    host_.clear();
    ASSERT_TRUE(runStage(kBoot, c.options));
    // The path is already resolved when mkdir gets it, so the command holds no ".." or link for
    // mkdir to follow out of the image. The expected list is also complete: one command, and no
    // bootupd work without its option.
    EXPECT_THAT(host_.argvs(), ElementsAre(std::vector<std::string>{
                                   "sudo", "mkdir", "-p", "-m", "755",
                                   (rootfs_ / c.created).string()}));
    EXPECT_TRUE(isEmptyDir(rootfs_ / c.created));
    EXPECT_EQ(modeOf(rootfs_ / c.created), 0755);
    EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
    EXPECT_THAT(messages("info"), ElementsAre("Executing stage 1/1: org.osbuild.debian.ostree_boot",
                                              "Executing OSTree boot stage", c.configLine));
  }
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(OSTreeStages, BootStageFollowsAbsoluteLinksInsideTheImage) {
  // Debian images link /lib into /usr; here usr/lib points at a host directory by absolute path.
  const fs::path hostLib = tmp_ / "hostlib";
  ASSERT_TRUE(make_dirs(hostLib));
  ASSERT_TRUE(make_dirs(rootfs_ / "usr"));
  fs::create_symlink(hostLib, rootfs_ / "usr/lib");

  ASSERT_TRUE(runStage(kBoot, {}));

  // The link target is read as a path within the image, so the boot directory lands under the root
  // filesystem at the full path of `hostLib`. That path did not exist before, and the stage makes
  // its missing parents.
  EXPECT_TRUE(fs::is_directory(inside(rootfs_, hostLib) / "ostree-boot"));
  EXPECT_TRUE(isEmptyDir(hostLib));
}

TEST_F(OSTreeStages, BootStageBootupd) {
  struct Case {
    const char* name;
    Map options;
    bool dir;
    bool file;
  };
  const std::string config = "[bootupd]\nupdate=auto";
  // Only a true boolean switches this on; the text "true" does not. Once on, the directory is made
  // even without a config, while the file also needs a text that is not empty.
  const std::vector<Case> cases = {
      {"enabled with config", {{"bootupd_enable", true}, {"bootupd_config", config}}, true, true},
      {"enabled without config", {{"bootupd_enable", true}}, true, false},
      {"enabled with empty config",
       {{"bootupd_enable", true}, {"bootupd_config", ""}},
       true,
       false},
      {"enable as the text true",
       {{"bootupd_enable", "true"}, {"bootupd_config", config}},
       false,
       false},
      {"config without enable", {{"bootupd_config", config}}, false, false},
      {"disabled", {{"bootupd_enable", false}, {"bootupd_config", config}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRootfs();
    ASSERT_TRUE(runStage(kBoot, c.options));
    EXPECT_EQ(fs::is_directory(rootfs_ / "etc/bootupd"), c.dir);
    // A mode can be checked only where the directory exists; for a missing path the helper gives
    // 0.
    if (c.dir) {
      EXPECT_EQ(modeOf(rootfs_ / "etc/bootupd"), 0755);
    }
    // The message must come with the file and not with the directory alone.
    EXPECT_EQ(logged("bootupd configuration written"), c.file);
    if (c.file) {
      EXPECT_EQ(slurp(rootfs_ / "etc/bootupd/bootupd.conf"), config);
      EXPECT_EQ(modeOf(rootfs_ / "etc/bootupd/bootupd.conf"), 0644);
    } else {
      EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd/bootupd.conf"));
    }
  }
}

// ---- deploy stage ----

TEST_F(OSTreeStages, DeployStageSetsModesOfListedDirectories) {
  for (const char* dir : {"usr/bin", "opt", "var", "both"}) ASSERT_TRUE(make_dirs(rootfs_ / dir));
  // Starts at 0700, so the 0755 seen later can only come from the mutable list.
  fs::permissions(rootfs_ / "var", fs::perms::owner_all);

  // The number 7 is passed over without a command or a warning, "/opt" is taken from the root of
  // the image, and the empty deployment mode becomes "ostree" in the log.
  ASSERT_TRUE(runStage(kDeploy, {{"ostree_repo", "/ostree/repo"},
                                 {"ostree_ref", "debian/stable"},
                                 {"deployment_mode", ""},
                                 {"bootloader", "grub"},
                                 {"immutable_dirs", List{"usr", "/opt", 7, "both"}},
                                 {"mutable_dirs", List{"var", "both"}}}));

  EXPECT_EQ(modeOf(rootfs_ / "usr"), 0555);
  EXPECT_EQ(modeOf(rootfs_ / "usr/bin"), 0755);  // not recursive
  EXPECT_EQ(modeOf(rootfs_ / "opt"), 0555);
  EXPECT_EQ(modeOf(rootfs_ / "var"), 0755);
  EXPECT_EQ(modeOf(rootfs_ / "both"), 0755);  // the mutable list comes last
  EXPECT_THAT(
      messages("info"),
      ElementsAre("Executing stage 1/1: org.osbuild.ostree_deploy", "Executing OSTree deploy stage",
                  "OSTree deployment: repo=/ostree/repo, ref=debian/stable, mode=ostree, "
                  "bootloader=grub",
                  "Configuring immutable directories", "Configuring mutable directories"));
  EXPECT_THAT(messages("warning"), IsEmpty());
  const auto chmod = [this](const char* mode, const char* dir) {
    return std::vector<std::string>{"sudo", "chmod", mode, (rootfs_ / dir).string()};
  };
  // The immutable list runs first and each list keeps its order, so "both" is set to 555 and then
  // to 755. Swapping the two passes would leave it read-only.
  EXPECT_THAT(host_.argvs(), ElementsAre(chmod("555", "usr"), chmod("555", "opt"),
                                         chmod("555", "both"), chmod("755", "var"),
                                         chmod("755", "both")));
  EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
}

TEST_F(OSTreeStages, DeployStageListShapes) {
  struct Case {
    const char* name;
    Value immutable;
    bool configuring;
  };
  // The message depends on the list having entries, not on their being usable: two numbers still
  // announce the step, though no directory changes and nothing is warned about.
  const std::vector<Case> cases = {
      {"a single text is no list", "usr", false},
      {"an empty list", List{}, false},
      {"a list of numbers", List{1, 2}, true},
      {"a list of other values", List{true, Map{{"usr", 1}}}, true},
  };
  ASSERT_TRUE(make_dirs(rootfs_ / "usr"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runStage(kDeploy, {{"immutable_dirs", c.immutable}}));
    EXPECT_EQ(logged("Configuring immutable directories"), c.configuring);
    EXPECT_FALSE(logged("Configuring mutable directories"));
    EXPECT_THAT(messages("warning"), IsEmpty());
    EXPECT_EQ(modeOf(rootfs_ / "usr"), 0755);
  }
}

TEST_F(OSTreeStages, DeployStageWarnsPerFailedEntryAndGoesOn) {
  // A link to itself can never be resolved, so this entry fails before any chmod is run for it.
  fs::create_symlink("loop", rootfs_ / "loop");
  ASSERT_TRUE(make_dirs(rootfs_ / "var"));

  ASSERT_TRUE(runStage(
      kDeploy, {{"immutable_dirs", List{"missing", "var"}}, {"mutable_dirs", List{"loop"}}}));

  // The two entries fail in different places: the missing one in chmod, whose error output is part
  // of the text, and the loop while its path is being resolved.
  EXPECT_THAT(messages("warning"),
              ElementsAre("Failed to make missing immutable: chmod " +
                              (rootfs_ / "missing").string() +
                              ": exit status 1: chmod: cannot access '" +
                              (rootfs_ / "missing").string() + "': No such file or directory",
                          "Failed to make loop mutable: failed to resolve path inside the root "
                          "filesystem: too many levels of symbolic links: loop"));
  // "var" comes after the missing entry, so its new mode shows that the list was carried on, and
  // the marker shows that the stage still counts as done.
  EXPECT_EQ(modeOf(rootfs_ / "var"), 0555);
  EXPECT_EQ(slurp(stageDir(kDeploy) / "ostree-deploy-completed"), "OSTree deploy stage completed");
}

TEST_F(OSTreeStages, DeployStageChangesModesOnlyInsideTheImage) {
  const fs::path outside = tmp_ / "outside";
  ASSERT_TRUE(make_dirs(outside));
  // Neither 0555 nor 0755, so either chmod reaching this directory would be seen.
  fs::permissions(outside, fs::perms::owner_all);
  ASSERT_TRUE(make_dirs(rootfs_ / "srv/data"));
  ASSERT_TRUE(make_dirs(rootfs_ / "etc"));
  fs::create_symlink(outside, rootfs_ / "etc/hostile");  // absolute, onto the host
  fs::create_symlink("/srv/data", rootfs_ / "data");     // absolute, meant inside the image

  // The root filesystem lies two levels below the temporary directory, so "../../outside" joined
  // as plain text would hit the host directory. Held inside the image it names rootfs/outside,
  // which does not exist.
  ASSERT_TRUE(runStage(kDeploy, {{"immutable_dirs", List{"../../outside", "etc/hostile", "data"}},
                                 {"mutable_dirs", List{"../../outside"}}}));

  EXPECT_EQ(modeOf(outside), 0700);
  EXPECT_EQ(modeOf(rootfs_ / "srv/data"), 0555);
  // One for "../../outside" in each list and one for "etc/hostile", whose target is missing inside
  // the image; "data" resolves to srv/data and succeeds.
  EXPECT_EQ(messages("warning").size(), 3u);
}

TEST_F(OSTreeStages, DeployStageBootupd) {
  struct Case {
    const char* name;
    Map options;
    bool written;
  };
  const std::string config = "{\"components\": [\"BIOS\"]}";
  // The bootloader name must match exactly, with no folding of case and no trimming of blanks, and
  // the config must be a text that is not empty.
  const std::vector<Case> cases = {
      {"bootupd with config", {{"bootloader", "bootupd"}, {"bootloader_config", config}}, true},
      {"other letter case", {{"bootloader", "Bootupd"}, {"bootloader_config", config}}, false},
      {"blanks around", {{"bootloader", " bootupd"}, {"bootloader_config", config}}, false},
      {"empty config", {{"bootloader", "bootupd"}, {"bootloader_config", ""}}, false},
      {"config not text", {{"bootloader", "bootupd"}, {"bootloader_config", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRootfs();
    ASSERT_TRUE(runStage(kDeploy, c.options));
    EXPECT_EQ(logged("bootupd configuration written"), c.written);
    if (c.written) {
      EXPECT_EQ(slurp(rootfs_ / "etc/bootupd/bootupd.conf"), config);
    } else {
      // Here even the directory stays away without a usable config, whereas the boot stage makes
      // it as soon as bootupd is enabled.
      EXPECT_FALSE(fs::exists(rootfs_ / "etc/bootupd"));
    }
  }
}

// ---- bootupd file, shared by boot and deploy ----

// The two stages, each with the options that make it write `config` as the bootupd file.
std::vector<std::pair<const char*, Map>> bootupdStages(const std::string& config) {
  // The option names differ between the stages but the file written is the same, so the tests
  // below run each case through both.
  return {{kBoot, {{"bootupd_enable", true}, {"bootupd_config", config}}},
          {kDeploy, {{"bootloader", "bootupd"}, {"bootloader_config", config}}}};
}

TEST_F(OSTreeStages, BootupdConfigReplacesAnExistingFile) {
  for (const auto& [type, options] : bootupdStages("new")) {
    SCOPED_TRACE(type);
    const fs::path conf = rootfs_ / "etc/bootupd/bootupd.conf";
    write(conf, "an older, longer configuration\n");
    // A mode other than the 0644 of a new file, to show that replacing the text keeps the mode the
    // file already has.
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(runStage(type, options));
    EXPECT_EQ(slurp(conf), "new");
    EXPECT_EQ(modeOf(conf), 0600);
  }
}

TEST_F(OSTreeStages, BootupdConfigStaysInsideTheImage) {
  const fs::path outside = tmp_ / "outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path& rootfs)> arrange;
    fs::path written;  // where the text must land
  };
  // Each row plants a link that leads to `outside` when the host follows it, and names the place
  // inside the image where the text has to go instead.
  const std::vector<Case> cases = {
      {"config directory is an absolute link",
       [&](const fs::path& r) {
         ASSERT_TRUE(make_dirs(r / "etc"));
         fs::create_symlink(outside, r / "etc/bootupd");
       },
       inside(rootfs_, outside) / "bootupd.conf"},
      {"config file is an absolute link",
       [&](const fs::path& r) {
         ASSERT_TRUE(make_dirs(r / "etc/bootupd"));
         // The stage makes the config directory but not the parent of a linked file's target, so
         // the case provides it.
         ASSERT_TRUE(make_dirs(inside(r, outside)));
         fs::create_symlink(outside / "secret", r / "etc/bootupd/bootupd.conf");
       },
       inside(rootfs_, outside) / "secret"},
      {"config file is a link that climbs",
       [&](const fs::path& r) {
         ASSERT_TRUE(make_dirs(r / "etc/bootupd"));
         // On the host, four steps up from etc/bootupd pass etc, rootfs and img and reach the
         // temporary directory, so the link would hit the real `secret`. Within the image the
         // climb stops at its root, which gives rootfs/outside/secret.
         fs::create_symlink("../../../../outside/secret", r / "etc/bootupd/bootupd.conf");
         ASSERT_TRUE(make_dirs(r / "outside"));
       },
       rootfs_ / "outside/secret"},
  };
  for (const auto& c : cases) {
    for (const auto& [type, options] : bootupdStages("text")) {
      SCOPED_TRACE(std::string(c.name) + " / " + type);
      resetRootfs();
      ASSERT_TRUE(remove_tree(outside));
      // Written anew for every run, so a change made by one stage cannot be mistaken for the work
      // of the next.
      write(outside / "secret", "keep");
      c.arrange(rootfs_);

      ASSERT_TRUE(runStage(type, options));

      EXPECT_EQ(slurp(c.written), "text");
      EXPECT_EQ(slurp(outside / "secret"), "keep");
      // Exactly one entry, `secret` itself: a bootupd.conf dropped beside it would be caught
      // although the kept text is intact.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(OSTreeStages, BootupdFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& rootfs)> arrange;
    std::string message;
  };
  // The first row fails in the mkdir command, whose own error text is passed on; the second gets
  // past the directory and fails when the file is put in place.
  const std::vector<Case> cases = {
      {"config directory is a file", [](const fs::path& r) { write(r / "etc/bootupd", "x"); },
       "failed to create bootupd config directory: mkdir " + (rootfs_ / "etc/bootupd").string() +
           ": exit status 1: mkdir: cannot create directory '" +
           (rootfs_ / "etc/bootupd").string() + "': File exists"},
      {"config file is a directory",
       [](const fs::path& r) { ASSERT_TRUE(make_dirs(r / "etc/bootupd/bootupd.conf")); },
       "failed to write bootupd config: cp " + (rootfs_ / "etc/bootupd/bootupd.conf").string() +
           ": Is a directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [type, options] : bootupdStages("text")) {
      SCOPED_TRACE(std::string(c.name) + " / " + type);
      resetRootfs();
      // Has to follow the reset, which would otherwise remove the obstacle again.
      c.arrange(rootfs_);
      const Status s = runStage(type, options);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
      EXPECT_FALSE(logged("bootupd configuration written"));
      // A failure here ends the stage before its marker is written, unlike a failed entry in the
      // deploy stage's directory lists.
      EXPECT_TRUE(isEmptyDir(stageDir(type)));
    }
  }
}

TEST_F(OSTreeStages, BootDirectoryThatCannotBeCreatedFailsTheStage) {
  write(rootfs_ / "usr", "not a directory");
  const Status s = runStage(kBoot, {});
  ASSERT_FALSE(s);
  // The message names the whole path that was asked for first, and then the component that mkdir
  // stumbled over, which is the plain file at usr.
  EXPECT_EQ(s.error().message(), "failed to create OSTree boot directory: mkdir " +
                                     (rootfs_ / "usr/lib/ostree-boot").string() +
                                     ": exit status 1: mkdir: cannot create directory '" +
                                     (rootfs_ / "usr").string() + "': Not a directory");
  EXPECT_TRUE(isEmptyDir(stageDir(kBoot)));
}

}  // namespace
}  // namespace vantrel
