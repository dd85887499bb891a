/*
 * Drives PackageManager against a FakeHost that records commands and plays scripted replies, so no
 * sudo, apt-get or useradd runs. The directory tree is real, though: each test gets its own
 * temporary root filesystem, and links, zone files and etc/group are looked up in it. A test
 * scripts its replies first, calls the manager, then compares the recorded commands, their order
 * and the error text. As the recorded cp, rm and ln change nothing on disk, later calls in a test
 * see the tree just as the test itself laid it out.
 */
#include "packages/package_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/fake_host.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// umask() can only be read by setting it, so the old value is put back at once. The mask belongs
// to the whole process: a file another thread created between the two calls would get unmasked
// permissions.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The manager acts on the same host_ object the tests hold, so replies and elevation set after
// construction still reach pm_.
class PackageManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc");
    test::Write(root_ / "etc/resolv.conf", "");  // the image's own: apt runs need no stand-in
  }

  // For file commands that work on the tree from outside, with full host paths: {"rm", "-f", p}
  // becomes sudo rm -f p. Programs of the image are expected through inSandbox instead.
  Argv sudo(Argv args) const {
    args.insert(args.begin(), "sudo");
    return args;
  }
  Argv inSandbox(const Argv& args) const { return test::Sandboxed(root_, args); }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }
  // The temporary name is built from the last component of the requested path: etc/default/locale
  // goes through temp_locale in the work directory.
  std::string temp(const std::string& name) const { return (work_ / ("temp_" + name)).string(); }

  // What the temporary file held when `sudo cp` ran, by the cp target.
  std::map<std::string, std::string> copied_;
  // The temporary file is gone once a write returns, so its content has to be read while the fake
  // cp is being answered. Call this before the code under test; a test that skips it finds copied_
  // empty.
  void recordCopies() {
    FakeHost::Reply reply;
    reply.Effect = [this](const Command& c) {
      // Args leaves out the program itself: for sudo cp FROM TO, index 0 is "cp", 1 the temporary
      // file and 2 the target. "<missing>" keeps an absent file apart from an empty one.
      copied_[c.Args.at(2)] = test::Slurp(c.Args.at(1)).value_or("<missing>");
    };
    host_.on({"sudo", "cp"}, reply);
  }

  test::NoProxyEnvironment noProxies_;
  test::TempDir tmp_;
  // Members are initialised in the order they are declared: root_ and work_ need tmp_, and pm_
  // needs both paths and host_. Keep that order when adding members.
  fs::path root_ = tmp_ / "rootfs";
  fs::path work_ = tmp_.path();
  FakeHost host_;
  PackageManager pm_{root_.string(), work_.string(), 4, host_};
};

TEST_F(PackageManagerTest, WriteFileCopiesATempFileAndSetsTheMode) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    // A host for each round, because the scripted cp begins with sudo in one and not in the other.
    FakeHost fresh;
    fresh.setElevation(elevation);
    mode_t tempMode = 0;
    FakeHost::Reply reply;
    reply.Effect = [&](const Command& c) {
      const auto argv = c.argv();
      // Counting from the end works for both forms: in sudo cp FROM TO the source is index 2 of 4,
      // in cp FROM TO it is index 1 of 3.
      const std::string& from = argv.at(argv.size() - 2);
      struct stat st {};
      ::stat(from.c_str(), &st);
      // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and
      // sticky bits.
      tempMode = st.st_mode & 07777;
      copied_[argv.back()] = test::Slurp(from).value_or("");
    };
    fresh.on(test::Elevated({"cp"}, elevation), reply);
    PackageManager manager(root_.string(), work_.string(), 4, fresh);

    // The leading slash means the root of the image: the target is etc/hostname under root_, not
    // the host's file.
    ASSERT_TRUE(manager.writeFileWithSudo("/etc/hostname", "box\n", 0640));
    EXPECT_THAT(fresh.argvs(),
                ElementsAre(test::Elevated({"cp", temp("hostname"), at("etc/hostname")}, elevation),
                            test::Elevated({"chmod", "640", at("etc/hostname")}, elevation)));
    for (const auto& c : fresh.commands()) {
      EXPECT_EQ(c.Output, OutputMode::Discard);
      EXPECT_FALSE(c.Input);
    }
    EXPECT_EQ(copied_[at("etc/hostname")], "box\n");
    // The temporary file is created with the requested mode, which the umask may narrow: 0640
    // stays 0640 under 022 but becomes 0600 under 077. The content is thus not more widely
    // readable on its way, and chmod still has to set the exact mode on the target.
    EXPECT_EQ(tempMode, 0640u & ~currentUmask());
    EXPECT_FALSE(fs::exists(temp("hostname")));
  }
}

