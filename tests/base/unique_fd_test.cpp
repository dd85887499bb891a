#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/temp_file.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceOnEveryWayOut) {
  test::TempDir tmp;
  int first = -1;
  int second = -1;
  {
    auto a = OpenFd(tmp / "a", O_RDWR | O_CREAT, 0600);
    auto b = OpenFd(tmp / "b", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(a && b);
    first = a->get();
    second = b->get();
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd moved(std::move(*a));
    EXPECT_FALSE(a->valid());
    EXPECT_EQ(moved.get(), first);
    moved = std::move(*b);  // the descriptor it held before goes
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
  }
  EXPECT_FALSE(isOpen(second));

  auto c = OpenFd(tmp / "a", O_RDONLY);
  ASSERT_TRUE(c);
  const int kept = c->release();
  c->reset();
  EXPECT_TRUE(isOpen(kept));
  UniqueFd owner(kept);
  EXPECT_TRUE(owner.close(tmp / "a"));
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(owner.close(tmp / "a"));  // nothing left to close
}

TEST(UniqueFd, SaysWhatCouldNotBeOpened) {
  test::TempDir tmp;
  auto missing = OpenFd(tmp / "none/file", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp / "none/file").string() + ": No such file or directory");
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::write(pipe->Write.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pipe->Read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(TempFile, IsRemovedUnlessKept) {
  test::TempDir tmp;
  fs::path dropped;
  {
    auto file = TempFile::create((tmp / "out.tmp-XXXXXX").string());
    ASSERT_TRUE(file);
    dropped = file->path();
    EXPECT_EQ(dropped.parent_path(), tmp.path());
    EXPECT_TRUE(dropped.filename().string().starts_with("out.tmp-"));
    EXPECT_NE(dropped.filename(), "out.tmp-XXXXXX");
    struct stat st {};
    ASSERT_EQ(::stat(dropped.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    TempFile moved(std::move(*file));  // the moved-from holder removes nothing
    EXPECT_TRUE(fs::exists(dropped));
  }
  EXPECT_FALSE(fs::exists(dropped));

  fs::path partial;
  {
    auto kept = TempFile::create((tmp / "out.tmp-XXXXXX").string());
    ASSERT_TRUE(kept);
    partial = kept->path();
    test::Write(partial, "whole");
    ASSERT_TRUE(kept->keepAs(tmp / "out"));
  }  // the holder goes; the file stays under its final name
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(test::Slurp(tmp / "out"), "whole");
}

TEST(TempFile, SaysWhatItCouldNotMakeOrName) {
  test::TempDir tmp;
  auto none = TempFile::create((tmp / "none/x-XXXXXX").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "mkstemp " + (tmp / "none/x-XXXXXX").string() + ": No such file or directory");
  auto file = TempFile::create((tmp / "x-XXXXXX").string());
  ASSERT_TRUE(file);
  fs::create_directories(tmp / "busy/inside");
  auto kept = file->keepAs(tmp / "busy");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message().starts_with(
      fmt::format("rename {} {}: ", file->path().string(), (tmp / "busy").string())));
  EXPECT_TRUE(fs::exists(file->path()));  // still ours, still removed later
}

}  // namespace
}  // namespace vantrel
