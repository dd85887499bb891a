/*
 * Checks what ReportBuild does once a build has succeeded: print a text report or a JSON document,
 * copy the image to the requested output, then remove the work directory if asked. The fixture
 * puts a small image into a real temporary work directory and hands ReportBuild a finished
 * BuildRun, so no build takes place. Output goes to memory, and the removal command reaches a
 * FakeHost that deletes the directory for real. The order matters throughout: a failed copy must
 * stop the clean-up, while a failed clean-up does not fail the command. The last test calls
 * RunBuild instead, to see --clean together with --output refused up front.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "builder/builder.hpp"
#include "cli/capture.hpp"
#include "cli/commands.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel::cli {
namespace {
namespace fs = std::filesystem;
using test::Slurp;
using test::TempDir;

// What follows a successful build, given a work directory that holds a finished image.
class ReportBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recipe_.Name = "r";
    recipe_.BaseImage = "debian:trixie";
    // Two stages, which is the number the JSON document has to report.
    recipe_.Stages = {Stage{"org.osbuild.qemu", {}, {}, {}, {}}, Stage{"x", {}, {}, {}, {}}};
    recipe_.Output.Formats = {"raw", "qcow2"};
    fs::create_directories(work_ / "output");
    test::Write(image_, "the image");
    result_.ImagePath = image_.string();
    result_.Metadata = {
        {"recipe_name", "r"}, {"base_image", "debian:trixie"}, {"work_dir", work_.string()}};
    // The clean-up's privileged removal, carried out for real, but only ever inside tmp_.
    FakeHost::Reply removal;
    // The directory to remove is the last argument of the command. The ASSERT returns from the
    // lambda before remove_all runs, so a wrong path fails the test and deletes nothing outside
    // the temporary directory.
    removal.Effect = [this](const Command& c) {
      ASSERT_TRUE(PathWithin(c.Args.back(), tmp_.path().string())) << c.Args.back();
      fs::remove_all(c.Args.back());
    };
    // Registered without the directory, which the effect above reads from the command it receives.
    host_.on({"sudo", "rm", "-rf", "--one-file-system"}, removal);
  }

  // What `build` has after a successful Build.
  BuildRun built() {
    // The recipe is created first because the builder is constructed from it. It lives on the
    // heap, so its address stays the same when the run is returned.
    BuildRun run;
    run.LoadedRecipe = std::make_unique<Recipe>(recipe_);
    run.ActiveBuilder = std::make_unique<Builder>(*run.LoadedRecipe, work_.string(), 4, host_);
    run.Result = result_;
    return run;
  }

  // Makes a fresh run for each call, so one test can report several times on the same work
  // directory.
  Status report(const BuildFlags& flags, test::CapturedConsole& console) {
    BuildRun run = built();
    return ReportBuild(run, {}, flags, host_, console.console());
  }
  // Uses the fixture's console, whose text grows from call to call. Tests that compare the output
  // of several reports pass a console of their own.
  Status report(const BuildFlags& flags) { return report(flags, captured_); }

  std::string out() { return captured_.Out.text(); }

  // The text that opens a report in text mode. Tests append the lines they expect for the copy,
  // the clean-up or a warning.
  std::string completed() const {
    return "\n\u2705 Build completed successfully!\n"
           "\U0001F4C1 Image created: " +
           image_.string() +
           "\n"
           "\U0001F4CA Work directory: " +
           work_.string() + "\n";
  }

  // The order of these members matters: work_ is initialised from tmp_ and image_ from work_. The
  // temporary directory is also destroyed last of them.
  TempDir tmp_;
  fs::path work_ = tmp_ / "work";
  fs::path image_ = work_ / "output/r.img";
  Recipe recipe_;
  BuildResult result_;
  FakeHost host_;
  test::CapturedConsole captured_;
};

TEST_F(ReportBuildTest, TextReport) {
  // Without flags there is neither a copy nor a clean-up, so the image stays where it was built.
  ASSERT_TRUE(report({}));
  EXPECT_EQ(out(), completed());
  EXPECT_TRUE(fs::exists(image_));
}

TEST_F(ReportBuildTest, TextCopyAndClean) {
  BuildFlags flags;
  flags.Output = (tmp_ / "copy.img").string();
  flags.Clean = true;
  ASSERT_TRUE(report(flags));
  // The copy line precedes the clean-up line, as the steps must: once the work directory is gone
  // there is nothing left to copy. The copy lies beside that directory, so it survives.
  EXPECT_EQ(out(), completed() + "\U0001F4CB Copied to: " + flags.Output +
                       "\n\U0001F9F9 Cleanup completed\n");
  EXPECT_EQ(Slurp(tmp_ / "copy.img"), "the image");
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(ReportBuildTest, QuietTextWritesNothing) {
  BuildFlags flags;
  flags.Quiet = true;
  flags.Output = (tmp_ / "copy.img").string();
  flags.Clean = true;
  // Quiet silences the report but skips no work: the copy is still made and the directory still
  // removed.
  ASSERT_TRUE(report(flags));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(Slurp(tmp_ / "copy.img"), "the image");
  EXPECT_FALSE(fs::exists(work_));
}

// A failed copy in text mode is the command's error, and the work directory stays.
TEST_F(ReportBuildTest, TextCopyFailureKeepsTheWorkDirectory) {
  // Leaves the work directory and enters it again, so the text differs from image_ although both
  // name the same file.
  const std::string same = tmp_.path().string() + "/work/../work/output/r.img";
  const std::string nodir = (tmp_ / "missing/copy.img").string();
  struct Case {
    std::string Output;
    std::string Error;
  };
  for (const Case& c : std::vector<Case>{
           {same,
            "failed to copy to output: " + same + " and " + image_.string() + " are the same file"},
           {nodir, "failed to copy to output: open " + nodir + ": No such file or directory"}}) {
    BuildFlags flags;
    flags.Output = c.Output;
    flags.Clean = true;
    test::CapturedConsole console;
    const Status s = report(flags, console);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.Error);
    // The success report is printed before the copy is tried, so it appears even here. Neither the
    // copy line nor a clean-up line may follow it.
    EXPECT_EQ(console.Out.text(), completed());
    EXPECT_EQ(Slurp(image_), "the image");
  }
}

TEST_F(ReportBuildTest, JsonDocument) {
  // Quiet is set as well, to show that it does not suppress the document.
  BuildFlags flags;
  flags.Json = true;
  flags.Quiet = true;
  flags.Output = (tmp_ / "copy.img").string();
  ASSERT_TRUE(report(flags));
  const std::string text = out();
  ASSERT_FALSE(text.empty());
  // FormatResultDocument ends its text with the closing brace, so this newline is added when the
  // document is printed.
  EXPECT_EQ(text.back(), '\n');
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["base_image"], "debian:trixie");
  // The time changes from run to run, so only its form is checked: whole seconds followed by Z or
  // a numeric offset such as +02:00.
  EXPECT_TRUE(std::regex_match(doc["build_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << doc["build_time"];
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["image_path"], image_.string());
  EXPECT_EQ(doc["output_file"], flags.Output);
  EXPECT_EQ(doc["output_formats"], nlohmann::json::array({"raw", "qcow2"}));
  EXPECT_EQ(doc["recipe"], "r");
  EXPECT_EQ(doc["stages"], 2);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["work_directory"], work_.string());
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_EQ(Slurp(tmp_ / "copy.img"), "the image");
}

// In JSON mode a failed copy is reported in the document, in the copy's own words, and fails
// the command as well: a pipeline that reads only the exit status must not take it for a
// success. The work directory holds the only image then, so it stays despite --clean.
TEST_F(ReportBuildTest, JsonCopyFailureIsInTheDocumentAndTheExitStatus) {
  BuildFlags flags;
  flags.Json = true;
  flags.Clean = true;
  // The doubled slash makes this another spelling of the image, so the copy is refused.
  flags.Output = tmp_.path().string() + "//work/output/r.img";
  const Status s = report(flags);
  ASSERT_FALSE(s);
  // The document carries this message alone, while the returned error puts "failed to copy to
  // output: " in front of it.
  const std::string same = flags.Output + " and " + image_.string() + " are the same file";
  EXPECT_EQ(s.error().message(), "failed to copy to output: " + same);
  EXPECT_EQ(s.error().exitStatus(), 1);
  const std::string text = out();
  // Parsing the whole text also proves that no report or clean-up line was printed around the
  // document, since extra text would make it invalid JSON.
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["error"], same);
  EXPECT_FALSE(doc.contains("output_file"));
  EXPECT_EQ(Slurp(image_), "the image");
}

// Unmounts on every way out.
struct MountGuard {
  fs::path Point;
  // Stays false until the mount succeeds, so the destructor does not try to unmount a plain
  // directory. MNT_DETACH detaches the mount at once even if something still uses it.
  bool Mounted = false;
  ~MountGuard() {
    if (Mounted) ::umount2(Point.c_str(), MNT_DETACH);
  }
};

TEST_F(ReportBuildTest, FailedCleanupIsOnlyAWarning) {
  // As a local of the test, the guard is destroyed before the fixture's tmp_, so the mount is gone
  // by the time the temporary directory is cleared.
  MountGuard guard{work_ / "busy"};
  fs::create_directories(guard.Point);
  // A mount point cannot be removed while it is mounted.
  guard.Mounted = ::mount("vantrel-test", guard.Point.c_str(), "tmpfs", 0, "size=1m") == 0;
  // Mounting takes privileges that a test run may lack, so the test is skipped there instead of
  // failing.
  if (!guard.Mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  BuildFlags flags;
  flags.Clean = true;
  // The image was built and is still in place, so a clean-up that fails leaves the result a
  // success.
  ASSERT_TRUE(report(flags));
  // Nothing is removed across a mount, and nothing at all while one is there.
  EXPECT_EQ(out(), completed() +
                       "\u26A0\uFE0F  Warning: cleanup failed: not removing work directory " +
                       work_.string() + ": " + guard.Point.string() + " is mounted\n");
  EXPECT_TRUE(fs::exists(work_ / "output/r.img"));

  // The mount is still there, so the clean-up fails again, and this time even the warning is held
  // back.
  flags.Quiet = true;
  test::CapturedConsole quiet;
  ASSERT_TRUE(report(flags, quiet));
  EXPECT_EQ(quiet.Out.text(), "");
}

// "Cleanup completed" is said only when the work directory is gone; otherwise the warning
// tells why it stays.
TEST_F(ReportBuildTest, CleanupThatRemovesNothingSaysWhy) {
  // A work directory that is really the root. The expected message names /, so the link is
  // resolved before the decision is made.
  fs::create_symlink("/", tmp_ / "to-root");
  struct Case {
    std::string WorkDir;
    std::string Why;
  };
  for (const Case& c : std::vector<Case>{
           {"relative/work", "not removing work directory " + fs::current_path().string() +
                                 "/relative/work: it was given as a relative path"},
           {(tmp_ / "to-root").string(),
            "not removing work directory /: only a work directory below /tmp is removed"}}) {
    SCOPED_TRACE(c.WorkDir);
    BuildFlags flags;
    flags.Clean = true;
    test::CapturedConsole console;
    BuildRun run;
    run.LoadedRecipe = std::make_unique<Recipe>(recipe_);
    // The run is put together by hand because the builder needs another work directory than
    // built() gives it. result_ still names work_, which is why completed() holds for the report
    // while the warning speaks of c.WorkDir.
    run.ActiveBuilder = std::make_unique<Builder>(*run.LoadedRecipe, c.WorkDir, 4, host_);
    run.Result = result_;
    ASSERT_TRUE(ReportBuild(run, {}, flags, host_, console.console()));
    EXPECT_EQ(console.Out.text(),
              completed() + "\u26A0\uFE0F  Warning: cleanup failed: " + c.Why + "\n");
  }
  EXPECT_TRUE(fs::exists(image_));
  // The refusal comes before any command is issued, so the fake host has seen none.
  EXPECT_TRUE(host_.commands().empty());
}

// A copy inside the work directory would be deleted right after "Copied to", so the
// combination is refused before any recipe is read or build started.
TEST_F(ReportBuildTest, CleanRefusesAnOutputInsideTheWorkDirectory) {
  fs::create_directories(tmp_ / "elsewhere");
  // Gives the work directory a second name, so a comparison of the path text alone would miss an
  // output that goes through it.
  fs::create_symlink(work_, tmp_ / "into-work");
  const std::string w = work_.string();
  struct Case {
    std::string Output;
    bool Refused;
  };
  // The work directory itself counts as inside, and so does a path whose parents do not exist yet.
  // The one ending in work2/x.img only shares leading characters with work, so it must pass: whole
  // path components are compared, not prefixes.
  for (const Case& c : std::vector<Case>{{w + "/x.img", true},
                                         {w + "/output/r.img", true},
                                         {w, true},
                                         {w + "/new/dir/x.img", true},
                                         {tmp_.path().string() + "/elsewhere/../work/x.img", true},
                                         {(tmp_ / "into-work/x.img").string(), true},
                                         {w + "2/x.img", false},
                                         {(tmp_ / "elsewhere/x.img").string(), false}}) {
    SCOPED_TRACE(c.Output);
    GlobalFlags global;
    global.WorkDir = w;
    BuildFlags flags;
    flags.Clean = true;
    flags.Output = c.Output;
    // The recipe file does not exist, so RunBuild fails in both kinds of case and never starts a
    // build. Which error comes back shows whether the check on the output let the run go on to
    // loading the recipe.
    const Status s =
        RunBuild({(tmp_ / "missing.yml").string()}, global, flags, host_, captured_.console());
    ASSERT_FALSE(s);
    if (c.Refused) {
      EXPECT_EQ(s.error().message(), "refusing --clean with --output " + c.Output +
                                         ": it lies inside the work directory " + w +
                                         ", which the clean-up removes");
    } else {
      EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to load recipe: "));
    }
  }
  // Without --clean the copy may go anywhere.
  GlobalFlags global;
  global.WorkDir = w;
  BuildFlags flags;
  flags.Output = w + "/x.img";
  const Status s =
      RunBuild({(tmp_ / "missing.yml").string()}, global, flags, host_, captured_.console());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to load recipe: "));
  // The console is shared by all the runs above, so this shows that neither the refusals nor the
  // load errors wrote to standard output.
  EXPECT_EQ(out(), "");
}

}  // namespace
}  // namespace vantrel::cli