// chmod reads its digits as octal. Printed in decimal, 0644 would be "420", which chmod takes for
// 0420. The 01777 row shows that the sticky bit is kept as a fourth digit.
TEST_F(PackageManagerTest, WriteFileModeIsWrittenInOctal) {
  for (const auto& [mode, text] : std::vector<std::pair<mode_t, std::string>>{
           {0644, "644"}, {0755, "755"}, {0600, "600"}, {01777, "1777"}}) {
    host_.clear();
    ASSERT_TRUE(pm_.writeFileWithSudo("etc/x", "", mode));
    // Index 0 is the cp and index 1 the chmod; this holds for later rows because the records are
    // cleared before each write.
    EXPECT_EQ(host_.argvs().at(1), sudo({"chmod", text, at("etc/x")}));
  }
}

TEST_F(PackageManagerTest, WriteFileFailingCopyRemovesTheTempFile) {
  host_.fail({"sudo", "cp"});
  auto s = pm_.writeFileWithSudo("etc/timezone", "UTC\n", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to copy file with sudo: cp " + at("etc/timezone") + ": exit status 1");
  // A single command means that chmod is not tried on a target that was not written.
  EXPECT_EQ(host_.commands().size(), 1u);
  EXPECT_FALSE(fs::exists(temp("timezone")));
}

// By the time chmod runs the content is in place, so the write still counts as a success and the
// failure shows up on standard error alone.
TEST_F(PackageManagerTest, WriteFileFailingChmodOnlyWarns) {
  host_.fail({"sudo", "chmod"});
  testing::internal::CaptureStderr();
  auto s = pm_.writeFileWithSudo("etc/timezone", "UTC\n", 0644);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s);
  EXPECT_THAT(log, HasSubstr("Failed to set permissions on " + at("etc/timezone") + ": chmod " +
                             at("etc/timezone") + ": exit status 1"));
  EXPECT_FALSE(fs::exists(temp("timezone")));
}

TEST_F(PackageManagerTest, WriteFileWithoutWorkDirFailsBeforeAnyCommand) {
  PackageManager lost(root_.string(), (tmp_ / "no-such-dir").string(), 4, host_);
  auto s = lost.writeFileWithSudo("etc/timezone", "UTC\n", 0644);
  ASSERT_FALSE(s);
  // Just the start is compared, since the rest of the message depends on the temporary path and
  // the system's error text.
  EXPECT_THAT(s.error().message(), testing::StartsWith("failed to create temp file: open "));
  EXPECT_TRUE(host_.commands().empty());
}

// Links inside the image are followed as the image sees them, never onto the host.
TEST_F(PackageManagerTest, TargetsAreResolvedInsideTheRootFilesystem) {
  fs::create_directories(root_ / "usr/share/zoneinfo");
  // An absolute link starts again at root_, so etc/timezone leads to usr/share/zoneinfo/UTC in the
  // tree. That file does not exist here: a write may go through a link whose target is still to be
  // created.
  fs::create_symlink("/usr/share/zoneinfo/UTC", root_ / "etc/timezone");
  // Here the link is a directory in the middle of the path, and the rest is appended to its
  // target: etc/default/locale becomes srv/defaults/locale.
  fs::create_symlink("/srv/defaults", root_ / "etc/default");
  // Six steps up from etc are more than the tree is deep. The surplus ones stay at the root, as
  // they would for "/", so the target is "outside" directly under root_.
  fs::create_symlink("../../../../../../outside", root_ / "etc/locale.gen");

  ASSERT_TRUE(pm_.writeFileWithSudo("etc/timezone", "UTC\n", 0644));
  ASSERT_TRUE(pm_.writeFileWithSudo("etc/default/locale", "LANG=C\n", 0644));
  ASSERT_TRUE(pm_.writeFileWithSudo("etc/locale.gen", "", 0644));
  ASSERT_TRUE(pm_.removeFileWithSudo("etc/timezone"));
  ASSERT_TRUE(pm_.createSymlinkWithSudo("/x", "etc/default/keyboard"));
  // Resolving changes the target but not the temporary name: the first write still uses
  // temp_timezone although it lands on UTC.
  EXPECT_THAT(host_.argvs(),
              ElementsAre(sudo({"cp", temp("timezone"), at("usr/share/zoneinfo/UTC")}),
                          sudo({"chmod", "644", at("usr/share/zoneinfo/UTC")}),
                          sudo({"cp", temp("locale"), at("srv/defaults/locale")}),
                          sudo({"chmod", "644", at("srv/defaults/locale")}),
                          sudo({"cp", temp("locale.gen"), at("outside")}),
                          sudo({"chmod", "644", at("outside")}),
                          // Removing and linking act on the link itself.
                          sudo({"rm", "-f", at("etc/timezone")}),
                          sudo({"rm", "-f", at("srv/defaults/keyboard")}),
                          sudo({"ln", "-s", "/x", at("srv/defaults/keyboard")})));
}

