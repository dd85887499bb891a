/*
 * Runs the built program as a child process and compares its exit status, standard output and
 * standard error with literal text. A test writes recipes into its own temporary directory with
 * put, starts the program with run, and passes the result to expectUsageError for command lines
 * that cannot run or to expectError for commands that failed. The recipe constants and their
 * expected messages are shared by the validate and build tests, so both commands are held to the
 * same wording. The last test leaves this pattern: it calls RunVantrel in the test process with a
 * FakeHost, because it needs a runtime that can be found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/capture.hpp"
#include "cli/cli.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

// Black-box runs of the built vantrel program. PATH holds only an empty directory, so a build
// can never reach a real container runtime.
namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::ProgramResult;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected texts elsewhere depend on these values: two stages, formats raw and qcow2, size 10G.
// The unquoted image version must come out as "1.0", not as the number 1, and the second stage has
// no options so that the output without an Options line is covered too.
const char* const kGood = R"(name: good
description: A good recipe
base-image: debian:trixie
image-version: 1.0
stages:
  - type: org.osbuild.debian.apt
    options:
      update: true
      packages: [curl, vim]
  - type: org.osbuild.debian.locale
output:
  formats: [raw, qcow2]
  size: 10G
)";

// GoogleTest builds a new fixture for each test, so recipes and work directories of one test
// cannot be seen by another.
class VantrelCli : public ::testing::Test {
 protected:
  // The directory has to exist before run names it in PATH; a program lookup then fails because
  // the directory is empty, not because the path is bad.
  void SetUp() override { fs::create_directories(emptyPath_); }

  // Callers pass just what follows the program name. Without cwd the child starts in tmp_, which
  // is why the list tests can put files under "recipes" and have the program find them by that
  // relative name.
  ProgramResult run(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), VANTREL_BINARY);
    test::ProgramOptions options;
    options.Cwd = cwd.empty() ? tmp_.path() : cwd;
    options.Env["PATH"] = emptyPath_.string();
    return test::RunProgram(args, options);
  }

  // Returns the full path as text, ready to be used as an argument or inside an expected message.
  // ValidateFailures writes the same name several times and relies on the new content replacing
  // the old.
  std::string put(const std::string& relative, const std::string& content) {
    test::Write(tmp_ / relative, content);
    return (tmp_ / relative).string();
  }

  // Standard error from the first error line on; log lines of a build come before it.
  static std::string errorPart(const ProgramResult& r) {
    // An error on the first line has no newline before it, so the search below would miss it.
    if (r.Err.starts_with("Error: ")) return r.Err;
    const std::size_t at = r.Err.find("\nError: ");
    // The match begins at the newline, so one is added to start at "Error: ". Without an error
    // line the result is empty, which makes the comparison in the caller fail instead of throwing.
    return at == std::string::npos ? std::string() : r.Err.substr(at + 1);
  }

  // Counts "Error: " at line starts, so the same word inside a message does not add to it. For
  // "Error: a\nx Error: b\nError: c\n" the start gives 1, the middle line gives nothing and the
  // last line gives 1, so the result is 2.
  static std::size_t errorLines(const std::string& err) {
    std::size_t n = err.starts_with("Error: ") ? 1 : 0;
    // Searching again from at + 1 moves past the match just counted; from at itself the loop would
    // find the same place forever.
    for (std::size_t at = err.find("\nError: "); at != std::string::npos;
         at = err.find("\nError: ", at + 1)) {
      ++n;
    }
    return n;
  }

  // A command line that cannot run: its one error line, then the usage of `command`, status 2.
  static void expectUsageError(const ProgramResult& r, const std::string& message,
                               const std::string& command) {
    EXPECT_EQ(r.ExitCode, 2);
    // The space after the command makes the match end on a whole word. What follows in the usage
    // text is left open, so a new flag does not break these tests.
    EXPECT_TRUE(errorPart(r).starts_with("Error: " + message + "\nUsage: vantrel " + command + " "))
        << r.Err;
    EXPECT_EQ(errorLines(r.Err), 1u) << r.Err;
  }

  // A command that ran and failed: one error line and nothing after it, status 1.
  static void expectError(const ProgramResult& r, const std::string& message) {
    EXPECT_EQ(r.ExitCode, 1);
    // errorPart runs to the end of standard error, so equality also proves that no usage text or
    // log line follows the message.
    EXPECT_EQ(errorPart(r), "Error: " + message + "\n") << r.Err;
    // Equality alone would accept a message that itself holds a second line starting with "Error:
    // "; the count rules that out.
    EXPECT_EQ(errorLines(r.Err), 1u) << r.Err;
  }

  // Must stay above emptyPath_: members are initialised in the order of declaration, and the
  // initialiser of emptyPath_ reads this one.
  TempDir tmp_;
  fs::path emptyPath_ = tmp_ / "empty-path";
};

TEST_F(VantrelCli, VersionFlagAndCommand) {
  auto r = run({"--version"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "vantrel version 0.1.0\n");
  EXPECT_EQ(r.Err, "");

  // The version command takes surplus arguments and flags without complaint, and naming a work
  // directory for it has no visible effect.
  r = run({"version", "extra", "args", "-v", "-w", "/nowhere"});
  EXPECT_EQ(r.ExitCode, 0);
  // The heart is two code points, U+2764 and the variation selector U+FE0F, followed by two
  // spaces. The comparison is by bytes, so dropping the selector or a space fails the test.
  EXPECT_EQ(r.Out,
            "vantrel v0.1.0\nDebian-native OS image builder\n"
            "Built with \u2764\uFE0F  for the Debian community\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(VantrelCli, NoCommandShowsTheRootHelp) {
  // The three command lines must give the same help with status 0. The first is an empty argument
  // list, which leaves the program name alone on the command line.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"--help"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(r.Out.starts_with("vantrel is a Debian-native OS image builder")) << r.Out;
    EXPECT_THAT(r.Out, HasSubstr("  \u2022 Multiple output formats (raw, qcow2, vmdk, vdi)\n"));
    // The leading newline and two spaces tie each search to an entry in the command list, so the
    // word "build" in running text is not taken for the entry.
    const std::size_t build = r.Out.find("\n  build "), list = r.Out.find("\n  list "),
                      validate = r.Out.find("\n  validate "), version = r.Out.find("\n  version "),
                      container = r.Out.find("\n  container ");
    // find returns npos, the largest value of its type, for a missing entry. Once container is
    // known to be found, the strict chain below also proves the other four are present, since none
    // of them could be npos and still be smaller.
    ASSERT_NE(container, std::string::npos) << r.Out;
    EXPECT_TRUE(build < list && list < validate && validate < version && version < container);
  }
}

TEST_F(VantrelCli, ArgumentCounts) {
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  // Both sides of the limit are tried for each of the three commands: no argument at all and at
  // least one too many.
  const std::vector<Case> cases = {
      {{"build"}, "accepts 1 arg(s), received 0"},
      {{"build", "a.yml", "b.yml"}, "accepts 1 arg(s), received 2"},
      {{"validate"}, "accepts 1 arg(s), received 0"},
      {{"validate", "a.yml", "b.yml"}, "accepts 1 arg(s), received 2"},
      {{"container"}, "accepts 1 arg(s), received 0"},
      {{"container", "a", "b", "c"}, "accepts 1 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.size());
    const auto r = run(c.Args);
    // The first argument is the command name, which the usage line has to repeat.
    expectUsageError(r, c.Message, c.Args.front());
    // The count is checked before the command prints its own heading, so standard output stays
    // empty.
    EXPECT_EQ(r.Out, "");
  }
}

TEST_F(VantrelCli, UnknownCommandAndFlag) {
  auto r = run({"frobnicate", "x"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "");
  // Unlike a wrong flag or argument count, an unknown command has no usage of its own to show,
  // just a pointer to the help. Therefore the whole text is compared here and expectUsageError is
  // not used.
  EXPECT_EQ(r.Err,
            "Error: unknown command \"frobnicate\" for \"vantrel\"\n"
            "Run 'vantrel --help' for usage.\n");

  r = run({"build", "--bogus", "r.yml"});
  expectUsageError(r, "The following argument was not expected: --bogus", "build");
}

TEST_F(VantrelCli, ListWithoutRecipesDirectory) {
  // The child runs in tmp_, where no "recipes" directory was made. A missing directory is a normal
  // state for list: status 0 and advice on standard output.
  const auto r = run({"list"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(
      r.Out,
      "\U0001F4C1 Recipes directory not found: recipes\n\U0001F4A1 Create some recipes first!\n");
}

TEST_F(VantrelCli, ListWithNothingLoadable) {
  // A directory that bears a recipe's extension. It must be passed over, as the text file below
  // is, and not be reported as a recipe that failed to load.
  fs::create_directories(tmp_ / "recipes/x.yml");
  put("recipes/notes.txt", "not a recipe");
  const auto r = run({"list", "ignored", "args"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out,
            "\U0001F4DA Available recipes in recipes:\n\n"
            "\U0001F4A1 No recipes found. Create some recipe files first!\n");
}

TEST_F(VantrelCli, ListShowsLoadableRecipesInNameOrder) {
  put("recipes/good.yml", kGood);
  // A duplicate key makes parsing fail, and the .yaml extension shows that both spellings are
  // picked up.
  put("recipes/broken.yaml", "name: a\nname: b\n");
  // Has no output section, yet list shows it with an empty format list. Listing needs a recipe
  // that loads, not one that passes validation; build refuses the same shape in
  // BuildRecipeErrorsComeFirst.
  put("recipes/no-output.yml", "name: bare\nbase-image: b\nstages: [{type: t}]\n");
  // This file and the .bak copy below hold a good recipe but are absent from the expected output:
  // the extension is compared with its case, and just the last extension counts.
  put("recipes/upper.YML", kGood);
  put("recipes/good.yml.bak", kGood);
  const auto r = run({"list"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  // Entries follow the file names: broken, good, no-output. The broken recipe appears in its place
  // on standard output but is left out of the total, so three entries give "Total recipes: 2", and
  // the status is still 0.
  EXPECT_EQ(r.Out,
            "\U0001F4DA Available recipes in recipes:\n\n"
            "\u274C broken.yaml: Failed to load (failed to parse recipe YAML: line 2: mapping key "
            "\"name\" already defined at line 1)\n"
            "\U0001F4CB good.yml\n"
            "   Name: good\n"
            "   Description: A good recipe\n"
            "   Base Image: debian:trixie\n"
            "   Stages: 2\n"
            "   Output Formats: [raw qcow2]\n\n"
            "\U0001F4CB no-output.yml\n"
            "   Name: bare\n"
            "   Description: \n"
            "   Base Image: b\n"
            "   Stages: 1\n"
            "   Output Formats: []\n\n"
            "\U0001F4CA Total recipes: 2\n");
}

TEST_F(VantrelCli, ListFailsWhenRecipesIsNotADirectory) {
  // The name exists but is a plain file. That is an error with status 1, whereas the missing
  // directory above ends with status 0.
  put("recipes", "a file");
  const auto r = run({"list"});
  expectError(r, "failed to read recipes directory: open recipes: Not a directory");
  EXPECT_EQ(r.Out, "");
}

TEST_F(VantrelCli, ValidatePrintsTheRecipe) {
  const std::string path = put("good.yml", kGood);
  const auto r = run({"validate", path});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  // Options are printed with their keys in sorted order, so packages comes before update although
  // kGood has them the other way round. List items are separated by spaces without commas.
  EXPECT_EQ(r.Out, "\U0001F50D Validating recipe: " + path +
                       "\n\n"
                       "\u2705 Recipe loaded successfully\n"
                       "\u2705 Recipe validation passed\n"
                       "\n\U0001F4CB Recipe Details:\n"
                       "   Name: good\n"
                       "   Description: A good recipe\n"
                       "   Base Image: debian:trixie\n"
                       "   Image Version: 1.0\n"
                       "   Stages: 2\n"
                       "   Output Formats: [raw qcow2]\n"
                       "   Output Size: 10G\n"
                       "\n\U0001F527 Stages:\n"
                       "   1. org.osbuild.debian.apt\n"
                       "      Options: map[packages:[curl vim] update:true]\n"
                       "   2. org.osbuild.debian.locale\n"
                       "\n\U0001F389 Recipe is valid and ready to build!\n");
}

TEST_F(VantrelCli, ValidateFailures) {
  struct Case {
    std::string Yaml;
    std::string Message;
    // Tells which half failed. A loading failure leaves just the heading on standard output; a
    // validation failure comes after the line that reports the successful load.
    bool Loaded;
  };
  const std::vector<Case> cases = {
      {"name: a\nbase-image: b\nstages: []\n",
       "\u274C Recipe loading failed: recipe must have at least one stage", false},
      {"name: [a]\n",
       "\u274C Recipe loading failed: failed to parse recipe YAML: line 1: \"name\" must be text, "
       "not a list",
       false},
      {"name: a\nbase-image: b\nstages:\n  - type: x\n  - options: {}\noutput: {formats: [raw]}\n",
       "\u274C Recipe validation failed: stage 1: type is required", true},
  };
  for (const auto& c : cases) {
    const std::string path = put("r.yml", c.Yaml);
    const auto r = run({"validate", path});
    expectError(r, c.Message);
    std::string out = "\U0001F50D Validating recipe: " + path + "\n\n";
    if (c.Loaded) out += "\u2705 Recipe loaded successfully\n";
    EXPECT_EQ(r.Out, out);
  }
  // A directory can be opened but not read, hence "read" in the message, where the missing file in
  // BuildRecipeErrorsComeFirst gives "open".
  const std::string dir = (tmp_ / "recipes-dir").string();
  fs::create_directories(dir);
  expectError(
      run({"validate", dir}),
      "\u274C Recipe loading failed: failed to read recipe file: read " + dir + ": Is a directory");
}

// One letter is missing from an option name that the apt stage knows, close enough for a
// suggestion. The rest of the recipe is valid, so this must be its single finding.
const char* const kMisspelt = R"(name: misspelt
base-image: debian:trixie
stages:
  - type: org.osbuild.debian.apt
    options:
      pakages: [curl]
output:
  formats: [raw]
)";

// Kept without a prefix because the callers differ: validate and build put their own words before
// it, and the JSON document carries it bare.
const char* const kMisspeltError =
    "stage 1 (org.osbuild.debian.apt): unknown option \"pakages\" (did you mean \"packages\"?)";

// Options that count as absent: the recipe is valid, and the check says what it noticed.
const char* const kLoose = R"(name: loose
base-image: debian:trixie
stages:
  - type: org.osbuild.debian.sources
    options:
      suite: bookworm
  - type: org.osbuild.debian.apt
    options:
      packages: [curl]
      update: "true"
output:
  formats: [raw]
)";

// The lines are in stage order and carry the text-mode prefix. The JSON cases spell the same
// messages out again because there the severity is a field and the prefix is absent.
const char* const kLooseWarnings =
    "\u26A0\uFE0F  Warning: stage 1 (org.osbuild.debian.sources): option \"suite\" has no effect: "
    "the main list always names trixie\n"
    "\u26A0\uFE0F  Warning: stage 2 (org.osbuild.debian.apt): option \"update\" is text, not a "
    "boolean, so it counts as absent (false)\n";

TEST_F(VantrelCli, ValidateRefusesAnOptionTheStageDoesNotRead) {
  const std::string path = put("misspelt.yml", kMisspelt);
  const auto r = run({"validate", path});
  expectError(r, std::string("\u274C Recipe validation failed: ") + kMisspeltError);
  // Output stops after the load line: neither the line for a passed validation nor the recipe
  // details may follow.
  EXPECT_EQ(r.Out,
            "\U0001F50D Validating recipe: " + path + "\n\n\u2705 Recipe loaded successfully\n");
}

TEST_F(VantrelCli, ValidateShowsWarningsAndPasses) {
  const std::string path = put("loose.yml", kLoose);
  const auto r = run({"validate", path});
  EXPECT_EQ(r.ExitCode, 0);
  // Warnings go to standard output in text mode, so standard error is empty for a recipe that
  // passes.
  EXPECT_EQ(r.Err, "");
  // Warnings stand between the load line and the verdict. A prefix match is enough because the
  // recipe details come after them.
  EXPECT_THAT(r.Out, ::testing::StartsWith("\U0001F50D Validating recipe: " + path + "\n\n" +
                                           "\u2705 Recipe loaded successfully\n" + kLooseWarnings +
                                           "\u2705 Recipe validation passed\n"));
}

TEST_F(VantrelCli, ValidateMasksSecrets) {
  // The two entries spell the key with a small and a capital letter, and both lie three maps deep,
  // so masking has to ignore case and reach nested values.
  const std::string path = put("users.yml", R"(name: users
base-image: debian:trixie
stages:
  - type: org.osbuild.debian.users
    options:
      users:
        users:
          alice: {password: "Sup3r-Secret-PW", uid: 1000}
          bob: {Password: hunter2-hunter2}
output:
  formats: [raw]
)");
  const auto r = run({"validate", path});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // The mask is eight asterisks although both values are fifteen characters long, so it does not
  // give the length away. The uid beside it stays readable: values are masked by key, not by map.
  EXPECT_THAT(r.Out, HasSubstr("      Options: map[users:map[users:map[alice:map[password:******** "
                               "uid:1000] bob:map[Password:********]]]]\n"));
  // Searching for a fragment in the whole output also catches a value printed in some other place
  // or cut short.
  EXPECT_THAT(r.Out, Not(HasSubstr("Sup3r")));
  EXPECT_THAT(r.Out, Not(HasSubstr("hunter2")));
}

// --json: one document on standard output whatever the outcome; the exit status and the error
// lines stay as in text mode.
TEST_F(VantrelCli, ValidateJson) {
  using json = nlohmann::json;
  struct Case {
    std::string File;
    std::string Yaml;
    int ExitCode;
    // Holds everything but "file", whose value is known only after the recipe has been written.
    json Document;
  };
  // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an object,
  // other lists become arrays. A single finding therefore needs one more pair of braces to be an
  // array of one object. The empty list is written as json::array(), which empty braces would not
  // give. Keys without a value are absent, not null: "hint" appears just for the misspelt option,
  // and a parse failure has no stage or field.
  const std::vector<Case> cases = {
      {"good.yml",
       kGood,
       0,
       {{"errors", 0},
        {"findings", json::array()},
        {"loaded", true},
        {"valid", true},
        {"warnings", 0}}},
      {"misspelt.yml",
       kMisspelt,
       1,
       {{"errors", 1},
        {"findings",
         {{{"field", "options.pakages"},
           {"hint", "packages"},
           {"message", kMisspeltError},
           {"severity", "error"},
           {"stage", 1},
           {"stage_type", "org.osbuild.debian.apt"}}}},
        {"loaded", true},
        {"valid", false},
        {"warnings", 0}}},
      {"loose.yml",
       kLoose,
       0,
       {{"errors", 0},
        {"findings",
         {{{"field", "options.suite"},
           {"message",
            "stage 1 (org.osbuild.debian.sources): option \"suite\" has no effect: "
            "the main list always names trixie"},
           {"severity", "warning"},
           {"stage", 1},
           {"stage_type", "org.osbuild.debian.sources"}},
          {{"field", "options.update"},
           {"message",
            "stage 2 (org.osbuild.debian.apt): option \"update\" is text, not a "
            "boolean, so it counts as absent (false)"},
           {"severity", "warning"},
           {"stage", 2},
           {"stage_type", "org.osbuild.debian.apt"}}}},
        {"loaded", true},
        {"valid", true},
        {"warnings", 2}}},
      {"broken.yml",
       "name: a\nname: b\n",
       1,
       {{"errors", 1},
        {"findings",
         {{{"message",
            "failed to parse recipe YAML: line 2: mapping key \"name\" already "
            "defined at line 1"},
           {"severity", "error"}}}},
        {"loaded", false},
        {"valid", false},
        {"warnings", 0}}},
  };
  // A copy, because the path is added to the document below.
  for (auto c : cases) {
    SCOPED_TRACE(c.File);
    const std::string path = put(c.File, c.Yaml);
    for (const char* flag : {"--json", "-j"}) {
      const auto r = run({"validate", flag, path});
      EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
      // Standard error is empty exactly when the run succeeds. The loose recipe has two warnings
      // and still must leave it empty.
      EXPECT_EQ(r.ExitCode == 0, r.Err.empty()) << r.Err;
      // The last argument turns exceptions off, so bad output becomes a discarded value and the
      // next line can print it. Parsing takes the whole output, so a heading before the document
      // or text after it fails as well.
      const json got = json::parse(r.Out, nullptr, false);
      ASSERT_FALSE(got.is_discarded()) << r.Out;
      // Set on both passes with the same path, so the second flag is compared with an identical
      // document.
      c.Document["file"] = path;
      EXPECT_EQ(got, c.Document) << got.dump(2);
      EXPECT_TRUE(r.Out.ends_with("}\n"));
    }
  }
}

TEST_F(VantrelCli, BuildChecksTheRecipeBeforeAnyWork) {
  const fs::path work = tmp_ / "work";
  auto r = run({"build", "-w", work.string(), put("misspelt.yml", kMisspelt)});
  expectError(r, std::string("recipe validation failed: ") + kMisspeltError);
  EXPECT_EQ(r.Out, "");
  // Validation comes before the work directory is made, so a refused recipe leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(work));

  // Warnings are shown, and the build goes on (here as far as the missing container runtime).
  r = run({"build", "-w", work.string(), put("loose.yml", kLoose)});
  // Here the warnings come before the load line, the reverse of the order in validate.
  EXPECT_TRUE(r.Out.starts_with(std::string(kLooseWarnings) + "\u2705 Recipe loaded: loose\n"))
      << r.Out;
  EXPECT_THAT(errorPart(r),
              ::testing::StartsWith("Error: build failed: failed to extract base container: "));
  // The first build in this test created nothing, so this directory proves that the second one
  // went past validation.
  EXPECT_TRUE(fs::is_directory(work / "stages"));

  // With -q the warnings vanish from standard output too, not just the progress lines.
  r = run({"build", "-q", "-w", work.string(), put("loose.yml", kLoose)});
  EXPECT_EQ(r.Out, "");
}

TEST_F(VantrelCli, BuildRecipeErrorsComeFirst) {
  const std::string missing = (tmp_ / "missing.yml").string();
  auto r = run({"build", missing});
  expectError(r, "failed to load recipe: failed to read recipe file: open " + missing +
                     ": No such file or directory");
  EXPECT_EQ(r.Out, "");

  // This recipe loads, so the message names validation and not loading as the step that failed.
  const std::string noOutput =
      put("no-output.yml", "name: a\nbase-image: b\nstages: [{type: t}]\n");
  r = run({"build", "-w", (tmp_ / "work").string(), noOutput});
  expectError(r, "recipe validation failed: at least one output format is required");
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(fs::exists(tmp_ / "work"));
}

// What a build of kGood prints before it starts work. The cases with --quiet expect an empty
// string in its place.
const char* const kStarted =
    "\u2705 Recipe loaded: good\n"
    "\U0001F4E6 Base image: debian:trixie\n"
    "\U0001F527 Stages: 2\n"
    "\U0001F4E4 Output formats: [raw qcow2]\n"
    "\n\U0001F680 Starting build...\n";

// Flags work before and after the command name and after the recipe path. A JSON build that
// fails still writes its document, after the Part's lines unless --quiet.
TEST_F(VantrelCli, BuildFailureInTextAndJsonMode) {
  const std::string recipe = put("good.yml", kGood);
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
    // True when info lines are due on standard error. --quiet removes them unless --verbose is
    // given as well: then they return while standard output stays empty.
    bool InfoLogs;
    bool Json;
  };
  // "W" marks the place of the work directory, which is filled in for each run. Together the cases
  // cover long and short spellings, a value after a space or an equals sign, joined short flags,
  // and flags on either side of the command.
  const std::vector<Case> cases = {
      {{"build", recipe, "-w", "W"}, kStarted, true, false},
      {{"-w", "W", "build", recipe}, kStarted, true, false},
      {{"build", "--work-dir=W", "--json", recipe}, kStarted, true, true},
      {{"build", "-q", recipe, "--work-dir", "W"}, "", false, false},
      {{"build", "-jq", "-w", "W", recipe}, "", false, true},
      {{"build", "--verbose", "--quiet", "-w", "W", recipe}, "", true, false},
      {{"-v", "build", "-q", "-w", "W", recipe}, "", true, false},
  };
  int n = 0;
  for (auto c : cases) {
    // Every case gets a directory of its own (work0, work1 and so on), so the final check cannot
    // be met by one that an earlier case left behind.
    const fs::path work = tmp_ / fmt::format("work{}", n++);
    for (auto& a : c.Args) {
      if (a == "W") a = work.string();
      if (a == "--work-dir=W") a = "--work-dir=" + work.string();
    }
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.Args, " ")));
    const auto r = run(c.Args);
    // Has to be an ASSERT: substr on the next line throws when the output is shorter than the
    // expected prefix.
    ASSERT_TRUE(r.Out.starts_with(c.Out)) << r.Out;
    const std::string rest = r.Out.substr(c.Out.size());
    const std::string part = errorPart(r);
    // The reason after the fixed prefix is not spelled out in this test. The first error line is
    // taken from the output itself, and later checks compare with it.
    const std::string first = part.substr(0, part.find('\n'));
    ASSERT_TRUE(first.starts_with("Error: build failed: failed to extract base container: "))
        << r.Err;
    // "Error: " has seven characters, and expectError adds them back. Since it demands equality,
    // this shows that the first line is the complete error part.
    expectError(r, first.substr(7));
    if (c.Json) {
      // For a text-mode prefix plus a document, rest is the document alone. Output that does not
      // parse gives a discarded value, which is no object and fails the next line.
      const auto doc = nlohmann::json::parse(rest, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << rest;
      EXPECT_EQ(doc["success"], false);
      EXPECT_EQ(doc["exit_code"], 1);
      EXPECT_EQ(doc["error"], first.substr(7));
      EXPECT_EQ(doc["work_directory"], work.string());
    } else {
      EXPECT_EQ(rest, "");
    }
    if (c.InfoLogs) {
      EXPECT_THAT(r.Err, HasSubstr("level=info msg=\"Starting vantrel build\""));
      EXPECT_THAT(r.Err,
                  HasSubstr("level=info msg=\"Work directory created: " + work.string() + "\""));
    } else {
      EXPECT_THAT(r.Err, Not(HasSubstr("level=info")));
    }
    // With "stages" present in the named directory, the flag was read at whichever position it
    // stood.
    EXPECT_TRUE(fs::is_directory(work / "stages")) << "the work directory flag was not used";
  }
}

TEST_F(VantrelCli, BuildRefusesANameThatLeavesTheOutputDirectory) {
  const std::string recipe = put("evil.yml",
                                 "name: ../../escape\nbase-image: b\nstages: [{type: "
                                 "org.osbuild.qemu}]\noutput: {formats: [raw]}\n");
  const fs::path work = tmp_ / "work";
  const auto r = run({"build", "-q", "-w", work.string(), recipe});
  // The prefix is "build failed", not "recipe validation failed": the name is checked when the
  // build begins, and still before the work directory is made.
  expectError(r,
              "build failed: invalid recipe name \"../../escape\": the image file is named after "
              "it, so it must not contain \"/\" or a NUL character, nor be \".\" or \"..\"");
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(VantrelCli, ContainerWithoutRuntime) {
  const auto r = run({"container", "debian:trixie"});
  expectError(r, "no container runtime (podman/docker) available");
  // The heading is printed before a runtime is looked for, so it appears even when none is found.
  EXPECT_EQ(r.Out, "\U0001F50D Inspecting container: debian:trixie\n\n");
}

// The command asks the runtime it finds; inspection itself is the container processor's.
TEST(ContainerCommand, NamesTheRuntimeBeforeInspecting) {
  FakeHost host;
  // With podman gone, docker is the runtime that has to be named.
  host.uninstall("podman");
  test::CapturedStream out;
  test::CapturedStream err;
  // argv needs writable characters, and its pointers lead into these strings. The vector must
  // outlive the call and must not change once the pointers are taken.
  std::vector<std::string> storage = {"vantrel", "container", "img:1"};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // The error line goes to the stream passed in; whatever else reaches the process's own standard
  // error is caught here and dropped.
  testing::internal::CaptureStderr();
  const int rc =
      RunVantrel(static_cast<int>(argv.size()), argv.data(), host, out.file(), err.file());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(out.text().starts_with(
      "\U0001F50D Inspecting container: img:1\n\n\U0001F4E6 Container runtime: docker\n"))
      << out.text();
  EXPECT_THAT(err.text(), ::testing::StartsWith("Error: failed to get container info: "));
}

}  // namespace
}  // namespace vantrel
