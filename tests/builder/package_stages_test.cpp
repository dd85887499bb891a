/*
 * Drives the apt, sources, locale, timezone and users stages through Builder::executeStage and
 * checks what each leaves behind. A test passes an options map to run(), then reads the command
 * lines and input that reached the fake host, the files under a temporary root filesystem, and the
 * captured stderr log. A stage that completes writes a marker file into its own stage directory; a
 * failing one returns a wrapped error and leaves that directory empty. Replies and failures have
 * to be registered on the host before run(), because the stage issues its commands inside that
 * call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/fake_host.hpp"
#include "builder/builder.hpp"
#include "packages/host_mirror.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::HasSubstr;
using testing::Not;

// The type strings do double duty: executeStage picks the stage by them, and dir() builds the
// stage directory name from them.
constexpr const char* kApt = "org.osbuild.debian.apt";
constexpr const char* kSources = "org.osbuild.debian.sources";
constexpr const char* kUsers = "org.osbuild.debian.users";
constexpr const char* kLocale = "org.osbuild.debian.locale";
constexpr const char* kTimezone = "org.osbuild.debian.timezone";

// Member order matters here: members are initialized top to bottom and the later ones use the
// earlier ones. work needs tmp, root needs work, and builder needs recipe, work and host.
// Destruction runs in reverse, so the builder goes before the host and the temporary directory.
class StageTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "etc");
    test::write(root / "etc/resolv.conf", "");  // the image's own: apt runs need no stand-in
    builder->setRootfs(root.string());
  }

  // Runs one stage at position 0 through the builder's dispatch, logging into `log`.
  Status run(const std::string& type, Map options) {
    // stage is a fixture member that is reused, so both fields are overwritten on each call and no
    // option of an earlier run carries over.
    stage.Type = type;
    stage.Options = std::move(options);
    fs::remove_all(dir(type));  // markers of an earlier run must not count
    // Capture has to start before the stage runs and be closed right after it. log then holds the
    // output of the latest run only, so a test that runs several stages must check it between
    // runs.
    testing::internal::CaptureStderr();
    Status s = builder->executeStage(stage, 0);
    log = testing::internal::GetCapturedStderr();
    return s;
  }

  // The "00-" prefix matches the position 0 that run() passes to executeStage; with another
  // position there, the helpers below would look in the wrong directory.
  fs::path dir(const std::string& type) const { return work / "stages" / ("00-" + type); }
  std::optional<std::string> marker(const std::string& type, const std::string& file) const {
    return test::slurp(dir(type) / file);
  }
  // fs::is_empty throws for a path that doesn't exist. Since run() removes the directory first,
  // this also requires that the dispatch created it again, even for a stage that failed or
  // skipped.
  bool stageDirEmpty(const std::string& type) const { return fs::is_empty(dir(type)); }

  Argv inSandbox(const Argv& args) const { return test::sandboxed(root, args); }
  // What each temp file held when `sudo cp` took it, by the name of the temp file.
  std::map<std::string, std::string> copied;
  // Call this before run(). The reply is keyed on the leading words "sudo cp", so it applies
  // whatever paths follow them.
  void recordCopies() {
    FakeHost::Reply reply;
    reply.effect = [this](const Command& c) {
      // args leaves out the program: for `sudo cp SRC DST`, args.at(0) is "cp" and args.at(1) is
      // SRC. The content is read while the command is being handled, so the check doesn't depend
      // on the temp file outliving the stage. An unreadable file is recorded as empty text.
      copied[fs::path(c.args.at(1)).filename().string()] = test::slurp(c.args.at(1)).value_or("");
    };
    host.on({"sudo", "cp"}, reply);
  }

  test::NoProxyEnvironment noProxies;
  test::TempDir tmp;
  fs::path work = tmp / "work";
  fs::path root = work / "rootfs";
  FakeHost host;
  Recipe recipe;
  // Built over the fake host, so the commands that the stages issue are recorded there. SetUp()
  // still has to hand it the root filesystem before a stage runs.
  std::unique_ptr<Builder> builder = NewBuilder(recipe, work.string(), 4, host);
  Stage stage;
  std::string log;
};

// --- apt ---------------------------------------------------------------------------------

TEST_F(StageTest, AptWithoutPackagesSkipsWithoutAMarker) {
  // Four shapes count as "no packages": no option, text instead of a list, an empty list, and a
  // map. None is an error.
  for (const Map& options : {Map{}, Map{{"packages", "vim"}}, Map{{"packages", List{}}},
                             Map{{"packages", Map{{"vim", true}}}}}) {
    ASSERT_TRUE(run(kApt, options));
    EXPECT_THAT(log, HasSubstr("No packages specified, skipping apt stage"));
    EXPECT_TRUE(stageDirEmpty(kApt));
  }
  EXPECT_TRUE(host.commands().empty());
}

// The list isn't empty, so the stage gets past the skip check, and only then are the number items
// dropped. With nothing left, even the requested update is not run, yet the stage counts as
// completed, unlike the skip above.
TEST_F(StageTest, AptWithOnlyNonTextItemsInstallsNothingButLeavesTheMarker) {
  ASSERT_TRUE(run(kApt, {{"packages", List{1, 2.5}}, {"update", true}}));
  EXPECT_TRUE(host.commands().empty());
  EXPECT_THAT(log, HasSubstr("Installing packages: []"));
  EXPECT_THAT(log, HasSubstr("No packages to install"));
  EXPECT_EQ(marker(kApt, "apt-completed"), "apt stage completed");
}

TEST_F(StageTest, AptRunsUpdateInstallCleanInOrder) {
  ASSERT_TRUE(
      run(kApt, {{"packages", List{"vim", 3, "git", ""}}, {"update", true}, {"clean", true}}));
  // The number 3 is dropped from the package list, while the empty text is kept and passed on as
  // an empty argument.
  EXPECT_EQ(host.argvs(),
            (std::vector<Argv>{
                inSandbox({"apt-get", "update"}),
                inSandbox({"apt-get", "install", "-y", "--no-install-recommends", "vim", "git", ""}),
                inSandbox({"apt-get", "clean"})}));
  EXPECT_EQ(marker(kApt, "apt-completed"), "apt stage completed");
}

// The text "true" and the number 1 don't switch a flag on, so only the install command is
// expected.
TEST_F(StageTest, AptFlagsCountOnlyAsBooleans) {
  ASSERT_TRUE(run(kApt, {{"packages", List{"vim"}}, {"update", "true"}, {"clean", 1}}));
  EXPECT_EQ(host.argvs(), (std::vector<Argv>{inSandbox(
                              {"apt-get", "install", "-y", "--no-install-recommends", "vim"})}));
}

TEST_F(StageTest, AptFailuresKeepTheWholeChainAndWriteNoMarker) {
  // The whole sandboxed command line is given, so just the update fails. The single recorded
  // command below shows that install isn't attempted after it.
  host.fail(inSandbox({"apt-get", "update"}), 100);
  auto s = run(kApt, {{"packages", List{"vim"}}, {"update", true}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "apt execution failed: failed to update package lists: apt-get update failed: exit "
            "status 100");
  EXPECT_EQ(host.commands().size(), 1u);
  EXPECT_TRUE(stageDirEmpty(kApt));

  host.clear();
  // apt-get would read a name with a leading dash as an option. The stage rejects it before any
  // command runs, so vim isn't installed either.
  auto option = run(kApt, {{"packages", List{"--allow-unauthenticated", "vim"}}});
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(),
            "apt execution failed: invalid package name \"--allow-unauthenticated\": a package "
            "name must not begin with \"-\"");
  EXPECT_TRUE(host.commands().empty());
}

// --- sources -----------------------------------------------------------------------------

class SourcesStageTest : public StageTest {
 protected:
  // The base SetUp() comes first because it creates the root tree. File commands are then really
  // carried out, which lets list() read the resulting files from disk instead of inspecting
  // command lines.
  void SetUp() override {
    StageTest::SetUp();
    test::carry_out_file_commands(host, tmp.path());
  }
  std::vector<Argv> probes() const { return test::argvs_of(host, "curl"); }
  std::optional<std::string> list(const std::string& relative) const {
    return test::slurp(root / "etc/apt" / relative);
  }
  // Starts each sources test with the variable unset. The stage itself can set it for the whole
  // process, as the recipe proxy test shows.
  test::ScopedEnv env{"APT_CACHER_NG_URL", std::nullopt};
};

TEST_F(SourcesStageTest, WithoutOptionsUsesTheDefaultMirrorAndComponents) {
  host.fail({"curl"}, 7);  // no proxy anywhere
  // The default depends on the apt configuration of the machine running the tests, so the expected
  // value comes from the same lookup, and both outcomes are accepted.
  auto mirror = SourcesMirror("");
  // A components list with no text item in it counts as not given, so the default "main contrib
  // non-free" is expected.
  auto s = run(kSources, {{"suite", "bookworm"}, {"components", List{1, 2}}});
  if (!mirror) {
    // A host whose apt configuration names no archive: the stage asks for the option.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), mirror.error().message());
    EXPECT_TRUE(stageDirEmpty(kSources));
    return;
  }
  ASSERT_TRUE(s) << s.error().message();
  // Compared without printing: the host's archive is named in no test log.
  EXPECT_TRUE(list("sources.list") == "deb " + *mirror + " trixie main contrib non-free\n")
      << "sources.list does not name the default mirror with the default components";
  EXPECT_TRUE(fs::is_empty(root / "etc/apt/sources.list.d"));
  EXPECT_EQ(marker(kSources, "sources-completed"), "sources stage completed");
  EXPECT_THAT(log, HasSubstr("apt-cacher-ng not detected, using direct repository URLs"));
}

TEST_F(SourcesStageTest, RecipeProxyIsSetWithoutProbingAndWinsOverTheEnvironment) {
  test::ScopedEnv exported("APT_CACHER_NG_URL", "http://127.0.0.9:3142");
  auto s =
      run(kSources, {{"mirror", "https://mirror.example/debian"},
                     {"apt_cacher_ng", "http://127.0.0.1:3142"},
                     {"components", List{"main", 7, "non-free-firmware"}},
                     {"additional_sources", List{"deb http://repo.example/x trixie main", 5,
                                                 "deb-src http://repo.example/x trixie main"}}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(probes().empty());
  // The recipe's address replaces the exported one in the process environment, not just in the
  // written files.
  EXPECT_STREQ(std::getenv("APT_CACHER_NG_URL"), "http://127.0.0.1:3142");
  EXPECT_THAT(log, HasSubstr("apt-cacher-ng URL set from recipe: http://127.0.0.1:3142 "
                             "(optional enhancement)"));
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main "
            "non-free-firmware\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"),
            "deb http://127.0.0.1:3142/repo.example/x trixie main\n");
  // Only the "deb" line is routed through the proxy; the "deb-src" line is written unchanged. It
  // gets number 1 although it is the third item, because the skipped 5 takes no number, so no
  // additional-2.list exists.
  EXPECT_EQ(list("sources.list.d/additional-1.list"),
            "deb-src http://repo.example/x trixie main\n");
  EXPECT_FALSE(list("sources.list.d/additional-2.list"));
  EXPECT_EQ(marker(kSources, "sources-completed"), "sources stage completed");
}

TEST_F(SourcesStageTest, ProxyOptionOfAnotherTypeDoesNothing) {
  host.fail({"curl"}, 7);
  // A number isn't accepted as a proxy address: the variable stays unset and the stage goes on to
  // probing, as if the option were absent.
  ASSERT_TRUE(run(kSources, {{"mirror", "http://mirror.example/debian"}, {"apt_cacher_ng", 3142}}));
  EXPECT_EQ(std::getenv("APT_CACHER_NG_URL"), nullptr);
  // The candidates were probed, all in the fake.
  EXPECT_FALSE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://mirror.example/debian trixie main contrib non-free\n");
}

TEST_F(SourcesStageTest, WriteFailureIsWrappedAndLeavesNoMarker) {
  test::ScopedEnv proxy("APT_CACHER_NG_URL", "http://127.0.0.1:3142");
  // A directory sitting where the file should go makes the copy fail, which gives a real write
  // error to follow through the wrapping.
  fs::create_directories(root / "etc/apt/sources.list");
  auto s = run(kSources, {{"mirror", "http://mirror.example/debian"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sources configuration failed: failed to write main "
                                 "sources.list: cp " +
                                     (root / "etc/apt/sources.list").string() +
                                     ": Is a directory");
  EXPECT_TRUE(stageDirEmpty(kSources));
}

// --- locale and timezone -----------------------------------------------------------------

TEST_F(StageTest, LocaleDefaultsAndOptions) {
  struct Case {
    Map options;
    std::string localeGen;
    std::string defaultLocale;
  };
  // Values of the wrong type or empty text fall back to en_US.UTF-8. In the last case the number 1
  // is dropped, and de_DE.UTF-8 is written twice, since an additional locale equal to the main
  // language isn't removed.
  const std::vector<Case> cases = {
      {{}, "en_US.UTF-8 UTF-8\n", "LANG=en_US.UTF-8\n"},
      {{{"language", 5}, {"default_locale", ""}, {"additional_locales", "de_DE.UTF-8"}},
       "en_US.UTF-8 UTF-8\n",
       "LANG=en_US.UTF-8\n"},
      {{{"language", "de_DE.UTF-8"},
        {"default_locale", "C.UTF-8"},
        {"additional_locales", List{"en_GB.UTF-8", 1, "de_DE.UTF-8"}}},
       "de_DE.UTF-8 UTF-8\nen_GB.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n",
       "LANG=C.UTF-8\n"},
  };
  recordCopies();
  for (const auto& c : cases) {
    // Resets the recorded commands so that the index below counts from this run. The copy reply
    // registered before the loop has to stay in force, or later cases would not record their
    // files.
    host.clear();
    ASSERT_TRUE(run(kLocale, c.options));
    EXPECT_EQ(copied["temp_locale.gen"], c.localeGen);
    EXPECT_EQ(copied["temp_locale"], c.defaultLocale);
    // locale-gen is the third command of the run, executed inside the sandbox.
    EXPECT_EQ(host.argvs().at(2), inSandbox({"locale-gen"}));
    EXPECT_EQ(marker(kLocale, "locale-completed"), "locale stage completed");
  }
}

TEST_F(StageTest, LocaleWithoutLocaleGenFails) {
  host.fail(inSandbox({"locale-gen"}), 127);
  auto s = run(kLocale, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "locale configuration failed: locale-gen failed: exit status 127");
  EXPECT_TRUE(stageDirEmpty(kLocale));
}

TEST_F(StageTest, TimezoneDefaultsToUTC) {
  for (const char* zone : {"UTC", "America/New_York"}) {
    // The stage looks the zone up in the image, not on the host, so each zone used below needs a
    // file in the test tree.
    test::write(root / "usr/share/zoneinfo" / zone, "TZif");
  }
  recordCopies();
  for (const auto& [options, zone] : std::vector<std::pair<Map, std::string>>{
           {{}, "UTC"},
           {{{"timezone", ""}}, "UTC"},
           {{{"timezone", List{}}}, "UTC"},
           {{{"timezone", "America/New_York"}}, "America/New_York"}}) {
    host.clear();
    ASSERT_TRUE(run(kTimezone, options));
    EXPECT_EQ(copied["temp_timezone"], zone + "\n");
    // The link target is the path as seen inside the image, without the root prefix, while the
    // link itself is created at its host path under root.
    EXPECT_EQ(host.argvs().back(), (Argv{"sudo", "ln", "-s", "/usr/share/zoneinfo/" + zone,
                                         (root / "etc/localtime").string()}));
    EXPECT_EQ(marker(kTimezone, "timezone-completed"), "timezone stage completed");
  }
  host.fail({"sudo", "ln"});
  auto s = run(kTimezone, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "timezone configuration failed: failed to create localtime symlink: failed to create "
            "symlink with sudo: ln " +
                (root / "etc/localtime").string() + ": exit status 1");

  // A zone that the image has no file for fails the stage, and nothing is written.
  host.clear();
  auto unknown = run(kTimezone, {{"timezone", "Europe/Atlantis"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "timezone configuration failed: unknown timezone \"Europe/Atlantis\": the root "
            "filesystem has no zone file /usr/share/zoneinfo/Europe/Atlantis");
  EXPECT_TRUE(host.commands().empty());
  EXPECT_TRUE(stageDirEmpty(kTimezone));
}

// --- users -------------------------------------------------------------------------------

TEST_F(StageTest, UsersWithoutAccountsStillLeaveTheMarker) {
  // The last shape names alice directly under the option. Accounts are read one level deeper,
  // under an inner "users" key, so this holds no account and isn't an error.
  for (const Map& options : {Map{}, Map{{"users", nullptr}}, Map{{"users", Map{}}},
                             Map{{"users", Map{{"alice", Map{{"uid", 1001}}}}}}}) {
    ASSERT_TRUE(run(kUsers, options));
    EXPECT_EQ(marker(kUsers, "users-completed"), "users stage completed");
  }
  EXPECT_TRUE(host.commands().empty());
  run(kUsers, {});
  EXPECT_THAT(log, HasSubstr("No users specified, skipping users stage"));
}

TEST_F(StageTest, UsersCreatesEachAccount) {
  // The image already has a group with ID 1001, and the commands expected below include none that
  // creates one.
  test::write(root / "etc/group", "root:x:0:\nalice:x:1001:\n");
  const std::string password = "Tr0ub4dor&3";
  ASSERT_TRUE(run(
      kUsers,
      {{"users",
        Map{{"Users", Map{{"alice", Map{{"uid", 1001},
                                        {"gid", 1001},
                                        {"groups", List{"sudo", "audio"}},
                                        {"password", password},
                                        {"comment", "Alice A."}}},
                          {"bob", Map{{"shell", "/bin/zsh"}, {"default_shell", "ignored"}}}}}}}}));
  // Options decide which commands appear. alice gets useradd, usermod for her extra groups and
  // chpasswd for her password; bob has neither groups nor a password, so useradd is his only
  // command. His unset IDs are logged as 0 but produce no --uid or --gid, and an unset comment is
  // passed as empty text.
  EXPECT_EQ(
      host.argvs(),
      (std::vector<Argv>{
          inSandbox({"useradd", "--create-home", "--shell", "/bin/bash", "--uid", "1001", "--gid",
                    "1001", "--comment", "Alice A.", "alice"}),
          inSandbox({"usermod", "--append", "--groups", "sudo,audio", "alice"}),
          inSandbox({"chpasswd"}),
          inSandbox({"useradd", "--create-home", "--shell", "/bin/zsh", "--comment", "", "bob"})}));
  // The password travels on the standard input of chpasswd, so it shows up in no argument list.
  EXPECT_EQ(host.commands().at(2).input, "alice:" + password + "\n");
  EXPECT_THAT(log, HasSubstr("Creating user alice with UID: 1001, GID: 1001"));
  EXPECT_THAT(log, HasSubstr("Creating user bob with UID: 0, GID: 0"));
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_EQ(marker(kUsers, "users-completed"), "users stage completed");
}

TEST_F(StageTest, UsersFailureNamesTheAccountAndNeverThePassword) {
  const std::string password = "hunter2-secret";
  // The final argument makes this match bob alone; alice's useradd differs only there and
  // succeeds.
  host.fail(inSandbox({"useradd", "--create-home", "--shell", "/bin/bash", "--comment", "", "bob"}),
            9);
  auto s = run(kUsers, {{"users", Map{{"users", Map{{"alice", Map{{"password", password}}},
                                                    {"bob", Map{{"password", password}}}}}}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create user bob: useradd failed: exit status 9");
  // The three are useradd and chpasswd for alice, then the failing useradd for bob.
  EXPECT_EQ(host.commands().size(), 3u);  // alice stays created, bob's password is not set
  EXPECT_TRUE(stageDirEmpty(kUsers));
  EXPECT_THAT(log, Not(HasSubstr(password)));

  host.clear();
  // The error names the path and the type found, but not the value 42.
  auto typed = run(kUsers, {{"users", Map{{"users", Map{{"carol", Map{{"password", 42}}}}}}}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "failed to parse users options: users.users.carol.password: expected text, got a "
            "number");
}

TEST_F(StageTest, UsersDocumentErrors) {
  struct Case {
    Value users;
    std::string message;
  };
  // The cases fail at different steps. NaN is refused while the options are marshalled, before any
  // field is parsed, so its message names no field. The name "-alice" parses well and is refused
  // only when the account is about to be created, still ahead of any command.
  const std::vector<Case> cases = {
      {Value("alice"), "failed to parse users options: users: expected a map, got text"},
      {Value(Map{{"users", Map{{"alice", Map{{"uid", "1001"}}}}}}),
       "failed to parse users options: users.users.alice.uid: expected a whole number, got text"},
      {Value(Map{{"users", Map{{"alice", Map{{"uid", 1.5}}}}}}),
       "failed to parse users options: users.users.alice.uid: expected a whole number, got a "
       "fractional number"},
      {Value(Map{{"users", Map{{"alice", Map{{"gid", std::nan("")}}}}}}),
       "failed to marshal users data: unsupported value: NaN"},
      {Value(Map{{"users", Map{{"-alice", Map{}}}}}),
       "failed to create user -alice: invalid user name \"-alice\": a user name must not begin "
       "with \"-\""},
  };
  for (const auto& c : cases) {
    auto s = run(kUsers, {{"users", c.users}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(stageDirEmpty(kUsers));
  }
  EXPECT_TRUE(host.commands().empty());
}

}  // namespace
}  // namespace vantrel