TEST_F(PackageManagerTest, LinkLoopFailsBeforeAnyCommand) {
  fs::create_symlink("b", root_ / "etc/a");
  fs::create_symlink("a", root_ / "etc/b");
  auto s = pm_.writeFileWithSudo("etc/a", "", 0644);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              testing::StartsWith("failed to resolve path inside the root filesystem: "));
  // Removing and linking do not follow the last component, so the loop has to sit in a parent
  // directory to be met: etc/a/x, not etc/a.
  EXPECT_FALSE(pm_.removeFileWithSudo("etc/a/x"));
  EXPECT_FALSE(pm_.createSymlinkWithSudo("/x", "etc/a/x"));
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_FALSE(fs::exists(temp("a")));
}

TEST_F(PackageManagerTest, RemoveAndLinkFailures) {
  const std::string link = at("etc/localtime");
  host_.fail({"sudo", "rm"});
  auto removed = pm_.removeFileWithSudo("etc/localtime");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "failed to remove file with sudo: rm " + link + ": exit status 1");

  // The removal before linking may fail; only the link counts.
  host_.clear();
  // clear() drops the recorded commands but keeps the scripted replies, so rm still fails here and
  // after the next step.
  ASSERT_TRUE(pm_.createSymlinkWithSudo("/usr/share/zoneinfo/UTC", "etc/localtime"));
  EXPECT_THAT(host_.argvs(), ElementsAre(sudo({"rm", "-f", link}),
                                         sudo({"ln", "-s", "/usr/share/zoneinfo/UTC", link})));
  // When both fail, ln only found the old entry still there: the removal is the cause.
  host_.fail({"sudo", "ln"});
  auto both = pm_.createSymlinkWithSudo("/usr/share/zoneinfo/UTC", "etc/localtime");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "failed to create symlink with sudo: failed to remove file with sudo: rm " + link +
                ": exit status 1");

  // A new host, on which rm succeeds. With the removal out of the way, the error names ln itself.
  FakeHost other;
  other.fail({"sudo", "ln"});
  PackageManager manager(root_.string(), work_.string(), 4, other);
  auto linked = manager.createSymlinkWithSudo("/usr/share/zoneinfo/UTC", "etc/localtime");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "failed to create symlink with sudo: ln " + link + ": exit status 1");
}

struct InstallCase {
  std::vector<std::string> Packages;
  bool Update;
  bool Clean;
  std::vector<Argv> Tails;  // each command after `sudo /usr/sbin/chroot <rootfs>`
};

