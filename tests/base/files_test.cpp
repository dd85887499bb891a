/*
 * Runs the file helpers against real temporary directories. The larger part resolves paths below a
 * root directory: the fixture builds a tree of links, and its tests compare each result with a
 * path below that root. The other tests make their own directory and cover creating directories,
 * writing, reading and removing, with the exact text of some errors.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

// A root filesystem with the kinds of links that base images carry, and a "host" directory
// beside it that no resolution may ever land in.
class ConfinedPathTest : public ::testing::Test {
 protected:
  // Link targets are stored as given and are not checked for existence, so loop-a can name loop-b
  // before that exists, and the dangling link can be made at all.
  void SetUp() override {
    root_ = tmp_ / "root";
    host_ = tmp_ / "host";
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "usr/share/zoneinfo/Europe");
    fs::create_directories(root_ / "usr/lib");
    fs::create_directories(host_);
    test::Write(root_ / "usr/share/zoneinfo/Europe/Berlin", "zone");
    test::Write(host_ / "secret", "host");
    fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", root_ / "etc/localtime");
    fs::create_symlink(host_ / "secret", root_ / "etc/timezone");  // absolute, names a host path
    fs::create_symlink("../../../../../..", root_ / "etc/up");     // climbs far above the root
    fs::create_symlink("usr/lib", root_ / "lib");                  // relative directory link
    fs::create_symlink("/lib", root_ / "etc/abs-lib");             // absolute link to a link
    fs::create_symlink("loop-b", root_ / "etc/loop-a");
    fs::create_symlink("loop-a", root_ / "etc/loop-b");
    fs::create_symlink("/nowhere/file", root_ / "etc/dangling");
  }

  test::TempDir tmp_;
  fs::path root_;
  fs::path host_;
};

TEST_F(ConfinedPathTest, ResolvesInsideTheRoot) {
  struct Case {
    std::string Relative;
    LastLink Last;
    std::string Expected;  // relative to root
  };
  // Steps above the root stay at the root: "etc/../../../x" enters etc, returns to the root, stays
  // there twice and ends at x. An absolute target starts again from the root, so "etc/abs-lib/y"
  // becomes lib/y, and the link lib turns that into usr/lib/y. Missing components are no error, as
  // etc/fstab shows.
  const std::vector<Case> cases = {
      {"etc/fstab", LastLink::Follow, "etc/fstab"},
      {"/etc/fstab", LastLink::Follow, "etc/fstab"},
      {"etc//./fstab", LastLink::Follow, "etc/fstab"},
      {"../../etc/passwd", LastLink::Follow, "etc/passwd"},
      {"etc/../../../x", LastLink::Follow, "x"},
      {"etc/localtime", LastLink::Follow, "usr/share/zoneinfo/Europe/Berlin"},
      {"etc/localtime", LastLink::Keep, "etc/localtime"},
      {"etc/timezone", LastLink::Follow, (host_ / "secret").relative_path().string()},
      {"etc/up/etc/passwd", LastLink::Follow, "etc/passwd"},
      {"lib/x.so", LastLink::Follow, "usr/lib/x.so"},
      {"etc/abs-lib/y", LastLink::Follow, "usr/lib/y"},
      {"etc/dangling", LastLink::Follow, "nowhere/file"},
      {"etc/dangling", LastLink::Keep, "etc/dangling"},
      {"missing/dir/../file", LastLink::Follow, "missing/file"},
      {"", LastLink::Follow, ""},
      {"..", LastLink::Follow, ""},
  };
  for (const auto& c : cases) {
    auto got = ConfinedPath(root_, c.Relative, c.Last);
    ASSERT_TRUE(got.has_value()) << c.Relative << ": " << got.error().message();
    // An empty expectation means the root itself. It is handled apart because root_ / "" would add
    // a trailing separator and compare unequal to root_.
    EXPECT_EQ(*got, c.Expected.empty() ? root_ : root_ / c.Expected) << c.Relative;
  }
}

TEST_F(ConfinedPathTest, AbsoluteLinkToHostPathStaysBelowRoot) {
  auto got = ConfinedPath(root_, "etc/timezone");
  ASSERT_TRUE(got.has_value());
  // The link names a host file; inside the root that is a different (missing) file.
  EXPECT_NE(*got, host_ / "secret");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // added slash keeps a sibling such as "root2" from passing.
  EXPECT_EQ(got->string().rfind(root_.string() + "/", 0), 0u) << *got;
}

TEST_F(ConfinedPathTest, LinkLoopIsAnError) {
  // The loop stands in a directory position, so resolution cannot go on to x without following it
  // and has to give up at some point.
  auto got = ConfinedPath(root_, "etc/loop-a/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("too many levels of symbolic links"), std::string::npos);
}

TEST(Files, MakeDirsCreatesParentsAndAcceptsExisting) {
  test::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c"));
}

TEST(Files, MakeDirsOverRegularFileFails) {
  test::TempDir tmp;
  test::Write(tmp / "file", "x");
  auto s = MakeDirs(tmp / "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
  EXPECT_FALSE(MakeDirs(tmp / "file/sub"));
}

TEST(Files, WriteFileTruncatesAndKeepsExistingMode) {
  test::TempDir tmp;
  const auto p = tmp / "f";
  ASSERT_TRUE(WriteFile(p, "long content", 0600));
  // The shorter text would show leftovers of the first write if the file were not truncated. The
  // mode counts only when the file is created, so 0644 has no effect here.
  ASSERT_TRUE(WriteFile(p, "short", 0644));
  EXPECT_EQ(test::Slurp(p), "short");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type, which st_mode carries beside the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto r = ReadFile(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + (tmp / "missing").string() + ": No such file or directory");
}

TEST(Files, RemoveTreeDoesNotFollowLinks) {
  test::TempDir tmp;
  fs::create_directories(tmp / "keep");
  test::Write(tmp / "keep/precious", "x");
  fs::create_directories(tmp / "tree/sub");
  test::Write(tmp / "tree/sub/file", "y");
  // This link leads out of the tree to a directory with content. Removal has to delete the link
  // itself; descending through it would delete precious.
  fs::create_directory_symlink(tmp / "keep", tmp / "tree/link");
  ASSERT_TRUE(RemoveTree(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_EQ(test::Slurp(tmp / "keep/precious"), "x");
  EXPECT_TRUE(RemoveTree(tmp / "tree"));  // already gone: no failure
}

}  // namespace
}  // namespace vantrel
