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
  TreeListing Exported;
};

Suite& suite() {
  static Suite s;
  return s;
}

class ExactTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Suite& s = suite();
    if (auto why = MarkedDebianUnusable()) {
      s.Skip = *why;
      return;
    }
    const fs::path marked = MarkedDebianTarball(s.Failure);
    if (!s.Failure.empty()) return;
    s.Scratch = std::make_unique<TempDir>();
    s.Images = std::make_unique<ImageGuard>();
    const std::string image = "localhost/" + s.Token + ":exact";
    s.Failure = ImportTarball(marked, image, *s.Images, {OwnImage(image)});
    if (!s.Failure.empty()) return;
    s.Ref = "containers-storage:" + image;

    const std::string name = s.Token + "-reference";
    const fs::path tar = *s.Scratch / "reference.tar";
    std::string err;
    if (!Podman({"create", "--name", name, s.Ref}, nullptr, &err) ||
        !Podman({"export", "-o", tar.string(), name}, nullptr, &err)) {
      s.Failure = "podman could not export the image: " + err;
    }
    (void)Podman({"rm", "-f", name});
    if (s.Failure.empty()) s.Exported = ListTar(tar, s.Failure);
    fs::remove(tar);
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().Skip.empty()) GTEST_SKIP() << suite().Skip;
    ASSERT_EQ(suite().Failure, "");
  }

  TempDir dir_;
  ContainerSweeper containers_{suite().Token};
};

// The export itself holds what the comparison is about; otherwise equality would prove little.
TEST_F(ExactTree, TheExportCarriesTheHardParts) {
  const TreeListing& e = suite().Exported;
  ASSERT_EQ(e.count("etc/shadow"), 1u);
  EXPECT_EQ(Describe(e.at("etc/shadow")), "f 0640 0:42 cap=0 link=");
  EXPECT_EQ(e.at("usr/bin/passwd").Mode & 04000, 04000u);
  EXPECT_EQ(Describe(e.at("usr/local/bin/vt-setuid")), "f 4755 0:0 cap=0 link=");
  EXPECT_EQ(Describe(e.at("usr/local/bin/vt-setgid")), "f 2755 0:42 cap=0 link=");
  EXPECT_FALSE(e.at("usr/local/bin/vt-capped").Capability.empty());
  EXPECT_EQ(Describe(e.at("home/vt-user")), "d 0700 1000:1000 cap=0 link=");
  EXPECT_EQ(Describe(e.at("var/tmp")), "d 0755 0:0 cap=0 link=");
  EXPECT_EQ(e.at("etc/localtime").Type, 'l');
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
    auto info = processor.GetContainerInfo(suite().Ref);
    ASSERT_TRUE(info) << info.error().message();
    const fs::path rootfs = work / "rootfs";
    auto extracted = processor.ExtractContainer(suite().Ref, *info, rootfs.string());
    ASSERT_TRUE(extracted) << extracted.error().message();

    TreeListing want = suite().Exported;
    want["tmp"].Mode = 01777;
    want["var/tmp"].Mode = 01777;
    EXPECT_THAT(TreeDifferences(want, ListTree(rootfs)), ::testing::IsEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(rootfs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    char value[16] = {};
    EXPECT_EQ(
        ::getxattr((rootfs / "home/vt-user/.profile").c_str(), "user.vantrel", value, sizeof value),
        4);
    EXPECT_STREQ(value, "kept");
    EXPECT_THAT(DirEntries(work), ::testing::ElementsAre("rootfs"));
    EXPECT_THAT(ContainersWithImage(suite().Token), ::testing::IsEmpty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.Level, "info") << line.Msg;
  }
}

}  // namespace
}  // namespace vantrel::test