// Package names reach apt-get as separate arguments and unchanged: the duplicate "vim", the empty
// name and "a b" are neither merged, dropped nor split. With no packages nothing runs, even when
// Update and Clean are both set.
TEST_F(PackageManagerTest, InstallPackagesRunsAptInTheRootFilesystem) {
  const std::vector<InstallCase> cases = {
      {{}, true, true, {}},
      {{"vim"}, false, false, {{"apt-get", "install", "-y", "--no-install-recommends", "vim"}}},
      {{"vim", "git", "vim", ""},
       true,
       true,
       {{"apt-get", "update"},
        {"apt-get", "install", "-y", "--no-install-recommends", "vim", "git", "vim", ""},
        {"apt-get", "clean"}}},
      {{"a b"},
       false,
       true,
       {{"apt-get", "install", "-y", "--no-install-recommends", "a b"}, {"apt-get", "clean"}}},
  };
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    // Changed on a host the manager already holds, so this also checks that elevation is looked up
    // per call and not fixed at construction.
    host_.setElevation(elevation);
    for (const auto& c : cases) {
      host_.clear();
      ASSERT_TRUE(pm_.InstallPackages(c.Packages, c.Update, c.Clean));
      std::vector<Argv> expected;
      for (const auto& tail : c.Tails) expected.push_back(test::Sandboxed(root_, tail, elevation));
      EXPECT_EQ(host_.argvs(), expected);
      for (const auto& command : host_.commands()) {
        EXPECT_EQ(command.Output, OutputMode::PassThrough);
        EXPECT_FALSE(command.Input);
      }
    }
  }
}

// Exported container images have no resolver configuration; apt must still reach the archive.
TEST_F(PackageManagerTest, AptSeesTheHostResolverWhenTheImageHasNone) {
  if (!fs::is_regular_file("/etc/resolv.conf")) GTEST_SKIP() << "the host has no /etc/resolv.conf";
  // Takes away the file SetUp made, so that the expected command has to carry the host's resolver
  // file as its extra argument.
  fs::remove(root_ / "etc/resolv.conf");
  ASSERT_TRUE(pm_.InstallPackages({"vim"}, false, false));
  EXPECT_EQ(host_.argvs(),
            (std::vector<Argv>{test::Sandboxed(
                root_, {"apt-get", "install", "-y", "--no-install-recommends", "vim"},
                Elevation::Sudo, fs::path("/etc/resolv.conf"))}));
  // Nothing really ran, so this shows that the manager itself puts no resolver file into the tree.
  EXPECT_FALSE(fs::exists(root_ / "etc/resolv.conf"));
}

TEST_F(PackageManagerTest, InstallPackagesStopsAtTheFirstFailure) {
  struct Case {
    std::function<void(FakeHost&)> Arrange;
    std::string Message;
    // Counts the failing command too: update fails as 1, install as 2, clean as 3. A sudo that
    // cannot be started still counts as one attempt.
    std::size_t Commands;
  };
  // The returned function runs later, in the loop, so it holds its own copy of args. A scripted
  // failure matches the beginning of a command, which is why "apt-get install" is enough without
  // the options and package names.
  const auto failing = [this](Argv args) {
    return [this, args](FakeHost& h) { h.fail(inSandbox(args), 100); };
  };
  const std::vector<Case> cases = {
      {failing({"apt-get", "update"}),
       "failed to update package lists: apt-get update failed: exit status 100", 1},
      {failing({"apt-get", "install"}),
       "failed to install packages: apt-get install failed: exit status 100", 2},
      {failing({"apt-get", "clean"}),
       "failed to clean package cache: apt-get clean failed: exit status 100", 3},
      // A sudo that cannot start is no failure of apt-get.
      {[](FakeHost& h) { h.uninstall("sudo"); },
       "failed to update package lists: apt-get update failed: sudo could not run: exec: "
       "\"sudo\": executable file not found in $PATH",
       1},
  };
  for (const auto& c : cases) {
    FakeHost fresh;
    c.Arrange(fresh);
    PackageManager manager(root_.string(), work_.string(), 4, fresh);
    auto s = manager.InstallPackages({"vim"}, true, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Message);
    EXPECT_EQ(fresh.commands().size(), c.Commands);
  }
}

// A name starting with "-" would be read by apt-get as an option. One such name refuses the whole
// call: "vim" is not installed and the requested update does not run either.
TEST_F(PackageManagerTest, PackageNameThatLooksLikeAnOptionIsRefused) {
  auto s = pm_.InstallPackages({"vim", "-oAPT::Get::AllowUnauthenticated=1"}, true, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "invalid package name \"-oAPT::Get::AllowUnauthenticated=1\": a package name must "
            "not begin with \"-\"");
  EXPECT_TRUE(host_.commands().empty());
}

