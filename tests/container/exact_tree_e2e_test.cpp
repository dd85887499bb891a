// The root filesystem is the image's, entry for entry. Real podman and an image made from the
// Debian base root filesystem, with setuid, setgid and capability files added, Debian's
// root:shadow /etc/shadow and a user's private home; extracted with root rights directly and
// through sudo, and compared with podman's own export of the image, read by a tar reader of the
// test's own (nothing in it is shared with the code under test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/host.hpp"
#include "container/container_processor.hpp"
#include "container/real_image_fixture.hpp"
#include "support/debian_base.hpp"
#include "support/log_capture.hpp"
#include "support/podman_support.hpp"
#include "support/test_support.hpp"
#include "support/tree_listing.hpp"

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;

// The image and podman's own export of it, made once for the whole program.
struct Suite : SharedImage {
  Suite() : SharedImage("vt-e2e-exact") {}
  TreeListing exported;
};

Suite& suite() {
  static Suite s;
  return s;
}

class ExactTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Suite& s = suite();
    if (auto why = marked_debian_unusable()) {
      s.skip = *why;
      return;
    }
    const fs::path marked = marked_debian_tarball(s.failure);
    if (!s.failure.empty()) return;
    s.scratch = std::make_unique<TempDir>();
    s.images = std::make_unique<ImageGuard>();
    const std::string image = "localhost/" + s.token + ":exact";
    s.failure = import_tarball(marked, image, *s.images, {own_image(image)});
    if (!s.failure.empty()) return;
    s.ref = "containers-storage:" + image;

    const std::string name = s.token + "-reference";
    const fs::path tar = *s.scratch / "reference.tar";
    std::string err;
    if (!podman({"create", "--name", name, s.ref}, nullptr, &err) ||
        !podman({"export", "-o", tar.string(), name}, nullptr, &err)) {
      s.failure = "podman could not export the image: " + err;
    }
    (void)podman({"rm", "-f", name});
    if (s.failure.empty()) s.exported = list_tar(tar, s.failure);
    fs::remove(tar);
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().skip.empty()) GTEST_SKIP() << suite().skip;
    ASSERT_EQ(suite().failure, "");
  }

  TempDir dir_;
  ContainerSweeper containers_{suite().token};
};

// The export itself holds what the comparison is about; otherwise equality would prove little.
TEST_F(ExactTree, TheExportCarriesTheHardParts) {
  const TreeListing& e = suite().exported;
  ASSERT_EQ(e.count("etc/shadow"), 1u);
  EXPECT_EQ(describe(e.at("etc/shadow")), "f 0640 0:42 cap=0 link=");
  EXPECT_EQ(e.at("usr/bin/passwd").mode & 04000, 04000u);
  EXPECT_EQ(describe(e.at("usr/local/bin/vt-setuid")), "f 4755 0:0 cap=0 link=");
  EXPECT_EQ(describe(e.at("usr/local/bin/vt-setgid")), "f 2755 0:42 cap=0 link=");
  EXPECT_FALSE(e.at("usr/local/bin/vt-capped").capability.empty());
  EXPECT_EQ(describe(e.at("home/vt-user")), "d 0700 1000:1000 cap=0 link=");
  EXPECT_EQ(describe(e.at("var/tmp")), "d 0755 0:0 cap=0 link=");
  EXPECT_EQ(e.at("etc/localtime").type, 'l');
}

// Every entry's type, numeric owner and group, mode and capability equal the export's; only
// tmp and var/tmp themselves are opened up.
TEST_F(ExactTree, EveryEntryIsAsTheImageHasIt) {
  for (const Elevation elevation : {Elevation::Direct, Elevation::Sudo}) {
    SCOPED_TRACE(elevation == Elevation::Direct ? "as root" : "through sudo");
    const fs::path work = dir_ / (elevation == Elevation::Direct ? "direct" : "sudo");
    fs::create_directories(work);
    ProcessHost host;
    host.setElevation(elevation);
    ContainerProcessor processor(work.string(), 4, host);
    LogCapture log;
    processor.logger() = log.logger();
    auto info = processor.GetContainerInfo(suite().ref);
    ASSERT_TRUE(info) << info.error().message();
    const fs::path rootfs = work / "rootfs";
    auto extracted = processor.ExtractContainer(suite().ref, *info, rootfs.string());
    ASSERT_TRUE(extracted) << extracted.error().message();

    TreeListing want = suite().exported;
    want["tmp"].mode = 01777;
    want["var/tmp"].mode = 01777;
    EXPECT_THAT(tree_differences(want, list_tree(rootfs)), ::testing::IsEmpty());
    struct stat st{};
    ASSERT_EQ(::stat(rootfs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    char value[16] = {};
    EXPECT_EQ(::getxattr((rootfs / "home/vt-user/.profile").c_str(), "user.vantrel", value,
                         sizeof value),
              4);
    EXPECT_STREQ(value, "kept");
    EXPECT_THAT(dir_entries(work), ::testing::ElementsAre("rootfs"));
    EXPECT_THAT(containers_with_image(suite().token), ::testing::IsEmpty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, "info") << line.msg;
  }
}

}  // namespace
}  // namespace vantrel::test
