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
    fs::create_directories(root / "etc");
    fs::create_directories(work);
    test::write(hostSide / "f", "host file\n");
    fs::permissions(hostSide / "f", fs::perms(0600));
  }

  std::string at(const std::string& relative) const { return (root / relative).string(); }
  // Where an absolute host path lands inside the tree.
  fs::path inside(const fs::path& absolute) const { return root / absolute.relative_path(); }
  void expectHostUntouched() {
    EXPECT_EQ(test::slurp(hostSide / "f"), "host file\n");
    EXPECT_EQ(test::mode_of(hostSide / "f"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(hostSide), fs::directory_iterator()), 1);
  }

  test::TempDir tmp;
  fs::path img = tmp / "img";
  fs::path root = img / "rootfs";
  fs::path work = img / "work";
  fs::path hostSide = tmp / "host";
  FakeHost host;
  RootFiles files{host, root, work};
};

TEST_F(RootFilesTest, EachOperationRunsItsProgramWithRootRights) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    FakeHost fresh;
    fresh.setElevation(elevation);
    test::carry_out_file_commands(fresh, img);
    RootFiles rf(fresh, root, work);
    fs::remove_all(root / "etc/bootupd");
    fs::remove(root / "etc/localtime");

    ASSERT_TRUE(rf.MakeDirs("etc/bootupd"));
    ASSERT_TRUE(rf.Write("/etc/bootupd/bootupd.conf", "[x]\n", 0640));
    ASSERT_TRUE(rf.ChangeMode("etc/bootupd", 0555));
    ASSERT_TRUE(rf.Symlink("/usr/share/zoneinfo/UTC", "etc/localtime"));
    ASSERT_TRUE(rf.Remove("etc/bootupd/bootupd.conf"));
    EXPECT_THAT(
        fresh.argvs(),
        ElementsAre(
            test::elevated({"mkdir", "-p", "-m", "755", at("etc/bootupd")}, elevation),
            test::elevated(
                {"cp", (work / "temp_bootupd.conf").string(), at("etc/bootupd/bootupd.conf")},
                elevation),
            test::elevated({"chmod", "555", at("etc/bootupd")}, elevation),
            test::elevated({"ln", "-s", "/usr/share/zoneinfo/UTC", at("etc/localtime")}, elevation),
            test::elevated({"rm", "-f", at("etc/bootupd/bootupd.conf")}, elevation)));
    for (const Command& c : fresh.commands()) {
      EXPECT_EQ(c.output, OutputMode::Discard);
      EXPECT_FALSE(c.input);
    }
    // What the programs did.
    EXPECT_EQ(test::mode_of(root / "etc/bootupd"), 0555u);
    EXPECT_FALSE(fs::exists(root / "etc/bootupd/bootupd.conf"));
    EXPECT_EQ(fs::read_symlink(root / "etc/localtime"), "/usr/share/zoneinfo/UTC");
    EXPECT_FALSE(fs::exists(work / "temp_bootupd.conf"));
    fs::permissions(root / "etc/bootupd", fs::perms(0755));
  }
}

TEST_F(RootFilesTest, WriteReplacesContentAndSetsTheModeOnlyOfANewFile) {
  test::carry_out_file_commands(host, img);
  // A temporary file left from before, with another mode, is not reused as it is.
  test::write(work / "temp_new", "old");
  fs::permissions(work / "temp_new", fs::perms(0600));
  ASSERT_TRUE(files.Write("etc/new", "fresh", 0644));
  EXPECT_EQ(test::slurp(root / "etc/new"), "fresh");
  EXPECT_EQ(test::mode_of(root / "etc/new"), 0644u);

  test::write(root / "etc/kept", "an older, longer text");
  fs::permissions(root / "etc/kept", fs::perms(0600));
  ASSERT_TRUE(files.Write("etc/kept", "new", 0644));
  EXPECT_EQ(test::slurp(root / "etc/kept"), "new");
  EXPECT_EQ(test::mode_of(root / "etc/kept"), 0600u);
  EXPECT_FALSE(fs::exists(work / "temp_kept"));
}

// Every way a path can try to leave the tree, through every operation: the place each program
// is given lies inside the tree, and the host side stays as it was.
TEST_F(RootFilesTest, NastyPathsNeverReachOutsideTheTree) {
  fs::create_symlink(hostSide, root / "etc/abs");
  fs::create_symlink("../../../../../../../../.." + hostSide.string(), root / "etc/climb");
  fs::create_symlink("/etc/../../../../etc/abs", root / "etc/twisted");
  fs::create_directories(inside(hostSide));
  struct Case {
    std::string prefix;  // as the tree names it
    fs::path lands;      // where it must end up
  };
  const std::vector<Case> cases = {
      {"../../../.." + hostSide.string(), inside(hostSide)},
      {"/etc/abs", inside(hostSide)},
      {"etc/climb", inside(hostSide)},
      {"etc/twisted", inside(hostSide)},
      {"etc/abs/../../../../../..", root},
  };
  using Op = std::function<Status(RootFiles&, const std::string&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"w", [](RootFiles& f, const std::string& p) { return f.Write(p, "x", 0644); }},
      {"w", [](RootFiles& f, const std::string& p) { return f.ChangeMode(p, 0600); }},
      {"d", [](RootFiles& f, const std::string& p) { return f.MakeDirs(p); }},
      {"l", [](RootFiles& f, const std::string& p) { return f.Symlink(p, p); }},
      {"l", [](RootFiles& f, const std::string& p) { return f.Remove(p); }},
  };
  test::carry_out_file_commands(host, img);
  for (const auto& c : cases) {
    for (const auto& [leaf, op] : ops) {
      SCOPED_TRACE(c.prefix + "/" + leaf);
      host.clear();
      ASSERT_TRUE(op(files, c.prefix + "/" + leaf));
      ASSERT_EQ(host.commands().size(), 1u);
      EXPECT_EQ(host.argvs().front().back(), (c.lands / leaf).string());
    }
    fs::remove_all(c.lands / "d");
    fs::remove(c.lands / "w");
  }
  expectHostUntouched();
}

