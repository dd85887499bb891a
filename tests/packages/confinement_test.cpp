// The privileged file operations run real cp/chmod/rm/ln/mkdir here, directly and behind real
// sudo, on a root filesystem whose links point at files of another directory that stands for
// the host. Nothing outside the root filesystem may change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "packages/package_manager.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

constexpr const char* kHostText = "host file, hands off\n";

class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    if (test::RunProgram({"sudo", "-n", "true"}).ExitCode != 0) {
      GTEST_SKIP() << "sudo is missing or asks for a password";
    }
    fs::create_directories(root_ / "etc");
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
      test::Write(root_ / "usr/share/zoneinfo" / zone, "TZif");
    }
    fs::create_directories(hostSide_);
  }

  // A file on the "host" side and where the same absolute path lies inside the image.
  fs::path hostFile(const std::string& name, mode_t mode = 0644) {
    test::Write(hostSide_ / name, kHostText);
    fs::permissions(hostSide_ / name, fs::perms(mode));
    return hostSide_ / name;
  }
  fs::path inside(const fs::path& absolute) const { return root_ / absolute.relative_path(); }
  void expectUntouched(const fs::path& file, mode_t mode = 0644) {
    EXPECT_EQ(test::Slurp(file), kHostText) << file;
    EXPECT_EQ(test::ModeOf(file), mode) << file;
  }

  test::TempDir tmp_;
  test::TempDir host_;  // stands for the host's own files
  fs::path root_ = tmp_ / "rootfs";
  fs::path hostSide_ = host_ / "etc";
  ProcessHost real_;
  PackageManager pm_{root_.string(), tmp_.path().string(), 2, real_};
};

// Each test runs as the effective user would: directly as root, and behind sudo.
class ConfinementBothWays : public Confinement, public testing::WithParamInterface<Elevation> {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    real_.setElevation(GetParam());
  }
};

TEST_P(ConfinementBothWays, AbsoluteLinkedTimezoneIsWrittenInsideTheImage) {
  const fs::path target = hostFile("timezone", 0600);
  fs::create_symlink(target, root_ / "etc/timezone");
  fs::create_directories(inside(target).parent_path());

  ASSERT_TRUE(pm_.ConfigureTimezone("Europe/Berlin"));
  expectUntouched(target, 0600);
  EXPECT_EQ(test::Slurp(inside(target)), "Europe/Berlin\n");
  EXPECT_EQ(test::ModeOf(inside(target)), 0644u);
  EXPECT_EQ(fs::read_symlink(root_ / "etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
}

TEST_P(ConfinementBothWays, ClimbingLinkIsWrittenInsideTheImageOrNotAtAll) {
  const fs::path target = hostFile("locale.gen", 0600);
  fs::create_symlink("../../../../../../../.." + target.string(), root_ / "etc/locale.gen");

  // The place inside the image has no parent directory: the copy fails, the host stays.
  auto s = pm_.writeFileWithSudo("etc/locale.gen", "en_US.UTF-8 UTF-8\n", 0644);
  ASSERT_FALSE(s);
  // cp's own words say why.
  EXPECT_EQ(s.error().message(), "failed to copy file with sudo: cp " + inside(target).string() +
                                     ": exit status 1: cp: cannot create regular file '" +
                                     inside(target).string() + "': No such file or directory");
  expectUntouched(target, 0600);

  fs::create_directories(inside(target).parent_path());
  ASSERT_TRUE(pm_.writeFileWithSudo("etc/locale.gen", "en_US.UTF-8 UTF-8\n", 0644));
  expectUntouched(target, 0600);
  EXPECT_EQ(test::Slurp(inside(target)), "en_US.UTF-8 UTF-8\n");
}

// With the whole etc a link to a host directory, even removing the old localtime would reach
// the host.
TEST_P(ConfinementBothWays, LinkedEtcDirectoryKeepsRemovalAndLinkingInside) {
  const fs::path timezone = hostFile("timezone");
  const fs::path localtime = hostFile("localtime");
  fs::remove(root_ / "etc");
  fs::create_symlink(hostSide_, root_ / "etc");
  fs::create_directories(inside(hostSide_));

  ASSERT_TRUE(pm_.ConfigureTimezone("UTC"));
  expectUntouched(timezone);
  expectUntouched(localtime);
  EXPECT_FALSE(fs::is_symlink(localtime));
  EXPECT_EQ(test::Slurp(inside(timezone)), "UTC\n");
  EXPECT_EQ(fs::read_symlink(inside(localtime)), "/usr/share/zoneinfo/UTC");
}

TEST_P(ConfinementBothWays, SourcesListsStayInsideTheImage) {
  const fs::path list = hostFile("apt/sources.list");
  fs::create_symlink(hostSide_ / "apt", root_ / "etc/apt");

  const std::string proxyUrl = "http://127.0.0.1:3142";
  ASSERT_TRUE(
      pm_.ConfigureSources("http://mirror.example/debian", {"main"}, {"deb x y"}, proxyUrl));

  expectUntouched(list);
  EXPECT_FALSE(fs::exists(hostSide_ / "apt/sources.list.d"));
  EXPECT_EQ(test::Slurp(inside(hostSide_ / "apt/sources.list")),
            "deb http://127.0.0.1:3142/mirror.example/debian trixie main\n");
  EXPECT_EQ(test::Slurp(inside(hostSide_ / "apt/sources.list.d/additional-0.list")), "deb x y\n");
}

INSTANTIATE_TEST_SUITE_P(Elevations, ConfinementBothWays,
                         testing::Values(Elevation::Direct, Elevation::Sudo),
                         [](const testing::TestParamInfo<Elevation>& info) {
                           return info.param == Elevation::Direct ? "Direct" : "Sudo";
                         });

}  // namespace
}  // namespace vantrel
