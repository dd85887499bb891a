/*
 * Drives RootFiles against a fake host inside a scratch directory and checks both sides of each
 * call: the argument lists the host recorded and the files that result. Tests that look at the
 * resulting files first call CarryOutFileCommands on the host they use, limited to `img`. The
 * remaining ones check recorded commands, error messages or the absence of any command. Content to
 * be written is staged in the work directory and then copied into the tree, so several tests also
 * check that no temporary file stays behind.
 */
#include "base/root_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/fake_host.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::ElementsAre;

// The tree and our work directory lie below `img`; `hostSide` stands for the host's own files,
// which nothing may touch.
class RootFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc");
    fs::create_directories(work_);
    test::Write(hostSide_ / "f", "host file\n");
    fs::permissions(hostSide_ / "f", fs::perms(0600));
  }

  // Joins the names without resolving links, so at("etc/link") is the link itself and not the
  // place it points to.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }
  // Where an absolute host path lands inside the tree.
  fs::path inside(const fs::path& absolute) const { return root_ / absolute.relative_path(); }
  // The entry count catches what the content and mode checks cannot: a new file or directory
  // created beside `f` by a path that got out.
  void expectHostUntouched() {
    EXPECT_EQ(test::Slurp(hostSide_ / "f"), "host file\n");
    EXPECT_EQ(test::ModeOf(hostSide_ / "f"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(hostSide_), fs::directory_iterator()), 1);
  }

  // Declaration order matters: each path is built from one above it, and files_ needs host_, root_
  // and work_ to exist before it.
  test::TempDir tmp_;
  fs::path img_ = tmp_ / "img";
  fs::path root_ = img_ / "rootfs";
  fs::path work_ = img_ / "work";
  fs::path hostSide_ = tmp_ / "host";
  FakeHost host_;
  RootFiles files_{host_, root_, work_};
};

TEST_F(RootFilesTest, EachOperationRunsItsProgramWithRootRights) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    FakeHost fresh;
    fresh.setElevation(elevation);
    test::CarryOutFileCommands(fresh, img_);
    RootFiles rf(fresh, root_, work_);
    // Both passes share one tree. The first leaves the directory and the link behind, and `ln -s`
    // would fail on the existing link in the second. In the first pass there is nothing to delete,
    // which is no error.
    fs::remove_all(root_ / "etc/bootupd");
    fs::remove(root_ / "etc/localtime");

    ASSERT_TRUE(rf.makeDirs("etc/bootupd"));
    ASSERT_TRUE(rf.write("/etc/bootupd/bootupd.conf", "[x]\n", 0640));
    ASSERT_TRUE(rf.changeMode("etc/bootupd", 0555));
    ASSERT_TRUE(rf.symlink("/usr/share/zoneinfo/UTC", "etc/localtime"));
    ASSERT_TRUE(rf.remove("etc/bootupd/bootupd.conf"));
    // One command per operation, in call order; staging the content is not a command of its own.
    // Modes appear as octal digits without the leading zero, so 0555 becomes "555". The mode 0640
    // appears nowhere in the `cp` arguments.
    EXPECT_THAT(
        fresh.argvs(),
        ElementsAre(
            test::Elevated({"mkdir", "-p", "-m", "755", at("etc/bootupd")}, elevation),
            test::Elevated(
                {"cp", (work_ / "temp_bootupd.conf").string(), at("etc/bootupd/bootupd.conf")},
                elevation),
            test::Elevated({"chmod", "555", at("etc/bootupd")}, elevation),
            test::Elevated({"ln", "-s", "/usr/share/zoneinfo/UTC", at("etc/localtime")}, elevation),
            test::Elevated({"rm", "-f", at("etc/bootupd/bootupd.conf")}, elevation)));
    for (const Command& c : fresh.commands()) {
      EXPECT_EQ(c.Output, OutputMode::Discard);
      // The content travels through the temporary file, not through the standard input of `cp`.
      EXPECT_FALSE(c.Input);
    }
    // What the programs did.
    EXPECT_EQ(test::ModeOf(root_ / "etc/bootupd"), 0555u);
    EXPECT_FALSE(fs::exists(root_ / "etc/bootupd/bootupd.conf"));
    EXPECT_EQ(fs::read_symlink(root_ / "etc/localtime"), "/usr/share/zoneinfo/UTC");
    EXPECT_FALSE(fs::exists(work_ / "temp_bootupd.conf"));
    // Gives the owner write access again, which an ordinary user needs to delete entries in a
    // directory, should anything be left in it for the next remove_all.
    fs::permissions(root_ / "etc/bootupd", fs::perms(0755));
  }
}