// locale-gen reads etc/locale.gen, so that file must be complete before it runs;
// etc/default/locale follows once the locales have been generated.
TEST_F(PackageManagerTest, ConfigureLocaleWritesBothFilesAroundLocaleGen) {
  recordCopies();
  ASSERT_TRUE(pm_.ConfigureLocale("de_DE.UTF-8", "fr_FR.UTF-8", {"en_US.UTF-8", "de_DE.UTF-8"}));
  EXPECT_THAT(host_.argvs(),
              ElementsAre(sudo({"cp", temp("locale.gen"), at("etc/locale.gen")}),
                          sudo({"chmod", "644", at("etc/locale.gen")}), inSandbox({"locale-gen"}),
                          sudo({"cp", temp("locale"), at("etc/default/locale")}),
                          sudo({"chmod", "644", at("etc/default/locale")})));
  EXPECT_EQ(host_.commands().at(2).Output, OutputMode::PassThrough);
  // The first argument leads the file and the extra locales follow in their order, each with its
  // character set appended. Duplicates stay: de_DE.UTF-8 is listed twice. LANG comes from the
  // second argument alone.
  EXPECT_EQ(copied_[at("etc/locale.gen")],
            "de_DE.UTF-8 UTF-8\nen_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");
  EXPECT_EQ(copied_[at("etc/default/locale")], "LANG=fr_FR.UTF-8\n");
}

TEST_F(PackageManagerTest, ConfigureLocaleFailures) {
  host_.fail(inSandbox({"locale-gen"}), 127);
  auto s = pm_.ConfigureLocale("en_US.UTF-8", "en_US.UTF-8", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "locale-gen failed: exit status 127");
  // The three are cp and chmod for locale.gen, then locale-gen itself.
  EXPECT_EQ(host_.commands().size(), 3u);  // etc/default/locale is not written

  FakeHost other;
  other.fail({"sudo", "cp"});
  PackageManager manager(root_.string(), work_.string(), 4, other);
  auto written = manager.ConfigureLocale("en_US.UTF-8", "en_US.UTF-8", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "failed to write locale.gen: failed to copy file with "
            "sudo: cp " +
                at("etc/locale.gen") + ": exit status 1");
}

TEST_F(PackageManagerTest, ConfigureTimezoneWritesTheNameAndLinksTheZoneFile) {
  // The zone must exist in the image, or the call is refused before its first command.
  test::Write(root_ / "usr/share/zoneinfo/Europe/Berlin", "TZif");
  recordCopies();
  // rm appears twice because ConfigureTimezone clears etc/localtime and createSymlinkWithSudo then
  // removes whatever is at the link's place again. The link's content has no root_ prefix, as it
  // is followed from inside the image.
  ASSERT_TRUE(pm_.ConfigureTimezone("Europe/Berlin"));
  EXPECT_THAT(
      host_.argvs(),
      ElementsAre(sudo({"cp", temp("timezone"), at("etc/timezone")}),
                  sudo({"chmod", "644", at("etc/timezone")}),
                  sudo({"rm", "-f", at("etc/localtime")}), sudo({"rm", "-f", at("etc/localtime")}),
                  sudo({"ln", "-s", "/usr/share/zoneinfo/Europe/Berlin", at("etc/localtime")})));
  EXPECT_EQ(copied_[at("etc/timezone")], "Europe/Berlin\n");
}

