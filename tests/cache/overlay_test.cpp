/*
 * Compares the option string and commands of an overlay mount with what is expected, and checks
 * which repository references pass. FakeHost records each command and gives set results, so a test
 * sets the elevation and any failure first, mounts, and then reads the record. One test pins the
 * text of OverlayOptions literally; the mount tests call that function for their expected values.
 */
#include "cache/overlay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/registry.hpp"
#include "support/fake_host.hpp"

// The overlay mount's command line and its limits, and the registry references that may reach
// the container runtime's, without running either.
namespace vantrel::cache {
namespace {
namespace fs = std::filesystem;

// Only the lower layers vary between tests. The upper and work directories share a parent, as
// overlayfs needs both on one filesystem.
OverlayLayers layersOf(std::vector<fs::path> lower) {
  return {std::move(lower), "/c/tmp/1-a/entry-0/tree", "/c/tmp/1-a/work-0"};
}

TEST(OverlayOptions, NamesTheLayersTopmostFirstWithTheFeaturesThatChangeALayerOff) {
  // The first path stays leftmost in lowerdir, which overlayfs reads as the topmost layer;
  // reversed, base would hide files of top. With metacopy or redirect_dir on, upperdir could
  // receive metadata without its data, or a renamed directory as a pointer, and would no longer
  // read as a plain tree.
  EXPECT_EQ(OverlayOptions(layersOf({"/c/entries/top/tree", "/c/entries/base/tree"})),
            "lowerdir=/c/entries/top/tree:/c/entries/base/tree,upperdir=/c/tmp/1-a/entry-0/tree,"
            "workdir=/c/tmp/1-a/work-0,index=off,metacopy=off,redirect_dir=off");
}

TEST(OverlayMount, MountsWithRootRightsAndUnmountsOnceAsAReleaseStep) {
  FakeHost host;
  host.setElevation(Elevation::Sudo);
  auto mount = OverlayMount::mount(host, "/w/rootfs", layersOf({"/c/entries/base/tree"}));
  ASSERT_TRUE(mount) << mount.error().message();
  ASSERT_EQ(host.commands().size(), 1u);
  EXPECT_EQ(host.argvs()[0], (std::vector<std::string>{
                                 "sudo", "mount", "-t", "overlay", "overlay", "-o",
                                 OverlayOptions(layersOf({"/c/entries/base/tree"})), "/w/rootfs"}));
  // The second call succeeds without running anything, and destroying the object adds no command
  // either, so the record ends at one mount and one umount.
  EXPECT_TRUE((*mount)->unmount());
  EXPECT_TRUE((*mount)->unmount());
  mount->reset();
  ASSERT_EQ(host.commands().size(), 2u);
  EXPECT_EQ(host.argvs()[1], (std::vector<std::string>{"sudo", "umount", "/w/rootfs"}));
  EXPECT_TRUE(host.commands()[1].Release);

  // Going away unmounts too.
  host.clear();
  { auto again = OverlayMount::mount(host, "/w/rootfs", layersOf({"/c/entries/base/tree"})); }
  // Clearing the record kept the elevation, as sudo still leads the command below. The two entries
  // are the new mount and the umount run at the end of the scope.
  ASSERT_EQ(host.commands().size(), 2u);
  EXPECT_EQ(host.argvs()[1], (std::vector<std::string>{"sudo", "umount", "/w/rootfs"}));
}

TEST(OverlayMount, FailureSaysWhy) {
  FakeHost host;
  host.setElevation(Elevation::Direct);
  host.fail({"mount"}, 32, "mount: /w/rootfs: wrong fs type, bad option, bad superblock.\n");
  auto mount = OverlayMount::mount(host, "/w/rootfs", layersOf({"/c/entries/base/tree"}));
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error().message(),
            "mount overlay at /w/rootfs: exit status 32: mount: /w/rootfs: wrong fs type, bad "
            "option, bad superblock.");
  EXPECT_EQ(host.commands().size(), 1u) << "a mount that failed is not unmounted";
}

// The kernel reads a mount's options from one page; a stack that does not fit is refused
// before the mount is tried, and one that just fits is mounted.
TEST(OverlayMount, RefusesMoreLayersThanOneMountTakes) {
  std::vector<fs::path> lower;
  // A round adds at most 81 bytes, an 80-byte path and its colon, and the loop stops once 100
  // bytes or fewer are left. At least 20 therefore remain for the last path.
  while (OverlayOptions(layersOf(lower)).size() < kMaxMountOptions - 100) {
    lower.push_back("/c/entries/" + std::string(64, static_cast<char>('a' + lower.size() % 26)) +
                    "/tree");
  }
  // The last path spends one byte on its colon and one on its slash, hence the 2: with 50 bytes
  // missing, 1 + 1 + 48 times x fills the gap.
  const std::size_t missing = kMaxMountOptions - OverlayOptions(layersOf(lower)).size();
  lower.push_back("/" + std::string(missing - 2, 'x'));  // with its ":" exactly at the limit
  ASSERT_EQ(OverlayOptions(layersOf(lower)).size(), kMaxMountOptions);

  FakeHost host;
  host.setElevation(Elevation::Direct);
  EXPECT_TRUE(OverlayMount::mount(host, "/w/rootfs", layersOf(lower)));
  host.clear();
  // One byte more gives kMaxMountOptions + 1, the count in the message, so the two mounts pin the
  // limit from both sides.
  lower.back() += "x";
  auto refused = OverlayMount::mount(host, "/w/rootfs", layersOf(lower));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("too many layers for one overlay mount ({} bytes of options)",
                        kMaxMountOptions + 1));
  EXPECT_TRUE(host.commands().empty());
}

// Only a repository reference without tag or digest, in the registry's own spelling, ever
// reaches the runtime's command line.
TEST(CheckRepository, AcceptsARegistryAndAPathOnly) {
  for (const std::string good :
       {"127.0.0.1:5000/team/cache", "127.0.0.1:5000/vantrel-cache", "localhost/cache",
        "registry.example:443/a/b/c", "Host-1.example/x", "h/a.b_c-d"}) {
    EXPECT_TRUE(CheckRepository(good)) << good;
  }
  // A reference that starts with a dash would be read as an option by the runtime. Upper case is
  // refused in the path, though the host may have it, as Host-1.example above does. A dot in the
  // path has to stand between other characters, which also shuts out "..".
  for (const std::string& bad :
       std::vector<std::string>{"",
                                "cache",
                                "127.0.0.1:5000",
                                "127.0.0.1:5000/",
                                "127.0.0.1:5000/team/cache:latest",
                                "127.0.0.1:5000/team/cache@sha256:" + std::string(64, 'a'),
                                "127.0.0.1:5000/team cache",
                                " 127.0.0.1:5000/team",
                                "127.0.0.1:5000/team\n",
                                "-h/x",
                                "h-/x",
                                "--tls-verify=false/x",
                                "127.0.0.1:5000/Team",
                                "127.0.0.1:5000/team/",
                                "127.0.0.1:5000//team",
                                "h/..",
                                "h/a/../b",
                                "h/.x",
                                "h/x.",
                                "h/a..b",
                                "h:port/x",
                                "h:/x",
                                "/x",
                                "h/x;rm",
                                "h/x$y",
                                "docker://h/x"}) {
    auto checked = CheckRepository(bad);
    EXPECT_FALSE(checked) << bad;
    if (!checked) {
      EXPECT_THAT(checked.error().message(), ::testing::StartsWith("invalid cache repository \""));
    }
  }
}

}  // namespace
}  // namespace vantrel::cache
