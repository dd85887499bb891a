/*
 * Exercises how apt source lists are written into a temporary root tree, first by ConfigureSources
 * and then by restoreDirectSources, and compares the resulting files byte for byte. Commands go to
 * a FakeHost that records them, so the tests can script curl's answers while file commands still
 * take effect on disk. An empty proxy address makes ConfigureSources probe a list of candidates; a
 * given one is taken without asking. The restore works from what the same PackageManager object
 * wrote earlier, so a test must configure and restore through one object. Log expectations need
 * the capture to be in place before the call under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/build_settings.hpp"
#include "packages/package_manager.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* kMirror = "https://mirror.example/debian";
// Written without a trailing slash, because the expected URLs are this text followed by a slash
// and the repository. The restore test has a second proxy that ends in a slash.
constexpr const char* kProxy = "http://127.0.0.1:3142";

// The full command line expected for one candidate. It serves both as the expected value and as
// the key under which the fake host is told to answer, so a changed curl argument in the detection
// has to be changed here too.
Argv probe(const std::string& url) {
  return {"curl", "-s", "--connect-timeout", "5", "--max-time", "10", url};
}

class SourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only etc/apt exists at the start; sources.list.d is left out on purpose, since
    // ConfigureSources has to create it.
    fs::create_directories(root_ / "etc/apt");
    // The tests read the lists back from disk, so the commands that create directories and copy
    // files must really run, although they pass through the fake host.
    test::CarryOutFileCommands(host_, tmp_.path());
  }

  // No probe may ever leave the fake: every curl fails unless a test says otherwise.
  void noProxyAnywhere() { host_.fail({"curl"}, 7); }
  // The proxy probes among the commands, in order.
  std::vector<Argv> probes() const { return test::ArgvsOf(host_, "curl"); }

  // Reads a list by its path below etc/apt. An empty optional means that the file could not be
  // read, which is how the tests assert that a list does not exist; an existing file yields its
  // exact bytes.
  std::optional<std::string> list(const std::string& relative) const {
    return test::Slurp(root_ / "etc/apt" / relative);
  }

  // The order of these members counts: root_ is built from tmp_, and pm_ takes root_, tmp_ and
  // host_, so each must be declared before the member that uses it. Destruction runs the other
  // way, so pm_ is gone before the host it refers to.
  test::TempDir tmp_;
  fs::path root_ = tmp_ / "rootfs";
  FakeHost host_;
  PackageManager pm_{root_.string(), tmp_.path().string(), 4, host_};
};

// Each additional entry goes into the file numbered by its position, and without a proxy its text
// is untouched except for one appended newline. So the double space survives, "" becomes "\n" and
// "text\n" becomes "text\n\n".
TEST_F(SourcesTest, WithoutProxyTheListsNameTheRepositoriesDirectly) {
  const std::string proxyUrl = "";
  noProxyAnywhere();
  ASSERT_TRUE(pm_.ConfigureSources(kMirror, {"main", "contrib"},
                                   {"deb http://repo.example/x  trixie main", "", "text\n"},
                                   proxyUrl));
  EXPECT_EQ(list("sources.list"), "deb https://mirror.example/debian trixie main contrib\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"), "deb http://repo.example/x  trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-1.list"), "\n");
  EXPECT_EQ(list("sources.list.d/additional-2.list"), "text\n\n");
  EXPECT_FALSE(list("sources.list.d/additional-3.list"));
  // The mask asks only that these bits are set and ignores extra ones: mode 0664 would pass, 0600
  // would not.
  EXPECT_EQ(fs::status(root_ / "etc/apt/sources.list").permissions() & fs::perms(0644),
            fs::perms(0644));
  EXPECT_EQ(fs::status(root_ / "etc/apt/sources.list.d").permissions() & fs::perms(0755),
            fs::perms(0755));
}

TEST_F(SourcesTest, ProbesTheCandidatesInOrderUntilOneAnswers) {
  const std::string proxyUrl = "";
  noProxyAnywhere();
  // With every curl failing, detection walks the whole candidate list and reports an empty string,
  // which stands for no proxy.
  EXPECT_EQ(pm_.detectAptCacherNG(proxyUrl), "");
  // The complete probe sequence in candidate order; the loop below compares against prefixes of
  // it.
  std::vector<Argv> all;
  for (const char* candidate : settings::kProxyCandidates) all.push_back(probe(candidate));
  EXPECT_EQ(host_.argvs(), all);
  // The probes take no input and have their output thrown away, so a candidate's answer can be
  // told only from how the command ended.
  for (const auto& c : host_.commands()) {
    EXPECT_EQ(c.Output, OutputMode::Discard);
    EXPECT_FALSE(c.Input);
  }

  // Whichever candidate answers first: the later ones are never asked, and the lists go
  // through it.
  for (std::size_t k = 0; k < settings::kProxyCandidates.size(); ++k) {
    const std::string answering = settings::kProxyCandidates[k];
    SCOPED_TRACE(answering);
    // Forgets the commands recorded so far, so that probes() below returns those of this round
    // alone.
    host_.clear();
    // Gives this one exact command line a default, successful result; the other candidates keep
    // failing.
    host_.on(probe(answering), {});
    ASSERT_TRUE(pm_.ConfigureSources(kMirror, {"main"}, {"deb http://repo.example/x trixie main"},
                                     proxyUrl));
    // The probes must stop at the first answer: with k = 0 one command is expected, with k = 2 the
    // first three.
    EXPECT_EQ(probes(), std::vector<Argv>(all.begin(), all.begin() + k + 1));
    EXPECT_EQ(list("sources.list"),
              "deb " + answering + "/HTTPS///mirror.example/debian trixie main\n");
    EXPECT_EQ(list("sources.list.d/additional-0.list"),
              "deb " + answering + "/repo.example/x trixie main\n");
    // Takes the answer back before the next round. If candidate 0 still answered when k is 1,
    // detection would stop there and the two expected probes would not happen.
    noProxyAnywhere();
  }
}

// The three additional entries take different paths. The one with an option block keeps its direct
// URL but has its spacing collapsed, the deb-src line stays as it is, and the plain deb line is
// rewritten to the proxy, with "trixie  main\n" ending up as "trixie main" and a single newline.
TEST_F(SourcesTest, AConfiguredProxyIsUsedWithoutAProbe) {
  const std::string proxyUrl = kProxy;
  // This test leaves pm_ its own logger, whose lines are expected on stderr, so the capture has to
  // begin before the call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pm_.ConfigureSources(
      kMirror, {"main"},
      {"deb  [trusted=yes]  http://repo.example/x trixie main",
       "deb-src http://repo.example/x trixie main", "deb http://repo.example/y trixie  main\n"},
      proxyUrl));
  // Ends the capture as well as returning the text, so it comes before the expectations that may
  // print.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(probes().empty());
  EXPECT_EQ(list("sources.list"),
            "deb http://127.0.0.1:3142/HTTPS///mirror.example/debian trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"),
            "deb [trusted=yes] http://repo.example/x trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-1.list"),
            "deb-src http://repo.example/x trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-2.list"),
            "deb http://127.0.0.1:3142/repo.example/y trixie main\n");
  EXPECT_THAT(log, HasSubstr("Configuring package sources: https://mirror.example/debian"));
  EXPECT_THAT(log, HasSubstr("apt-cacher-ng detected at: http://127.0.0.1:3142 (optional"));
}

TEST_F(SourcesTest, ExistingFilesAreRewrittenAndOthersLeftAlone) {
  const std::string proxyUrl = kProxy;
  // Longer than the new content, so a write that did not truncate the file would leave a tail
  // behind and fail the exact comparison.
  test::Write(root_ / "etc/apt/sources.list", "old content that is longer than the new\n");
  fs::permissions(root_ / "etc/apt/sources.list", fs::perms(0600));
  test::Write(root_ / "etc/apt/sources.list.d/keep.list", "deb http://keep.example/ x y\n");
  // No additional entries are given, so the main list is the only one written; the mirror is plain
  // http and thus gets no "HTTPS///" part.
  ASSERT_TRUE(pm_.ConfigureSources("http://m.example/debian", {"main"}, {}, proxyUrl));
  EXPECT_EQ(list("sources.list"), "deb http://127.0.0.1:3142/m.example/debian trixie main\n");
  // An existing file keeps its own mode. This compares the whole mode, unlike the masked check for
  // newly created lists.
  EXPECT_EQ(fs::status(root_ / "etc/apt/sources.list").permissions(), fs::perms(0600));
  EXPECT_EQ(list("sources.list.d/keep.list"), "deb http://keep.example/ x y\n");
}

TEST_F(SourcesTest, RootFilesystemWithoutEtcAptGetsIt) {
  const std::string proxyUrl = kProxy;
  // Also removes the etc/apt that SetUp made, so the missing parents must be created along with
  // sources.list.d.
  fs::remove_all(root_ / "etc");
  ASSERT_TRUE(pm_.ConfigureSources(kMirror, {"main"}, {}, proxyUrl));
  EXPECT_TRUE(fs::is_directory(root_ / "etc/apt/sources.list.d"));
  EXPECT_TRUE(list("sources.list"));
}

// Blocks the three steps one after another, in the order ConfigureSources takes them: list
// directory, main list, additional lists. Each obstacle is removed before the next is placed, or
// the earlier step would fail again and hide the later one.
TEST_F(SourcesTest, WriteFailuresNameTheStep) {
  const std::string proxyUrl = "";
  noProxyAnywhere();
  test::Write(root_ / "etc/apt/sources.list.d", "a file where the directory belongs");
  auto dir = pm_.ConfigureSources(kMirror, {"main"}, {}, proxyUrl);
  ASSERT_FALSE(dir);
  const std::string listDir = (root_ / "etc/apt/sources.list.d").string();
  EXPECT_EQ(dir.error().message(), "failed to create sources directory: mkdir " + listDir +
                                       ": exit status 1: mkdir: cannot create directory '" +
                                       listDir + "': File exists");
  EXPECT_TRUE(probes().empty());  // no detection without the directory

  fs::remove(root_ / "etc/apt/sources.list.d");
  // A directory under the list's own name makes the copy fail while the step before it succeeds.
  fs::create_directories(root_ / "etc/apt/sources.list");
  auto main = pm_.ConfigureSources(kMirror, {"main"}, {}, proxyUrl);
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message(), "failed to write main sources.list: cp " +
                                        (root_ / "etc/apt/sources.list").string() +
                                        ": Is a directory");

  fs::remove(root_ / "etc/apt/sources.list");
  // Only index 1 is blocked. List 0 has then been written and stays, and list 2 is never reached:
  // the first failure ends the run without undoing earlier writes.
  fs::create_directories(root_ / "etc/apt/sources.list.d/additional-1.list");
  auto extra = pm_.ConfigureSources(kMirror, {"main"}, {"a", "b", "c"}, proxyUrl);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().message(),
              testing::StartsWith("failed to write additional source 1: "));
  EXPECT_EQ(list("sources.list.d/additional-0.list"), "a\n");
  EXPECT_FALSE(list("sources.list.d/additional-2.list"));
}

// --- the proxy serves the build, not the image --------------------------------------------

// Every file below `root`, with its permission bits and its bytes, by relative path.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // A sorted map, so two trees compare equal whatever order the directory iteration returns.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are not recorded, so two trees that differ only in an empty directory count as
    // equal. A link to a regular file is recorded, since this test follows links.
    if (!e.is_regular_file()) continue;
    // Zeroed so that a failed stat yields mode 0 instead of an indeterminate value.
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // st_mode 0100644 gives an entry that starts with "644 ".
    files[fs::relative(e.path(), root).string()] =
        fmt::format("{:o} {}", st.st_mode & 07777, test::Slurp(e.path()).value_or("<unreadable>"));
  }
  return files;
}

// One run of the sources configuration, as one sources stage of a recipe makes it.
struct SourcesRun {
  std::optional<std::string> Proxy;  // none: no candidate answers
  std::string Mirror;
  std::vector<std::string> Additional;
};

// The same runs on a second tree where no proxy ever answers give the lists that the build's
// tree must hold again once it is restored, byte for byte.
TEST_F(SourcesTest, RestoredListsHoldWhatTheyWouldHoldWithoutAProxy) {
  const std::vector<std::string> tricky = {
      "deb  [trusted=yes]  http://repo.example/x trixie main",  // re-joined through the proxy
      "deb http://repo.example/y\ttrixie  main\n",              // its own line end
      "deb-src http://repo.example/y trixie main",              // never rewritten
      "",
      "https://bare.example/debian",
      "deb https://secure.example/debian trixie main",
  };
  struct Case {
    std::string What;
    std::vector<SourcesRun> Runs;
  };
  const std::string other = "http://127.0.0.2:3142/";  // trailing slash: doubled in the URLs
  // The runs of one case are applied in order to the same tree, so a later run overwrites the
  // lists it shares with an earlier one and leaves the others in place.
  const std::vector<Case> cases = {
      {"one stage", {{kProxy, kMirror, tricky}}},
      {"a later stage writes fewer lists",
       {{kProxy, kMirror, tricky}, {kProxy, "http://plain.example/debian", {tricky[0]}}}},
      {"a later stage finds no proxy",
       {{kProxy, kMirror, tricky}, {std::nullopt, "http://plain.example/debian", {"deb x y"}}}},
      {"only a later stage finds one",
       {{std::nullopt, kMirror, {tricky[0], tricky[1]}}, {kProxy, kMirror, {tricky[5]}}}},
      {"two proxies", {{kProxy, kMirror, tricky}, {other, kMirror, {tricky[1], tricky[0]}}}},
      {"a mirror the proxy does not rewrite", {{kProxy, "file:/srv/debian", {}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const fs::path built = tmp_ / fmt::format("built-{}", n);
    // The counter moves on here, after both names of the pair have used it.
    const fs::path direct = tmp_ / fmt::format("direct-{}", n++);
    // Both managers share the host and the work directory but have separate roots, so the trees
    // can differ only through the proxy addresses passed in.
    PackageManager build(built.string(), tmp_.path().string(), 4, host_);
    PackageManager reference(direct.string(), tmp_.path().string(), 4, host_);
    noProxyAnywhere();
    for (const auto& run : c.Runs) {
      // A run without a proxy becomes the empty address. That triggers probing, and as every curl
      // fails, the lists are written directly.
      const std::string proxyUrl = run.Proxy.value_or("");
      ASSERT_TRUE(
          build.ConfigureSources(run.Mirror, {"main", "contrib"}, run.Additional, proxyUrl));
    }
    const std::string noProxy = "";
    // Every run is replayed, not just the last. In the second case the first run writes
    // additional-0 to additional-5 and the second only additional-0, so the other five must still
    // match the first run.
    for (const auto& run : c.Runs) {
      ASSERT_TRUE(
          reference.ConfigureSources(run.Mirror, {"main", "contrib"}, run.Additional, noProxy));
    }
    // Taken before the restore: if the trees were already equal, the comparison afterwards would
    // prove nothing. Only the file: mirror case is expected to show no difference.
    const bool rewritten = filesBelow(built) != filesBelow(direct);
    EXPECT_EQ(rewritten, c.Runs.back().Mirror != "file:/srv/debian") << "the proxy was not used";

    test::LogCapture log;
    // Installed after the configuration runs, so the captured lines come from the restore alone.
    build.logger() = log.logger();
    ASSERT_TRUE(build.restoreDirectSources());
    EXPECT_EQ(filesBelow(built), filesBelow(direct));
    // Lists that a later stage rewrote are that stage's, not changed ones to warn about.
    for (const auto& line : log.lines()) EXPECT_NE(line.Level, "warning") << line.Msg;
  }
  // Spelled out once: what the first case restored.
  const fs::path first = tmp_ / "built-0/etc/apt";
  EXPECT_EQ(test::Slurp(first / "sources.list"),
            "deb https://mirror.example/debian trixie main contrib\n");
  // The double spaces are back although the proxied list had them collapsed, so the restore must
  // bring back the original text; swapping the URL in the written line would not be enough.
  EXPECT_EQ(test::Slurp(first / "sources.list.d/additional-0.list"),
            "deb  [trusted=yes]  http://repo.example/x trixie main\n");
  // Two newlines: the entry's own and the one a direct write appends.
  EXPECT_EQ(test::Slurp(first / "sources.list.d/additional-1.list"),
            "deb http://repo.example/y\ttrixie  main\n\n");
}

// A list that another stage (a user's apt stage, a package's script) changed after the sources
// stage wrote it is that stage's work now: it is not clobbered, and the log says so.
TEST_F(SourcesTest, ListsChangedByALaterStageAreLeftAsTheyAre) {
  const std::string proxyUrl = kProxy;
  // Three additional lists, so that one can be edited, one removed and one left untouched as the
  // control.
  ASSERT_TRUE(pm_.ConfigureSources(
      kMirror, {"main"},
      {"deb http://a.example/x trixie main", "deb http://b.example/y trixie main",
       "deb http://c.example/z trixie main"},
      proxyUrl));
  // Still holds the proxied URL and differs from the written line only by "contrib". The list must
  // be recognised as changed by its content, not by whether the proxy address is in it.
  const std::string changed = "deb http://127.0.0.1:3142/a.example/x trixie main contrib\n";
  test::Write(root_ / "etc/apt/sources.list.d/additional-0.list", changed);
  fs::remove(root_ / "etc/apt/sources.list.d/additional-1.list");

  test::LogCapture log;
  pm_.logger() = log.logger();
  // Lists that are skipped do not make the restore fail; they only show up as warnings.
  ASSERT_TRUE(pm_.restoreDirectSources());
  EXPECT_EQ(list("sources.list"), "deb https://mirror.example/debian trixie main\n");
  EXPECT_EQ(list("sources.list.d/additional-0.list"), changed);
  EXPECT_FALSE(list("sources.list.d/additional-1.list")) << "a removed list came back";
  EXPECT_EQ(list("sources.list.d/additional-2.list"), "deb http://c.example/z trixie main\n");
  const auto lines = log.lines();
  // One line announces the restore and two report the skipped lists in index order; the two
  // restored lists add no line of their own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (test::LogLine{"info",
                                     "Restoring direct repository URLs in the package "
                                     "sources"}));
  EXPECT_EQ(lines[1], (test::LogLine{"warning",
                                     "Not restoring "
                                     "etc/apt/sources.list.d/additional-0.list: it "
                                     "changed after the sources stage wrote it"}));
  EXPECT_EQ(lines[2].Level, "warning");
  EXPECT_THAT(lines[2].Msg, testing::StartsWith("Not restoring "
                                                "etc/apt/sources.list.d/additional-1.list: open "));

  // Restored once: a second call finds nothing of its own any more.
  test::Write(root_ / "etc/apt/sources.list", "deb http://127.0.0.1:3142/x trixie main\n");
  ASSERT_TRUE(pm_.restoreDirectSources());
  EXPECT_EQ(list("sources.list"), "deb http://127.0.0.1:3142/x trixie main\n");
  // The count stays at three, so the second call does not even log its opening line.
  EXPECT_EQ(log.lines().size(), 3u);
}

// The restore reads and writes through the image's links as the image sees them: a list that
// became an absolute link names the file inside the image, never the host's.
TEST_F(SourcesTest, RestoreFollowsLinksInsideTheImageOnly) {
  const std::string proxyUrl = kProxy;
  ASSERT_TRUE(pm_.ConfigureSources("http://m.example/debian", {"main"}, {}, proxyUrl));
  const std::string proxied = "deb http://127.0.0.1:3142/m.example/debian trixie main\n";
  // A directory of its own outside root_, which plays the host's side of the link.
  const test::TempDir hostSide;
  const fs::path hostList = hostSide / "moved.list";
  test::Write(hostList, proxied);
  // Both copies start with the same proxied text, so whichever one changes shows where the link
  // was followed. The leading slash has to go, because appending an absolute path to root_ would
  // replace root_ altogether.
  test::Write(root_ / hostList.relative_path(), proxied);
  fs::remove(root_ / "etc/apt/sources.list");
  // The target is absolute: opened plainly it leads to hostList, but seen with root_ as "/" it
  // leads to the copy below root_.
  fs::create_symlink(hostList, root_ / "etc/apt/sources.list");

  ASSERT_TRUE(pm_.restoreDirectSources());
  EXPECT_EQ(test::Slurp(hostList), proxied);
  EXPECT_EQ(test::Slurp(root_ / hostList.relative_path()),
            "deb http://m.example/debian trixie main\n");
  // The new text is written through the link; the link itself is not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(root_ / "etc/apt/sources.list"));
}

TEST_F(SourcesTest, WithoutAProxyThereIsNothingToRestore) {
  const std::string proxyUrl = "";
  noProxyAnywhere();
  ASSERT_TRUE(
      pm_.ConfigureSources(kMirror, {"main"}, {"deb http://a.example/x trixie main"}, proxyUrl));
  // Includes the permission bits, so a restore that rewrote a file with the same bytes but another
  // mode would be noticed.
  const auto before = filesBelow(root_);
  test::LogCapture log;
  pm_.logger() = log.logger();
  ASSERT_TRUE(pm_.restoreDirectSources());
  EXPECT_EQ(filesBelow(root_), before);
  // With nothing to restore, even the informational opening line is left out.
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace vantrel