// The link names the zone file as the image sees it; a zone without one in the image fails
// before anything is written, instead of leaving a dangling link.
TEST_F(PackageManagerTest, ZoneFileIsJoinedCleanedAndMustExistInTheImage) {
  for (const char* zone : {"UTC", "America/New_York", "Etc/UTC"}) {
    test::Write(root_ / "usr/share/zoneinfo" / zone, "TZif");
  }
  fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", root_ / "usr/share/zoneinfo/Zulu");
  // Makes the "../" case meaningful: the file it leads to does exist in the image, so it is
  // refused for lying outside the zone directory.
  test::Write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  // The error quotes the zone as the caller gave it, but the file as the cleaned path that was
  // looked up.
  const auto none = [](const std::string& zone, const std::string& file) {
    return "unknown timezone \"" + zone + "\": the root filesystem has no zone file " + file;
  };
  struct Case {
    std::string Zone;
    std::string Link;     // the link's content when the zone is known
    std::string Message;  // else the error
  };
  // The zone is joined to /usr/share/zoneinfo and then cleaned: a leading or trailing slash, "//"
  // and "/./" vanish. From there three ".." reach "/" and the other two stay there, giving
  // /etc/passwd. "America" and "." name directories, which are not zone files.
  const std::vector<Case> cases = {
      {"UTC", "/usr/share/zoneinfo/UTC", ""},
      {"/UTC", "/usr/share/zoneinfo/UTC", ""},
      {"America//New_York/", "/usr/share/zoneinfo/America/New_York", ""},
      {"America/./New_York", "/usr/share/zoneinfo/America/New_York", ""},
      {"Zulu", "/usr/share/zoneinfo/Zulu", ""},  // a link to a zone file inside the image
      {"Mars/Olympus", "", none("Mars/Olympus", "/usr/share/zoneinfo/Mars/Olympus")},
      {"America", "", none("America", "/usr/share/zoneinfo/America")},
      {".", "", none(".", "/usr/share/zoneinfo")},
      {"../../../../../etc/passwd", "", none("../../../../../etc/passwd", "/etc/passwd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Zone);
    host_.clear();
    const Status s = pm_.ConfigureTimezone(c.Zone);
    if (c.Message.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      // The link is the last command. It keeps the name that was asked for: Zulu is itself a link
      // to Etc/UTC, yet localtime points to Zulu.
      EXPECT_EQ(host_.argvs().back(), sudo({"ln", "-s", c.Link, at("etc/localtime")}));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.Message);
      EXPECT_TRUE(host_.commands().empty());
    }
  }
  // Looked up in the image, never on the host.
  fs::remove_all(root_ / "usr/share/zoneinfo");
  // Seen from the image this link points to itself, so no zone can be found. Opened as a plain
  // host path it would lead to the host's own zone files, and UTC could wrongly be accepted.
  fs::create_symlink("/usr/share/zoneinfo", root_ / "usr/share/zoneinfo");
  EXPECT_FALSE(pm_.ConfigureTimezone("UTC"));
}

TEST_F(PackageManagerTest, ConfigureTimezoneFailures) {
  test::Write(root_ / "usr/share/zoneinfo/UTC", "TZif");
  host_.fail({"sudo", "rm"});
  ASSERT_TRUE(pm_.ConfigureTimezone("UTC"));  // the removals do not count
  // The rm failure set above is still in force, so both commands now fail and the message names
  // the removal as the cause.
  host_.fail({"sudo", "ln"});
  auto linked = pm_.ConfigureTimezone("UTC");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "failed to create localtime symlink: failed to create symlink with sudo: failed to "
            "remove file with sudo: rm " +
                at("etc/localtime") + ": exit status 1");
  // Added to the earlier failures, but cp runs first and ends the call, so its error is the one
  // reported.
  host_.fail({"sudo", "cp"});
  auto written = pm_.ConfigureTimezone("UTC");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "failed to write timezone: failed to copy file with sudo: "
            "cp " +
                at("etc/timezone") + ": exit status 1");
}

// A Uid or Gid of 0 stands for "not given", and an empty Password means that chpasswd is not run.
struct UserCase {
  const char* Name;
  std::int64_t Uid;
  std::int64_t Gid;
  std::vector<std::string> Groups;
  std::string Password;
  std::vector<Argv> Tails;
};

