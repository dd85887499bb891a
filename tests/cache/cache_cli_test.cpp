/*
 * Starts the built program as a child process and compares its exit status, output and error text
 * with what a user should see. The fixture makes entries in-process in dir_, and cache() passes
 * the same directory by --cache-dir, so the test and the program share state through the disk
 * alone. References to entries must be released before a test expects those entries to be removed.
 * The last two tests skip the child process and call the settings and default-directory functions
 * directly, with the environment set for a scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/build_settings.hpp"
#include "base/cache_dir.hpp"
#include "base/size.hpp"
#include "cache/store_fixture.hpp"
#include "cli/commands.hpp"
#include "support/test_support.hpp"

// `vantrel cache` and the cache flags of `vantrel build`, run as the program (entries made
// through the store as a build makes them), and the settings that the flags give.
namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A valid recipe whose base image can't be fetched: a build gets through its checks, opens the
// cache and then fails at the base image.
const char* const kRecipe = R"(name: cached
base-image: localhost/none:1
stages:
  - type: org.osbuild.debian.locale
output:
  formats: [raw]
)";

// Runs the program with a PATH that holds nothing but the links in bin_, so results don't depend
// on a container runtime installed on the machine.
class CacheCli : public test::StoreFixture {
 protected:
  void SetUp() override {
    // The store's and the build's few host programs, and no container runtime.
    fs::create_directories(bin_);
    for (const char* program : {"rm", "du", "mount", "umount", "install", "cp", "sh"}) {
      // A program that the machine lacks is skipped without a message, so its absence shows up
      // later as a failing command.
      if (auto found = FindOnPath(program)) fs::create_symlink(*found, bin_ / program);
    }
  }

  test::ProgramResult run(std::vector<std::string> args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), VANTREL_BINARY);
    test::ProgramOptions options;
    options.Cwd = tmp_.path();
    options.Env = std::move(env);
    options.Env["PATH"] = bin_.string();
    // Both cache variables are unset unless the test names them, so the developer's own
    // environment can't change a result. The check is on the key, so a test may also pass nullopt
    // itself to ask for an unset variable.
    if (options.Env.count("VANTREL_NO_CACHE") == 0) options.Env["VANTREL_NO_CACHE"] = std::nullopt;
    if (options.Env.count("VANTREL_CACHE_DIR") == 0)
      options.Env["VANTREL_CACHE_DIR"] = std::nullopt;
    return test::RunProgram(args, options);
  }

  // Puts the action and the test's cache directory before the extra flags. Command lines with no
  // action, or with two, have to go through run() instead.
  test::ProgramResult cache(const std::string& action, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"cache", action, "--cache-dir", dir_.string()});
    return run(flags);
  }

  // A usage error exits with 2, starts standard error with the message followed by the usage line,
  // and leaves standard output empty. The blank after the command makes the whole command name
  // match, not just a prefix of it.
  static void expectUsageError(const test::ProgramResult& r, const std::string& message,
                               const std::string& command) {
    EXPECT_EQ(r.ExitCode, 2) << r.Err;
    EXPECT_THAT(r.Err, StartsWith("Error: " + message + "\nUsage: vantrel " + command + " "));
    EXPECT_EQ(r.Out, "");
  }

  std::string recipe() {
    test::Write(tmp_ / "cached.yml", kRecipe);
    return (tmp_ / "cached.yml").string();
  }

  // Built from tmp_, which the base class has already constructed by the time this initializer
  // runs.
  fs::path bin_ = tmp_ / "bin";
};

TEST_F(CacheCli, ListOfAnEmptyCacheMakesIt) {
  const auto r = cache("list");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "No cache entries in " + dir_.string() + "\n");
  EXPECT_EQ(r.Err, "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700:
  // access for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(namesIn(dir_ / "tmp").empty()) << "the command left its scratch space behind";
}

TEST_F(CacheCli, ListShowsKeySizeAgeUseAndWhatEachHolds) {
  const std::string base = keyOf("base"), stage = keyOf("stage");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  {
    // The block closes the store before the use times are changed and the program is run.
    auto store = open();
    for (const auto& [key, parent] : {std::pair{base, std::string()}, std::pair{stage, base}}) {
      auto pending = store->begin();
      ASSERT_TRUE(pending);
      fill(**pending, key, key == base ? 100 * 1024 : 10 * 1024);
      cache::EntryMeta meta = metaOf(key, parent);
      // Ages are shown in one unit, rounded down: 2 hours and 10 seconds give "2h". The use times
      // below work the same way, 3 days and 10 seconds giving "3d" and 10 minutes and 10 seconds
      // giving "10m".
      meta.Created = now - 2 * 3600 - 10;
      ASSERT_TRUE(store->commit(**pending, meta, false));
    }
  }
  setUsed(base, now - 3 * 86400 - 10);
  setUsed(stage, now - 10 * 60 - 10);
  auto store = open();
  // The expected rows follow the store's own listing, so this test checks that the command keeps
  // that order without fixing what the order is. The list is taken after setUsed, in the state the
  // command will see.
  const std::vector<cache::Listed> listed = store->list();
  store.reset();
  ASSERT_EQ(listed.size(), 2u);

  const auto r = cache("list");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  std::string want =
      fmt::format("{:<12}  {:>10}  {:>5}  {:>5}  {}\n", "KEY", "SIZE", "AGE", "USED", "HOLDS");
  std::int64_t total = 0;
  for (const cache::Listed& item : listed) {
    const bool isBase = item.Meta.Key == base;
    // The key is cut to its first 12 characters, and the last column is the description that
    // metaOf gave the entry, which holds the first 8.
    want += fmt::format("{:<12}  {:>10}  {:>5}  {:>5}  test entry {}\n",
                        item.Meta.Key.substr(0, 12), FormatSize(item.Meta.Bytes), "2h",
                        isBase ? "3d" : "10m", item.Meta.Key.substr(0, 8));
    total += item.Meta.Bytes;
  }
  want += fmt::format("2 entries, {} in {}\n", FormatSize(total), dir_.string());
  EXPECT_EQ(r.Out, want);
  EXPECT_EQ(r.Err, "");
}

TEST_F(CacheCli, PruneByAgeAndSizeAndClear) {
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c"), child = keyOf("child");
  std::map<std::string, std::int64_t> bytes;
  {
    auto store = open();
    for (const std::string& key : {a, b, c})
      bytes[key] = put(*store, key, "", 64 * 1024)->meta().Bytes;
    // The child names a as its parent, so the prune by age below has to deal with an entry that
    // another one builds on.
    bytes[child] = put(*store, child, a, 64 * 1024)->meta().Bytes;
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  setUsed(a, now - 3 * 86400);
  setUsed(child, now - 3 * 86400);
  setUsed(b, now - 3600);
  setUsed(c, now - 60);

  // Two days are 172800 seconds. Entries a and child were last used 259200 seconds ago and go,
  // while b at 3600 and c at 60 stay.
  auto r = cache("prune", {"--older-than", "2d"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            fmt::format("\U0001F9F9 Removed 2 cache entries ({}), {} kept\n",
                        FormatSize(bytes[a] + bytes[child]), FormatSize(bytes[b] + bytes[c])));
  EXPECT_EQ(keys(*open()), (std::set<std::string>{b, c}));

  // The limit equals the size of c, so b and c together exceed it. The one used longer ago, b,
  // goes, and c stays because a total equal to the limit is within it.
  r = cache("prune", {"--max-size", std::to_string(bytes[c])});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, fmt::format("\U0001F9F9 Removed 1 cache entries ({}), {} kept\n",
                               FormatSize(bytes[b]), FormatSize(bytes[c])));
  EXPECT_EQ(keys(*open()), (std::set<std::string>{c}));

  // Without a size, the build setting's limit applies: nothing that small goes.
  r = cache("prune");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, StartsWith("\U0001F9F9 Removed 0 cache entries (0 bytes), "));

  // An entry that a build holds stays, and the command says so.
  {
    auto store = open();
    // Entry a is made anew without the earlier size, so bytes[a] no longer describes it and the
    // check below takes the size from held.
    put(*store, a, "");
  }
  auto holder = open();
  // The reference marks the entry as in use, and clear has to respect that from another process.
  // It removes c, keeps a and still exits with 0.
  cache::EntryRef held = holder->find(a);
  ASSERT_NE(held, nullptr);
  r = cache("clear");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out,
            fmt::format("\U0001F9F9 Removed 1 cache entries ({}), {} kept\n"
                        "\u26A0\uFE0F  1 entries are in use by a running build and were kept\n",
                        FormatSize(bytes[c]), FormatSize(held->meta().Bytes)));
  // The reference is dropped before its store, and with both gone the next clear can remove the
  // entry.
  held.reset();
  holder.reset();
  r = cache("clear");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, StartsWith("\U0001F9F9 Removed 1 cache entries ("));
  EXPECT_EQ(cache("list").Out, "No cache entries in " + dir_.string() + "\n");
}

TEST_F(CacheCli, UsageErrors) {
  struct Case {
    std::string Action;
    std::vector<std::string> Flags;
    std::string Message;
  };
  // Actions are matched with their case, and so are units: sizes refuse the lower-case "1g", while
  // durations use lower-case letters and need a unit. The last two cases carry valid values, so
  // they fail only because list and clear don't take those flags.
  const std::vector<Case> cases = {
      {"frob", {}, "unknown cache action \"frob\" (list, prune or clear)"},
      {"List", {}, "unknown cache action \"List\" (list, prune or clear)"},
      {"prune", {"--max-size", "10X"}, "invalid --max-size \"10X\""},
      {"prune", {"--max-size", "-1"}, "invalid --max-size \"-1\""},
      {"prune", {"--max-size", "1g"}, "invalid --max-size \"1g\""},
      {"prune",
       {"--older-than", "7"},
       "invalid --older-than: invalid duration \"7\": expected a "
       "whole number and a unit s, m, h, d or w (for example 12h "
       "or 7d)"},
      {"prune",
       {"--older-than", "7y"},
       "invalid --older-than: invalid duration \"7y\": expected a "
       "whole number and a unit s, m, h, d or w (for example 12h "
       "or 7d)"},
      {"prune",
       {"--older-than", "-1d"},
       "invalid --older-than: invalid duration \"-1d\": expected "
       "a whole number and a unit s, m, h, d or w (for example "
       "12h or 7d)"},
      {"list", {"--max-size", "1G"}, "--max-size and --older-than belong to cache prune"},
      {"clear", {"--older-than", "1d"}, "--max-size and --older-than belong to cache prune"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Action + " " + fmt::format("{}", fmt::join(c.Flags, " ")));
    expectUsageError(cache(c.Action, c.Flags), c.Message, "cache");
  }
  expectUsageError(run({"cache", "--cache-dir", dir_.string()}), "accepts 1 arg(s), received 0",
                   "cache");
  expectUsageError(run({"cache", "list", "prune", "--cache-dir", dir_.string()}),
                   "accepts 1 arg(s), received 2", "cache");
  // Arguments are checked before the cache is opened, since opening it would create the directory.
  EXPECT_FALSE(fs::exists(dir_)) << "a refused command line made the cache";
}

TEST_F(CacheCli, RefusesACacheDirectoryThatOthersMayChange) {
  // The mode is set by chmod below because the umask limits what create_directories gives.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0777);
  for (const char* action : {"list", "prune", "clear"}) {
    const auto r = cache(action);
    // The command line is valid here, so the status is 1 and not the 2 of a usage error.
    EXPECT_EQ(r.ExitCode, 1) << action;
    EXPECT_EQ(r.Err, "Error: refusing cache directory " + dir_.string() +
                         ": it is writable by others (mode 777)\n");
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_TRUE(namesIn(dir_).empty());
}

// The cache flags of build are checked with the recipe, before any work.
TEST_F(CacheCli, BuildRefusesContradictoryOrInvalidCacheFlags) {
  const std::string file = recipe();
  const std::string noCache =
      "--no-cache cannot be combined with --cache-dir, --refresh, --cache-from or --cache-to";
  const fs::path work = tmp_ / "work";
  // The first two sets differ only in order, which must not matter. The other flags clash with
  // --no-cache even when no directory is given.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--no-cache", "--cache-dir", dir_.string()},
           {"--cache-dir", dir_.string(), "--no-cache"},
           {"--no-cache", "--refresh"},
           {"--no-cache", "--cache-from", "127.0.0.1:5000/team/cache"},
           {"--no-cache", "--cache-to", "127.0.0.1:5000/team/cache"}}) {
    std::vector<std::string> args = {"build", "-w", work.string(), file};
    args.insert(args.end(), flags.begin(), flags.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(flags, " ")));
    expectUsageError(run(args), noCache, "build");
  }
  for (const std::string flag : {"--cache-to", "--cache-from"}) {
    // These fail for a tag, for upper-case letters and for a leading "-", in that order.
    for (const std::string ref : {"127.0.0.1:5000/team/cache:latest", "Registry/Team", "-x/y"}) {
      expectUsageError(
          run({"build", "-w", work.string(), file, "--cache-dir", dir_.string(), flag, ref}),
          "invalid cache repository \"" + ref +
              "\": expected a registry and a repository without tag, such as "
              "127.0.0.1:5000/vantrel-cache",
          "build");
    }
  }
  // Neither directory exists after all those runs, so the refusals came before the build touched
  // the disk.
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(dir_));
}

// VANTREL_NO_CACHE turns the cache off unless a cache flag asks for it; the build opens the
// cache before it looks at the base image, so a build without a container runtime shows which.
TEST_F(CacheCli, BuildUsesTheCacheAsTheFlagsAndTheEnvironmentSay) {
  const std::string file = recipe();
  const fs::path fromEnv = tmp_ / "env-cache";
  struct Case {
    std::vector<std::string> Flags;
    std::optional<std::string> NoCache;
    std::optional<fs::path> Used;
  };
  // "1" and "yes" turn the cache off, while "0" and the empty text count as not set. With the
  // variable at "1", --cache-dir and --refresh each bring the cache back, the latter in the
  // directory from the environment.
  const std::vector<Case> cases = {
      {{"--cache-dir", dir_.string()}, std::nullopt, dir_},
      {{}, std::nullopt, fromEnv},
      {{}, "1", std::nullopt},
      {{}, "yes", std::nullopt},
      {{}, "0", fromEnv},
      {{}, "", fromEnv},
      {{"--cache-dir", dir_.string()}, "1", dir_},
      {{"--refresh"}, "1", fromEnv},
      {{"--no-cache"}, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} VANTREL_NO_CACHE={}", fmt::join(c.Flags, " "),
                             c.NoCache.value_or("(unset)")));
    // A work directory of its own for each case keeps one failed build from affecting the next.
    const fs::path work = tmp_ / fmt::format("work{}", n++);
    std::vector<std::string> args = {"build", "-w", work.string(), file};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    const auto r =
        run(args, {{"VANTREL_NO_CACHE", c.NoCache}, {"VANTREL_CACHE_DIR", fromEnv.string()}});
    EXPECT_EQ(r.ExitCode, 1);
    // The build fails at the same point whether or not it has a cache, so the log line checked
    // below is what tells the cases apart.
    EXPECT_THAT(r.Err, HasSubstr("Error: build failed: failed to extract base container: "));
    if (c.Used) {
      EXPECT_THAT(r.Err, HasSubstr("msg=\"Cache: " + c.Used->string() + "\""));
      EXPECT_TRUE(namesIn(*c.Used / "tmp").empty()) << "the build left its scratch space behind";
      EXPECT_TRUE(namesIn(*c.Used / "entries").empty());
    } else {
      EXPECT_THAT(r.Err, Not(HasSubstr("msg=\"Cache: ")));
    }
    std::error_code ec;
    // Both places are emptied, so a cache directory found in the next case was made by that case.
    fs::remove_all(fromEnv, ec);
    fs::remove_all(dir_, ec);
  }
}

// The settings a build gets, in-process.
TEST(CacheSettingsOf, FollowsTheFlagsTheEnvironmentAndTheBuildSettings) {
  test::TempDir tmp;
  const test::ScopedEnv dir("VANTREL_CACHE_DIR", (tmp / "default").string());
  // The variable is set only while CacheSettingsOf runs. The result has two levels: the outer one
  // says whether the flags are valid, the inner one whether there is a cache at all.
  const auto settingsFor = [](const cli::BuildFlags& flags, const std::optional<std::string>& off) {
    const test::ScopedEnv env("VANTREL_NO_CACHE", off);
    return cli::CacheSettingsOf(flags);
  };
  cli::BuildFlags flags;
  auto settings = settingsFor(flags, std::nullopt);
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->Dir, tmp / "default");
  EXPECT_FALSE((*settings)->Refresh);
  EXPECT_EQ((*settings)->From, "");
  EXPECT_EQ((*settings)->To, "");
  // The limits are parsed from the build settings instead of written as numbers, so this holds for
  // a build configured differently.
  EXPECT_EQ((*settings)->MaxBytes, ParseSize(settings::kCacheMaxSize).value());
  EXPECT_EQ((*settings)->AptMaxAge, ParseDuration(settings::kAptCheckpointMaxAge).value());

  settings = settingsFor(flags, "1");
  ASSERT_TRUE(settings);
  // No cache is a success with nothing inside, not an error.
  EXPECT_FALSE(*settings);

  flags.CacheDir = (tmp / "given").string();
  flags.Refresh = true;
  flags.CacheFrom = "127.0.0.1:5000/team/cache";
  flags.CacheTo = "localhost:5000/other";
  // The variable still says "1", but flags that ask for the cache outweigh it.
  settings = settingsFor(flags, "1");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->Dir, tmp / "given");
  EXPECT_TRUE((*settings)->Refresh);
  EXPECT_EQ((*settings)->From, "127.0.0.1:5000/team/cache");
  EXPECT_EQ((*settings)->To, "localhost:5000/other");

  cli::BuildFlags off;
  off.NoCache = true;
  settings = settingsFor(off, std::nullopt);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(*settings);
  // The same --no-cache becomes a usage error once another cache flag joins it.
  off.CacheTo = "localhost:5000/other";
  settings = settingsFor(off, std::nullopt);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().exitStatus(), cli::kUsageExitStatus);
}

TEST(DefaultCacheDir, TheVariableElseTheConfiguredPlaceElseBySystemOrUser) {
  {
    const test::ScopedEnv env("VANTREL_CACHE_DIR", "/srv/given");
    EXPECT_EQ(DefaultCacheDir(), "/srv/given");
  }
  // An empty variable counts as unset, so the next source in line decides.
  const test::ScopedEnv env("VANTREL_CACHE_DIR", "");
  // A directory fixed at build time comes before the choice by user, so the rest of the test
  // doesn't apply to such a build.
  if (*settings::kCacheDir != '\0') {
    EXPECT_EQ(DefaultCacheDir(), settings::kCacheDir);
    return;
  }
  const test::ScopedEnv xdg("XDG_CACHE_HOME", "/home/u/.xdg");
  // Root gets the system directory even though XDG_CACHE_HOME is set, and other users get a
  // directory below that variable's value.
  if (::geteuid() == 0) {
    EXPECT_EQ(DefaultCacheDir(), "/var/cache/vantrel");
  } else {
    EXPECT_EQ(DefaultCacheDir(), "/home/u/.xdg/vantrel");
  }
}

}  // namespace
}  // namespace vantrel
