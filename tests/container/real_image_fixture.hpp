#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/host.hpp"
#include "container/container_processor.hpp"
#include "support/log_capture.hpp"
#include "support/podman_support.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {

// A small root filesystem with what extraction must get right: a file of another owner, a
// private tmp with content, var/tmp, and an absolute link as Debian has one.
inline void MakeSmallRootfs(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "bin");
  Write(root / "etc/hostname", "vantrel-e2e\n");
  Write(root / "etc/owned", "not root's\n");
  EXPECT_EQ(::chown((root / "etc/owned").c_str(), 1234, 1234), 0);
  fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", root / "etc/localtime");
  Write(root / "tmp/inner", "scratch\n");
  fs::permissions(root / "tmp/inner", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "tmp", fs::perms::owner_all);
  fs::create_directories(root / "var/tmp");
}

inline std::pair<uid_t, gid_t> OwnerOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

inline std::vector<std::string> DirEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An image imported from MakeSmallRootfs, a work directory, and clean-up of every image
// and container the test makes.
class RealImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PodmanUnusable()) GTEST_SKIP() << *reason;
    MakeSmallRootfs(scratch_ / "src");
    const std::string failure = ImportRootfs(scratch_ / "src", scratch_.path(), image_, images_);
    ASSERT_EQ(failure, "");
    std::filesystem::create_directories(work_);
  }

  // What every successful extraction must leave.
  void expectExtracted() {
    const auto rootfs = work_ / "rootfs";
    EXPECT_EQ(Slurp(rootfs / "etc/hostname"), "vantrel-e2e\n");
    EXPECT_EQ(OwnerOf(rootfs), std::make_pair(uid_t{0}, gid_t{0}));
    EXPECT_EQ(OwnerOf(rootfs / "etc/owned"), std::make_pair(uid_t{1234}, gid_t{1234}));
    EXPECT_EQ(std::filesystem::read_symlink(rootfs / "etc/localtime"),
              "/usr/share/zoneinfo/Etc/UTC");
    EXPECT_EQ(ModeOf(rootfs / "tmp"), 01777u);
    EXPECT_EQ(ModeOf(rootfs / "tmp/inner"), 0600u);
    EXPECT_EQ(ModeOf(rootfs / "var/tmp"), 01777u);
    EXPECT_THAT(DirEntries(work_), ::testing::ElementsAre("rootfs"));
    EXPECT_THAT(ContainersWithImage(token_), ::testing::IsEmpty());
  }

  TempDir scratch_;
  std::string token_ = UniqueName("vt-e2e");
  std::string image_ = "localhost/" + token_ + ":1";
  // A plain localhost/ name would make the pull ask a registry on localhost.
  std::string local_ref_ = "containers-storage:" + image_;
  std::filesystem::path work_ = scratch_ / "work";
  // Declared after the names they use and destroyed before the scratch directory goes.
  ImageGuard images_;
  ContainerSweeper containers_{token_};
  LogCapture log_;
};

}  // namespace vantrel::test