TEST_F(RootFilesTest, WriteReplacesContentAndSetsTheModeOnlyOfANewFile) {
  test::CarryOutFileCommands(host_, img_);
  // A temporary file left from before, with another mode, is not reused as it is.
  test::Write(work_ / "temp_new", "old");
  // Opening an existing file ignores the requested mode, so a leftover that was merely overwritten
  // would pass 0600 on to etc/new instead of 0644.
  fs::permissions(work_ / "temp_new", fs::perms(0600));
  ASSERT_TRUE(files_.write("etc/new", "fresh", 0644));
  EXPECT_EQ(test::Slurp(root_ / "etc/new"), "fresh");
  EXPECT_EQ(test::ModeOf(root_ / "etc/new"), 0644u);

  // The old text is longer than "new", so a write that did not truncate would leave its tail
  // visible.
  test::Write(root_ / "etc/kept", "an older, longer text");
  fs::permissions(root_ / "etc/kept", fs::perms(0600));
  ASSERT_TRUE(files_.write("etc/kept", "new", 0644));
  EXPECT_EQ(test::Slurp(root_ / "etc/kept"), "new");
  EXPECT_EQ(test::ModeOf(root_ / "etc/kept"), 0600u);
  EXPECT_FALSE(fs::exists(work_ / "temp_kept"));
}

// Every way a path can try to leave the tree, through every operation: the place each program
// is given lies inside the tree, and the host side stays as it was.
TEST_F(RootFilesTest, NastyPathsNeverReachOutsideTheTree) {
  fs::create_symlink(hostSide_, root_ / "etc/abs");
  // More ".." than the tree has levels: at the tree's root each further one stays there, and the
  // rest of the path is then followed from that root.
  fs::create_symlink("../../../../../../../../.." + hostSide_.string(), root_ / "etc/climb");
  // Goes up past the root, comes back to etc/abs and so passes through a second link before it
  // lands.
  fs::create_symlink("/etc/../../../../etc/abs", root_ / "etc/twisted");
  // `cp` and `ln` create no parent directories, so the landing place must exist within the tree.
  fs::create_directories(inside(hostSide_));
  struct Case {
    std::string Prefix;  // as the tree names it
    fs::path Lands;      // where it must end up
  };
  const std::vector<Case> cases = {
      {"../../../.." + hostSide_.string(), inside(hostSide_)},
      {"/etc/abs", inside(hostSide_)},
      {"etc/climb", inside(hostSide_)},
      {"etc/twisted", inside(hostSide_)},
      {"etc/abs/../../../../../..", root_},
  };
  using Op = std::function<Status(RootFiles&, const std::string&)>;
  // The order counts: changeMode needs the "w" that write made, and remove takes away the "l" that
  // symlink made.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"w", [](RootFiles& f, const std::string& p) { return f.write(p, "x", 0644); }},
      {"w", [](RootFiles& f, const std::string& p) { return f.changeMode(p, 0600); }},
      {"d", [](RootFiles& f, const std::string& p) { return f.makeDirs(p); }},
      {"l", [](RootFiles& f, const std::string& p) { return f.symlink(p, p); }},
      {"l", [](RootFiles& f, const std::string& p) { return f.remove(p); }},
  };
  test::CarryOutFileCommands(host_, img_);
  for (const auto& c : cases) {
    for (const auto& [leaf, op] : ops) {
      SCOPED_TRACE(c.Prefix + "/" + leaf);
      host_.clear();
      ASSERT_TRUE(op(files_, c.Prefix + "/" + leaf));
      ASSERT_EQ(host_.commands().size(), 1u);
      // The place is the last argument of each of these programs, so one check serves all five
      // operations.
      EXPECT_EQ(host_.argvs().front().back(), (c.Lands / leaf).string());
    }
    // Four of the cases land in the same directory, so what one leaves there would be found by the
    // next.
    fs::remove_all(c.Lands / "d");
    fs::remove(c.Lands / "w");
  }
  expectHostUntouched();
}

