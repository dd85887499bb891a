#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/host.hpp"
#include "cache/overlay.hpp"
#include "cache/store.hpp"
#include "support/disk_support.hpp"
#include "support/test_support.hpp"

// Real overlay mounts in a temporary directory: the layers as a build stacks them, a layer
// reused below others, and what a killed build leaves mounted.
namespace vantrel::cache {
namespace {
namespace fs = std::filesystem;

class OverlayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: overlay mounts need root";
    for (const char* dir : {"bottom", "top", "upper", "work", "target"})
      fs::create_directories(tmp_ / dir);
    test::Write(tmp_ / "bottom" / "a", "bottom");
    test::Write(tmp_ / "bottom" / "gone", "x");
    test::Write(tmp_ / "bottom" / "d" / "f", "f");
    test::Write(tmp_ / "top" / "a", "top");
  }

  OverlayLayers layers(std::vector<fs::path> lower, const std::string& upper = "upper",
                       const std::string& work = "work") {
    fs::create_directories(tmp_ / upper);
    fs::create_directories(tmp_ / work);
    return {std::move(lower), tmp_ / upper, tmp_ / work};
  }

  bool mounted(const fs::path& point) const {
    const auto points = test::MountsBelow(tmp_.path());
    return std::find(points.begin(), points.end(), point.string()) != points.end();
  }

  ProcessHost host_;
  test::TempDir tmp_;
  test::DiskSweeper sweeper_{tmp_.path()};
  fs::path target_ = tmp_ / "target";
};

// The topmost layer wins, changes go to the upper directory only (a removal as a whiteout), and
// that directory, stacked as a layer of its own, shows the same tree again.
TEST_F(OverlayE2E, LayersStackAndAnUpperDirectoryBecomesALayer) {
  {
    auto mount = OverlayMount::mount(host_, target_, layers({tmp_ / "top", tmp_ / "bottom"}));
    ASSERT_TRUE(mount) << mount.error().message();
    EXPECT_TRUE(mounted(target_));
    EXPECT_EQ(test::Slurp(target_ / "a"), "top");
    EXPECT_EQ(test::Slurp(target_ / "d" / "f"), "f");
    test::Write(target_ / "new", "new");
    fs::remove(target_ / "gone");
    ASSERT_EQ(::chmod((target_ / "d").c_str(), 0700), 0);
    ASSERT_TRUE((*mount)->unmount());
    EXPECT_FALSE(mounted(target_));
  }
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_EQ(test::Slurp(tmp_ / "bottom" / "gone"), "x") << "a lower layer was changed";
  EXPECT_EQ(test::Slurp(tmp_ / "upper" / "new"), "new");
  struct stat st {};
  ASSERT_EQ(::lstat((tmp_ / "upper" / "gone").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) << "no whiteout for the removal";
  EXPECT_FALSE(fs::exists(tmp_ / "upper" / "d" / "f"))
      << "a mode change copied the directory's files";

  // The next build mounts the checkpoint below a fresh upper directory.
  auto again = OverlayMount::mount(
      host_, target_, layers({tmp_ / "upper", tmp_ / "top", tmp_ / "bottom"}, "upper2", "work2"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::Slurp(target_ / "new"), "new");
  EXPECT_FALSE(fs::exists(target_ / "gone"));
  EXPECT_EQ(test::Slurp(target_ / "a"), "top");
  ASSERT_EQ(::stat((target_ / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  again->reset();
  EXPECT_FALSE(mounted(target_)) << "the mount outlived its object";
}

// A killed build leaves its overlay mounted at the work directory's rootfs; the next build
// removes it, and only an overlay. The mount table writes a blank in a path as \040.
TEST_F(OverlayE2E, StaleOverlayIsUnmountedAndNothingElse) {
  for (const fs::path& target : {target_, tmp_ / "work with blank" / "rootfs"}) {
    SCOPED_TRACE(target);
    fs::create_directories(target);
    EXPECT_TRUE(UnmountStaleOverlay(host_, target));
    const OverlayLayers stale = layers({tmp_ / "top", tmp_ / "bottom"});
    ASSERT_EQ(test::RunProgram({"mount", "-t", "overlay", "overlay", "-o", OverlayOptions(stale),
                                target.string()})
                  .ExitCode,
              0);
    ASSERT_TRUE(mounted(target));
    EXPECT_TRUE(UnmountStaleOverlay(host_, target));
    EXPECT_FALSE(mounted(target));
    EXPECT_TRUE(fs::is_empty(target));

    ASSERT_EQ(
        test::RunProgram({"mount", "--bind", (tmp_ / "top").string(), target.string()}).ExitCode,
        0);
    EXPECT_TRUE(UnmountStaleOverlay(host_, target));
    EXPECT_TRUE(mounted(target)) << "a mount that is no overlay was removed";
    EXPECT_EQ(test::RunProgram({"umount", target.string()}).ExitCode, 0);
  }
}

// What a dead process left in the store's tmp/ stays while a mount still uses it.
TEST_F(OverlayE2E, StoreKeepsAScratchDirectoryThatAMountStillUses) {
  for (const fs::path& cache : {tmp_ / "cache", tmp_ / "cache with blank"}) {
    SCOPED_TRACE(cache);
    { ASSERT_TRUE(Store::open(host_, cache)); }
    const fs::path dead = cache / "tmp" / "999999-0123456789abcdef";
    test::Write(dead.string() + ".lock", "");
    fs::create_directories(dead / "entry-0" / "tree");
    fs::create_directories(dead / "work-0");
    const OverlayLayers used{{tmp_ / "bottom"}, dead / "entry-0" / "tree", dead / "work-0"};
    auto mount = OverlayMount::mount(host_, target_, used);
    ASSERT_TRUE(mount) << mount.error().message();
    test::Write(target_ / "made", "by the dead build");
    {
      auto store = Store::open(host_, cache);
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_TRUE(fs::exists(dead / "entry-0" / "tree" / "made"))
          << "the upper layer of a mount was removed";
    }
    ASSERT_TRUE((*mount)->unmount());
    auto store = Store::open(host_, cache);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dead.string() + ".lock"));
  }
}

}  // namespace
}  // namespace vantrel::cache