TEST_F(RootFilesTest, LastLinkIsFollowedByWritesAndKeptByRemoveAndSymlink) {
  fs::create_symlink(hostSide / "f", root / "etc/link");
  fs::create_directories(inside(hostSide));
  test::carry_out_file_commands(host, img);

  ASSERT_TRUE(files.Write("etc/link", "inside\n", 0644));
  EXPECT_EQ(test::slurp(inside(hostSide / "f")), "inside\n");
  ASSERT_TRUE(files.Remove("etc/link"));
  EXPECT_FALSE(fs::is_symlink(root / "etc/link"));
  fs::create_symlink(hostSide / "f", root / "etc/link");
  host.fail({"sudo", "ln"});  // ln onto an existing link would fail; only the place counts
  EXPECT_FALSE(files.Symlink("/x", "etc/link"));
  EXPECT_EQ(host.argvs().back(), (Argv{"sudo", "ln", "-s", "/x", at("etc/link")}));
  expectHostUntouched();
}

TEST_F(RootFilesTest, LinkTargetThatLooksLikeAnOptionStaysTheTarget) {
  test::carry_out_file_commands(host, img);
  ASSERT_TRUE(files.Symlink("-rf", "etc/odd"));
  EXPECT_EQ(host.argvs().back(), (Argv{"sudo", "ln", "-s", "--", "-rf", at("etc/odd")}));
  EXPECT_EQ(fs::read_symlink(root / "etc/odd"), "-rf");
}

TEST_F(RootFilesTest, FailuresNameTheProgramThePlaceAndTheCause) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    std::function<Status(RootFiles&)> op;
    std::string message;
    std::size_t commands;
  };
  const std::string notFound = "exec: \"sudo\": executable file not found in $PATH";
  const std::vector<Case> cases = {
      {"cp fails",
       [](FakeHost& h) {
         h.fail({"sudo", "cp"});
       },
       [](RootFiles& f) { return f.Write("etc/timezone", "UTC\n", 0644); },
       "cp " + at("etc/timezone") + ": exit status 1", 1},
      {"mkdir fails",
       [](FakeHost& h) {
         h.fail({"sudo", "mkdir"}, 2);
       },
       [](RootFiles& f) { return f.MakeDirs("/usr/lib/ostree-boot"); },
       "mkdir " + at("usr/lib/ostree-boot") + ": exit status 2", 1},
      {"chmod fails",
       [](FakeHost& h) {
         h.fail({"sudo", "chmod"});
       },
       [](RootFiles& f) { return f.ChangeMode("missing", 0555); },
       "chmod " + at("missing") + ": exit status 1", 1},
      {"rm fails",
       [](FakeHost& h) {
         h.fail({"sudo", "rm"});
       },
       [](RootFiles& f) { return f.Remove("etc/localtime"); },
       "rm " + at("etc/localtime") + ": exit status 1", 1},
      {"sudo cannot run", [](FakeHost& h) { h.uninstall("sudo"); },
       [](RootFiles& f) { return f.Symlink("/x", "etc/localtime"); },
       "ln " + at("etc/localtime") + ": sudo could not run: " + notFound, 1},
      {"cp onto a directory",
       [this](FakeHost&) { fs::create_directories(root / "etc/bootupd/bootupd.conf"); },
       [](RootFiles& f) { return f.Write("etc/bootupd/bootupd.conf", "x", 0644); },
       "cp " + at("etc/bootupd/bootupd.conf") + ": Is a directory", 0},
      {"no work directory", [this](FakeHost&) { fs::remove_all(work); },
       [](RootFiles& f) { return f.Write("etc/timezone", "UTC\n", 0644); },
       "failed to create temp file: open " + (work / "temp_timezone").string() +
           ": No such file or directory",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    c.arrange(fresh);
    RootFiles rf(fresh, root, work);
    const Status s = c.op(rf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(fresh.commands().size(), c.commands);
    EXPECT_FALSE(fs::exists(work / "temp_timezone"));
    fs::create_directories(work);
  }
}

TEST_F(RootFilesTest, LinkLoopFailsBeforeAnyCommand) {
  fs::create_symlink("b", root / "etc/a");
  fs::create_symlink("a", root / "etc/b");
  for (const Status& s :
       {files.Write("etc/a", "", 0644), files.MakeDirs("etc/a/x"), files.ChangeMode("etc/a", 0644),
        files.Symlink("/x", "etc/a/x"), files.Remove("etc/a/x")}) {
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(),
                testing::StartsWith("failed to resolve path inside the root filesystem: too many "
                                    "levels of symbolic links: etc/a"));
  }
  EXPECT_TRUE(host.commands().empty());
  EXPECT_FALSE(fs::exists(work / "temp_a"));
}

}  // namespace
}  // namespace vantrel
