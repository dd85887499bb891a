/*
 * Checks how CopyFile treats contents, permissions, holes, devices and errors, and which names
 * IsRecipeFile accepts. The copy tests work on real files in a temporary directory and look at the
 * result through Slurp for the bytes and statOf for mode, size and allocated blocks. Their fixture
 * fixes the process umask for the length of a test, because the mode of a new file depends on it.
 * The recipe test is a plain table of names and touches no files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.hpp"
#include "support/test_support.hpp"

namespace vantrel::cli {
namespace {
namespace fs = std::filesystem;
using test::Slurp;
using test::TempDir;

struct stat statOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// A file of `size` bytes that holds `data` at each of `offsets` and holes everywhere else.
void makeSparse(const fs::path& path, off_t size, const std::vector<off_t>& offsets,
                const std::string& data) {
  // Truncation clears earlier contents, so ranges that are not written below stay holes. The
  // function returns void because the ASSERT macros need that; a failure leaves this helper but
  // not the test that called it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Writing at an offset beyond the current end leaves the gap unallocated where the file system
  // supports holes.
  for (off_t at : offsets)
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  // Sets the final length after the writes, which adds a trailing hole if the last piece of data
  // ends before size.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The umask belongs to the whole process, so it is set to a known 022 before a test and put back
// afterwards. With it, a file created with 0666 ends up as 0644.
class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }
  TempDir tmp_;
  mode_t oldUmask_ = 0;
};

TEST_F(CopyFileTest, CopiesAndReplaces) {
  test::Write(tmp_ / "src", "image bytes");
  ASSERT_TRUE(CopyFile((tmp_ / "src").string(), (tmp_ / "new").string()));
  EXPECT_EQ(Slurp(tmp_ / "new"), "image bytes");
  EXPECT_EQ(statOf(tmp_ / "new").st_mode & 07777, 0644U);  // 0666 less the umask

  // The old file is far longer than the 11 new bytes, so a copy that failed to cut it would leave
  // a tail of x. Its 0600 mode must survive, since replacing the contents does not make a new
  // file.
  test::Write(tmp_ / "old", std::string(100000, 'x'));
  ::chmod((tmp_ / "old").c_str(), 0600);
  ASSERT_TRUE(CopyFile((tmp_ / "src").string(), (tmp_ / "old").string()));
  EXPECT_EQ(Slurp(tmp_ / "old"), "image bytes");
  EXPECT_EQ(statOf(tmp_ / "old").st_mode & 07777, 0600U);

  // With no bytes to write, the destination still has to be emptied of what the previous copy
  // left.
  test::Write(tmp_ / "empty", "");
  ASSERT_TRUE(CopyFile((tmp_ / "empty").string(), (tmp_ / "old").string()));
  EXPECT_EQ(Slurp(tmp_ / "old"), "");
}

TEST_F(CopyFileTest, KeepsHolesAndData) {
  const off_t size = 64LL << 20;
  const std::string data(5000, 'd');
  // The pieces lie at 0, at 10485760 and at 67103864, the last ending exactly at the end of the
  // file. 5000 bytes is no multiple of 4096, so data and hole borders do not all fall on block
  // borders.
  makeSparse(tmp_ / "src", size, {0, 10 << 20, size - 5000}, data);
  ASSERT_TRUE(CopyFile((tmp_ / "src").string(), (tmp_ / "dst").string()));
  // Holes read back as zeros, so equal bytes do not prove that they were kept. The block count
  // below does: st_blocks is in units of 512 bytes, and the total must stay under 4 MiB.
  EXPECT_EQ(Slurp(tmp_ / "dst"), Slurp(tmp_ / "src"));
  EXPECT_EQ(statOf(tmp_ / "dst").st_size, size);
  // Three small extents, not 64 MiB of zeros.
  EXPECT_LT(statOf(tmp_ / "dst").st_blocks * 512, 4 << 20);
}

TEST_F(CopyFileTest, StreamsIntoDevices) {
  test::Write(tmp_ / "src", "bytes");
  // A device has no length to set and keeps no holes, so the copy must also work for a destination
  // that is not a regular file.
  EXPECT_TRUE(CopyFile((tmp_ / "src").string(), "/dev/null"));
}

TEST_F(CopyFileTest, ErrorsAreTheSystemsOwn) {
  test::Write(tmp_ / "src", "x");
  const std::string missing = (tmp_ / "missing").string();
  auto s = CopyFile(missing, (tmp_ / "dst").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + missing + ": No such file or directory");
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(tmp_ / "dst"));

  const std::string nodir = (tmp_ / "no/such/dir/out.img").string();
  s = CopyFile((tmp_ / "src").string(), nodir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + nodir + ": No such file or directory");
  // Missing parent directories are an error; the copy does not create them.
  EXPECT_FALSE(fs::exists(tmp_ / "no"));

  s = CopyFile((tmp_ / "src").string(), tmp_.path().string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + tmp_.path().string() + ": Is a directory");
}

// Every spelling of the image itself is refused, and the image keeps its contents.
TEST_F(CopyFileTest, RefusesToCopyAFileOntoItself) {
  fs::create_directories(tmp_ / "output");
  const fs::path image = tmp_ / "output/image.img";
  test::Write(image, "the image");
  fs::create_symlink(image, tmp_ / "link.img");
  fs::create_hard_link(image, tmp_ / "hard.img");
  fs::create_directory_symlink(tmp_ / "output", tmp_ / "outlink");
  const std::string t = tmp_.path().string();
  const std::string name = tmp_.path().filename().string();
  // Comparing text or normalised paths would catch the dots and doubled slashes but not the hard
  // link, which is a second name with equal standing. The /tmp/../tmp spelling relies on the
  // temporary directory lying directly in /tmp.
  for (const std::string& dst :
       {image.string(), t + "/output/./image.img", t + "//output//image.img",
        t + "/output/../output/image.img", "/tmp/../tmp/" + name + "/output/image.img",
        t + "/link.img", t + "/hard.img", t + "/outlink/image.img"}) {
    SCOPED_TRACE(dst);
    const Status s = CopyFile(image.string(), dst);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), dst + " and " + image.string() + " are the same file");
    // Checked after each attempt, because opening the destination with truncation before noticing
    // the match would already have emptied the image.
    EXPECT_EQ(Slurp(image), "the image");
  }
}

TEST(IsRecipeFile, Extensions) {
  struct Case {
    std::string Name;
    bool Recipe;
  };
  // The ending counts only with its dot, in lower case and at the very end of the last path
  // component: a.yml/b ends in b, so it is no recipe. A bare .yml is accepted. None of these files
  // exist, so the name alone decides.
  for (const Case& c : std::vector<Case>{{"a.yml", true},
                                         {"a.yaml", true},
                                         {".yml", true},
                                         {"x.tar.yaml", true},
                                         {"dir.d/a.yml", true},
                                         {"recipe.YML", false},
                                         {"recipe.yml.bak", false},
                                         {"yml", false},
                                         {"a.yml/b", false},
                                         {"a.ymlx", false},
                                         {"a.", false},
                                         {"", false}}) {
    EXPECT_EQ(IsRecipeFile(c.Name), c.Recipe) << c.Name;
  }
}

}  // namespace
}  // namespace vantrel::cli