TEST_F(RootFilesTest, LastLinkIsFollowedByWritesAndKeptByRemoveAndSymlink) {
  fs::create_symlink(hostSide_ / "f", root_ / "etc/link");
  fs::create_directories(inside(hostSide_));
  test::CarryOutFileCommands(host_, img_);

  ASSERT_TRUE(files_.write("etc/link", "inside\n", 0644));
  EXPECT_EQ(test::Slurp(inside(hostSide_ / "f")), "inside\n");
  ASSERT_TRUE(files_.remove("etc/link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "etc/link"));
  // The link was just removed, so it is put back to give symlink an occupied place.
  fs::create_symlink(hostSide_ / "f", root_ / "etc/link");
  host_.fail({"sudo", "ln"});  // ln onto an existing link would fail; only the place counts
  EXPECT_FALSE(files_.symlink("/x", "etc/link"));
  // Had the last link been followed, the place would be the path of `f` below the tree instead of
  // etc/link.
  EXPECT_EQ(host_.argvs().back(), (Argv{"sudo", "ln", "-s", "/x", at("etc/link")}));
  expectHostUntouched();
}

// The "--" ends option parsing, so `ln` takes "-rf" as a name. A target such as "/x" gets no "--",
// as the other tests show.
TEST_F(RootFilesTest, LinkTargetThatLooksLikeAnOptionStaysTheTarget) {
  test::CarryOutFileCommands(host_, img_);
  ASSERT_TRUE(files_.symlink("-rf", "etc/odd"));
  EXPECT_EQ(host_.argvs().back(), (Argv{"sudo", "ln", "-s", "--", "-rf", at("etc/odd")}));
  EXPECT_EQ(fs::read_symlink(root_ / "etc/odd"), "-rf");
}

TEST_F(RootFilesTest, FailuresNameTheProgramThePlaceAndTheCause) {
  struct Case {
    const char* Name;
    std::function<void(FakeHost&)> Arrange;
    std::function<Status(RootFiles&)> Op;
    std::string Message;
    // Tells where the failure arose: 1 means the host was asked to run the program, 0 that the
    // write gave up before that.
    std::size_t Commands;
  };
  // With sudo missing, the message still starts with `ln` and the place, and this text follows as
  // the cause.
  const std::string notFound = "exec: \"sudo\": executable file not found in $PATH";
  const std::vector<Case> cases = {
      {"cp fails",
       [](FakeHost& h) {
         h.fail({"sudo", "cp"});
       },
       [](RootFiles& f) { return f.write("etc/timezone", "UTC\n", 0644); },
       "cp " + at("etc/timezone") + ": exit status 1", 1},
      {"mkdir fails",
       [](FakeHost& h) {
         h.fail({"sudo", "mkdir"}, 2);
       },
       [](RootFiles& f) { return f.makeDirs("/usr/lib/ostree-boot"); },
       "mkdir " + at("usr/lib/ostree-boot") + ": exit status 2", 1},
      {"chmod fails",
       [](FakeHost& h) {
         h.fail({"sudo", "chmod"});
       },
       [](RootFiles& f) { return f.changeMode("missing", 0555); },
       "chmod " + at("missing") + ": exit status 1", 1},
      {"rm fails",
       [](FakeHost& h) {
         h.fail({"sudo", "rm"});
       },
       [](RootFiles& f) { return f.remove("etc/localtime"); },
       "rm " + at("etc/localtime") + ": exit status 1", 1},
      {"sudo cannot run", [](FakeHost& h) { h.uninstall("sudo"); },
       [](RootFiles& f) { return f.symlink("/x", "etc/localtime"); },
       "ln " + at("etc/localtime") + ": sudo could not run: " + notFound, 1},
      {"cp onto a directory",
       [this](FakeHost&) { fs::create_directories(root_ / "etc/bootupd/bootupd.conf"); },
       [](RootFiles& f) { return f.write("etc/bootupd/bootupd.conf", "x", 0644); },
       "cp " + at("etc/bootupd/bootupd.conf") + ": Is a directory", 0},
      {"no work directory", [this](FakeHost&) { fs::remove_all(work_); },
       [](RootFiles& f) { return f.write("etc/timezone", "UTC\n", 0644); },
       "failed to create temp file: open " + (work_ / "temp_timezone").string() +
           ": No such file or directory",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeHost fresh;
    c.Arrange(fresh);
    RootFiles rf(fresh, root_, work_);
    const Status s = c.Op(rf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Message);
    EXPECT_EQ(fresh.commands().size(), c.Commands);
    // After a failed `cp` the staged file must be gone as well, not only after success.
    EXPECT_FALSE(fs::exists(work_ / "temp_timezone"));
    // A row may have removed the work directory; the ones after it need it again.
    fs::create_directories(work_);
  }
}

// The loop is tried both as the last name and as a parent. symlink and remove get etc/a/x because
// they do not follow a last link, so etc/a alone would not make them enter the loop.
TEST_F(RootFilesTest, LinkLoopFailsBeforeAnyCommand) {
  fs::create_symlink("b", root_ / "etc/a");
  fs::create_symlink("a", root_ / "etc/b");
  for (const Status& s : {files_.write("etc/a", "", 0644), files_.makeDirs("etc/a/x"),
                          files_.changeMode("etc/a", 0644), files_.symlink("/x", "etc/a/x"),
                          files_.remove("etc/a/x")}) {
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(),
                testing::StartsWith("failed to resolve path inside the root filesystem: too many "
                                    "levels of symbolic links: etc/a"));
  }
  EXPECT_TRUE(host_.commands().empty());
  // The path is resolved before the content is staged, so even write leaves nothing in the work
  // directory.
  EXPECT_FALSE(fs::exists(work_ / "temp_a"));
}

}  // namespace
}  // namespace vantrel