TEST_F(PackageManagerTest, CreateUserRunsTheAccountToolsInTheRootFilesystem) {
  // Whether groupadd is needed depends on the gid, not on the name: 1001 belongs to staff and 100
  // to users, so alice and erin join those groups, while 2000 is free and dave's group is made.
  // The file stays as it is, since groupadd is merely recorded, so the second elevation round
  // expects the same commands.
  test::Write(root_ / "etc/group", "root:x:0:\nusers:x:100:\nstaff:x:1001:carol\n");
  const std::vector<UserCase> cases = {
      {"alice",
       1001,
       1001,
       {},
       "",
       {{"useradd", "--create-home", "--shell", "/bin/zsh", "--uid", "1001", "--gid", "1001",
         "--comment", "Some One", "alice"}}},
      // No uid or gid: useradd chooses the uid and makes the account's own group.
      {"bob",
       0,
       0,
       {"sudo", "audio"},
       "",
       {{"useradd", "--create-home", "--shell", "/bin/zsh", "--comment", "Some One", "bob"},
        {"usermod", "--append", "--groups", "sudo,audio", "bob"}}},
      // A gid that no group has yet: the account's group is made with it first.
      {"dave",
       0,
       2000,
       {},
       "pw",
       {{"groupadd", "--gid", "2000", "dave"},
        {"useradd", "--create-home", "--shell", "/bin/zsh", "--gid", "2000", "--comment",
         "Some One", "dave"},
        {"chpasswd"}}},
      {"erin",
       1500,
       100,
       {"video"},
       "",
       {{"useradd", "--create-home", "--shell", "/bin/zsh", "--uid", "1500", "--gid", "100",
         "--comment", "Some One", "erin"},
        {"usermod", "--append", "--groups", "video", "erin"}}},
  };
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    host_.setElevation(elevation);
    for (const auto& c : cases) {
      host_.clear();
      ASSERT_TRUE(
          pm_.CreateUser(c.Name, c.Password, "/bin/zsh", c.Groups, c.Uid, c.Gid, "Some One"));
      std::vector<Argv> expected;
      for (const auto& tail : c.Tails) expected.push_back(test::Sandboxed(root_, tail, elevation));
      EXPECT_EQ(host_.argvs(), expected) << c.Name;
      for (const auto& command : host_.commands()) {
        EXPECT_EQ(command.Output, OutputMode::PassThrough);
      }
    }
  }
}

// Command lines can be read by other processes on the machine and logs are kept, so the password
// must appear in neither.
TEST_F(PackageManagerTest, PasswordTravelsOnlyOnTheStandardInputOfChpasswd) {
  const std::string password = "Corr3ct-Horse";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pm_.CreateUser("alice", password, "/bin/bash", {}, 0, 0, ""));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(host_.commands().size(), 2u);
  const Command& chpasswd = host_.commands().back();
  EXPECT_EQ(chpasswd.argv(), inSandbox({"chpasswd"}));
  // chpasswd takes one name:password pair per line, ended by a line break.
  EXPECT_EQ(chpasswd.Input, "alice:" + password + "\n");
  EXPECT_FALSE(host_.commands().front().Input);
  EXPECT_EQ(host_.commands().front().argv(), inSandbox({"useradd", "--create-home", "--shell",
                                                        "/bin/bash", "--comment", "", "alice"}));
  for (const auto& argv : host_.argvs()) {
    // A substring match also catches a password embedded in a longer argument, such as an option
    // with its value.
    EXPECT_THAT(argv, Not(testing::Contains(HasSubstr(password))));
  }
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(log, HasSubstr("Creating user: alice (UID: 0, GID: 0)"));
  EXPECT_THAT(log, HasSubstr("User alice created successfully"));
}

TEST_F(PackageManagerTest, CreateUserFailures) {
  struct Case {
    Argv Failing;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{"groupadd"}, "groupadd failed: exit status 9"},
      {{"useradd"}, "useradd failed: exit status 9"},
      {{"usermod"}, "usermod failed: exit status 9"},
      {{"chpasswd"}, "password setting failed: exit status 9"},
  };
  for (const auto& c : cases) {
    // A new host per case, or a failure left from the previous row would stop the call before the
    // tool under test is reached.
    FakeHost fresh;
    fresh.fail(inSandbox(c.Failing), 9);
    PackageManager manager(root_.string(), work_.string(), 4, fresh);
    // Chosen so that all four tools are due: the tree has no etc/group, so gid 1001 needs
    // groupadd, "audio" needs usermod and the password needs chpasswd.
    auto s = manager.CreateUser("alice", "s3cret", "/bin/bash", {"audio"}, 1001, 1001, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Message);
  }
}

TEST_F(PackageManagerTest, UnsafeNamesAndPasswordsAreRefusedBeforeAnyCommand) {
  auto name = pm_.CreateUser("-o", "", "/bin/bash", {}, 0, 0, "");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(),
            "invalid user name \"-o\": a user name must not begin with \"-\"");
  // On chpasswd's input this would become the two lines alice:pw and root:owned, and so set root's
  // password as well. The error names the user but does not repeat the password.
  auto password = pm_.CreateUser("alice", "pw\nroot:owned", "/bin/bash", {}, 0, 0, "");
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message(),
            "invalid password for user alice: a password must not hold a line break");
  EXPECT_TRUE(host_.commands().empty());
}

}  // namespace
}  // namespace vantrel
