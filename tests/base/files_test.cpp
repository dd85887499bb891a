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
  void SetUp() override {
    root = tmp / "root";
    host = tmp / "host";
    fs::create_directories(root / "etc");
    fs::create_directories(root / "usr/share/zoneinfo/Europe");
    fs::create_directories(root / "usr/lib");
    fs::create_directories(host);
    test::write(root / "usr/share/zoneinfo/Europe/Berlin", "zone");
    test::write(host / "secret", "host");
    fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", root / "etc/localtime");
    fs::create_symlink(host / "secret", root / "etc/timezone");     // absolute, names a host path
    fs::create_symlink("../../../../../..", root / "etc/up");        // climbs far above the root
    fs::create_symlink("usr/lib", root / "lib");                     // relative directory link
    fs::create_symlink("/lib", root / "etc/abs-lib");                // absolute link to a link
    fs::create_symlink("loop-b", root / "etc/loop-a");
    fs::create_symlink("loop-a", root / "etc/loop-b");
    fs::create_symlink("/nowhere/file", root / "etc/dangling");
  }

  test::TempDir tmp;
  fs::path root;
  fs::path host;
};

TEST_F(ConfinedPathTest, ResolvesInsideTheRoot) {
  struct Case {
    std::string relative;
    LastLink last;
    std::string expected;  // relative to root
  };
  const std::vector<Case> cases = {
      {"etc/fstab", LastLink::Follow, "etc/fstab"},
      {"/etc/fstab", LastLink::Follow, "etc/fstab"},
      {"etc//./fstab", LastLink::Follow, "etc/fstab"},
      {"../../etc/passwd", LastLink::Follow, "etc/passwd"},
      {"etc/../../../x", LastLink::Follow, "x"},
      {"etc/localtime", LastLink::Follow, "usr/share/zoneinfo/Europe/Berlin"},
      {"etc/localtime", LastLink::Keep, "etc/localtime"},
      {"etc/timezone", LastLink::Follow, (host / "secret").relative_path().string()},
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
    auto got = confined_path(root, c.relative, c.last);
    ASSERT_TRUE(got.has_value()) << c.relative << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected.empty() ? root : root / c.expected) << c.relative;
  }
}

TEST_F(ConfinedPathTest, AbsoluteLinkToHostPathStaysBelowRoot) {
  auto got = confined_path(root, "etc/timezone");
  ASSERT_TRUE(got.has_value());
  // The link names a host file; inside the root that is a different (missing) file.
  EXPECT_NE(*got, host / "secret");
  EXPECT_EQ(got->string().rfind(root.string() + "/", 0), 0u) << *got;
}

TEST_F(ConfinedPathTest, LinkLoopIsAnError) {
  auto got = confined_path(root, "etc/loop-a/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("too many levels of symbolic links"), std::string::npos);
}

TEST(Files, MakeDirsCreatesParentsAndAcceptsExisting) {
  test::TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(make_dirs(tmp / "a/b/c"));
}

TEST(Files, MakeDirsOverRegularFileFails) {
  test::TempDir tmp;
  test::write(tmp / "file", "x");
  auto s = make_dirs(tmp / "file");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + (tmp / "file").string() + ": Not a directory");
  EXPECT_FALSE(make_dirs(tmp / "file/sub"));
}

TEST(Files, WriteFileTruncatesAndKeepsExistingMode) {
  test::TempDir tmp;
  const auto p = tmp / "f";
  ASSERT_TRUE(write_file(p, "long content", 0600));
  ASSERT_TRUE(write_file(p, "short", 0644));
  EXPECT_EQ(test::slurp(p), "short");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto r = read_file(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (tmp / "missing").string() + ": No such file or directory");
}

TEST(Files, RemoveTreeDoesNotFollowLinks) {
  test::TempDir tmp;
  fs::create_directories(tmp / "keep");
  test::write(tmp / "keep/precious", "x");
  fs::create_directories(tmp / "tree/sub");
  test::write(tmp / "tree/sub/file", "y");
  fs::create_directory_symlink(tmp / "keep", tmp / "tree/link");
  ASSERT_TRUE(remove_tree(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_EQ(test::slurp(tmp / "keep/precious"), "x");
  EXPECT_TRUE(remove_tree(tmp / "tree"));  // already gone: no failure
}

}  // namespace
}  // namespace vantrel
