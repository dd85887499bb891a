// Black-box runs of the built vantrel through a whole build, with stubs for the container
// runtime and qemu-img first on PATH, and the real disk tools of the final image. What is
// checked is what a person and a pipeline see: which stream carries what, the document, colours
// and the activity line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/host.hpp"
#include "support/result_schema.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ProgramResult;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kRecipe = R"(name: r
base-image: localhost/base:1
stages:
  - type: org.osbuild.qemu
    options:
      formats: [qcow2]
      size: 1M
      filename: disk
output:
  formats: [raw]
)";

class BuildProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    test::Write(tmp_ / "fixture/etc/os-release", "ID=debian\n");
    test::WriteStub(
        bin_, "podman",
        "PATH=/usr/bin:/bin\n"
        "case \"$1\" in\n"
        "  inspect) echo '[{\"Id\":\"abc\",\"Os\":\"linux\",\"Architecture\":\"amd64\"}]' ;;\n"
        "  export) exec tar -c -C " +
            (tmp_ / "fixture").string() +
            " . ;;\n"
            "esac\n");
    // qemu-img writes to both of its streams, as the real one does; marker files in its
    // directory make it slow or make it fail.
    test::WriteStub(bin_, "qemu-img",
                    "PATH=/usr/bin:/bin\n"
                    "dir=$(dirname \"$0\")\n"
                    "case \"$1\" in\n"
                    "  create)\n"
                    "    if [ -e \"$dir/slow\" ] && [ \"$3\" = qcow2 ]; then sleep 1.5; fi\n"
                    "    echo \"Formatting '$4', fmt=$3\"\n"
                    "    if [ -e \"$dir/fail\" ]; then\n"
                    "      echo \"qemu-img: $4: No space left on device\" >&2; exit 1\n"
                    "    fi\n"
                    "    echo \"qemu-img: note about $4\" >&2\n"
                    "    truncate -s \"$5\" \"$4\" ;;\n"
                    "  info)\n"
                    "    case \"$3\" in *.qcow2) f=qcow2 ;; *) f=raw ;; esac\n"
                    "    printf '{\"format\": \"%s\", \"virtual-size\": 1048576}' \"$f\" ;;\n"
                    "esac\n");
    // What the extraction runs itself, and the real disk tools of the final image (fast on a
    // tree this small).
    for (const char* program :
         {"tar", "rm", "chown", "chmod", "du", "sfdisk", "mkfs.ext4", "debugfs", "e2fsck"}) {
      fs::create_symlink(FindOnPath(program).value(), bin_ / program);
    }
    test::Write(recipe_, kRecipe);
  }

  ProgramResult vantrel(std::vector<std::string> args, bool terminal = false,
                        std::optional<std::string> noColor = std::nullopt) {
    args.insert(args.begin(), {VANTREL_BINARY, "build", "--work-dir", work_.string()});
    args.push_back(recipe_.string());
    test::ProgramOptions options;
    options.Cwd = tmp_.path();
    options.Env["PATH"] = bin_.string();
    options.Env["NO_COLOR"] = noColor;
    options.Env["TERM"] = "xterm";
    options.StderrOnTerminal = terminal;
    return test::RunProgram(args, options);
  }

  void mark(const std::string& marker) { test::Write(bin_ / marker, ""); }

  test::TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path work_ = tmp_ / "work";
  fs::path recipe_ = tmp_ / "r.yml";
};

const char* const kPartsLines =
    "\u2705 Recipe loaded: r\n"
    "\U0001F4E6 Base image: localhost/base:1\n"
    "\U0001F527 Stages: 1\n"
    "\U0001F4E4 Output formats: [raw]\n"
    "\n\U0001F680 Starting build...\n";

// Standard output carries vantrel's own lines; what the host programs write goes to standard
// error, both of their streams.
TEST_F(BuildProgram, TextModeKeepsChildrenOffStandardOutput) {
  const auto r = vantrel({});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const std::string image = (work_ / "output/r.img").string();
  const std::string stageLines = "[1/1] org.osbuild.qemu\n[1/1] org.osbuild.qemu done in ";
  ASSERT_TRUE(r.Out.starts_with(kPartsLines + stageLines)) << r.Out;
  const std::string rest = r.Out.substr(std::string(kPartsLines).size() + stageLines.size());
  EXPECT_TRUE(std::regex_match(rest.substr(0, rest.find('\n')), std::regex("[0-9]+\\.[0-9]s")))
      << rest;
  EXPECT_EQ(rest.substr(rest.find('\n') + 1),
            "\n\u2705 Build completed successfully!\n"
            "\U0001F4C1 Image created: " +
                image +
                "\n"
                "\U0001F4CA Work directory: " +
                work_.string() + "\n");
  EXPECT_THAT(
      r.Err, HasSubstr("Formatting '" + (work_ / "output/disk.qcow2").string() + "', fmt=qcow2\n"));
  EXPECT_THAT(r.Err,
              HasSubstr("qemu-img: note about " + (work_ / "output/disk.qcow2").string() + "\n"));
}

// The pipeline form: standard output is one document and nothing else, also when the build
// fails, and the error says in the program's own words why.
TEST_F(BuildProgram, JsonQuietFailureIsOneDocument) {
  mark("fail");
  const auto r = vantrel({"--json", "--quiet"});
  EXPECT_EQ(r.ExitCode, 1);
  const auto doc = json::parse(r.Out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.Out;
  EXPECT_TRUE(r.Out.starts_with("{\n") && r.Out.ends_with("\n}\n"));
  test::ExpectValidResult(r.Out);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["failed_stage"], json({{"index", 1}, {"type", "org.osbuild.qemu"}}));
  const std::string qcow2 = (work_ / "output/disk.qcow2").string();
  const std::string message =
      "build failed: stage execution failed: stage 1 (org.osbuild.qemu) failed: failed to create "
      "qcow2 image: qemu-img failed: exit status 1: qemu-img: " +
      qcow2 + ": No space left on device";
  EXPECT_EQ(doc["error"], message);
  // Standard error: what qemu-img wrote, then the one error line, without the usage text.
  EXPECT_THAT(r.Err, HasSubstr("Formatting '" + qcow2 + "', fmt=qcow2\n"));
  EXPECT_TRUE(r.Err.ends_with("Error: " + message + "\n")) << r.Err;
  EXPECT_EQ(r.Err.find("Error: "), r.Err.rfind("Error: ")) << r.Err;
  EXPECT_THAT(r.Err, Not(HasSubstr("Usage:")));
}

// Without --quiet the Part's lines come first, then the document; the stage lines go to
// standard error, so that nothing else stands between them.
TEST_F(BuildProgram, JsonWithoutQuietKeepsThePartsLinesFirst) {
  const auto r = vantrel({"--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  ASSERT_TRUE(r.Out.starts_with(kPartsLines)) << r.Out;
  const std::string text = r.Out.substr(std::string(kPartsLines).size());
  const auto doc = json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text;
  test::ExpectValidResult(text);
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["stage_results"].size(), 1u);
  EXPECT_EQ(doc["stage_results"][0]["status"], "ok");
  ASSERT_EQ(doc["artifacts"].size(), 2u) << doc["artifacts"];
  EXPECT_EQ(doc["artifacts"][0]["path"], (work_ / "output/disk.qcow2").string());
  EXPECT_EQ(doc["artifacts"][0]["format"], "qcow2");
  EXPECT_EQ(doc["artifacts"][1]["path"], (work_ / "output/r.img").string());
  EXPECT_THAT(r.Err, HasSubstr("[1/1] org.osbuild.qemu\n"));
}

// On a terminal the log lines are coloured unless NO_COLOR is set, to anything; emoji stay.
TEST_F(BuildProgram, NoColorTurnsColoursOff) {
  for (const std::optional<std::string>& noColor :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("1")}) {
    SCOPED_TRACE(noColor.value_or("(unset)"));
    const auto r = vantrel({}, /*terminal=*/true, noColor);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("\U0001F680 Starting build..."));
    const std::string colour = noColor ? "" : "\x1b\\[36m";
    const std::string reset = noColor ? "" : "\x1b\\[0m";
    EXPECT_TRUE(std::regex_search(
        r.Err, std::regex(colour + "INFO" + reset + "\\[[0-9]{4}\\] Starting vantrel build")))
        << r.Err;
    if (noColor) {
      EXPECT_THAT(r.Err, Not(HasSubstr("\x1b[3")));
    }
  }
}

// A child that runs quietly for a while shows that it still does on a terminal, not with
// --quiet (nor off a terminal: the host's own tests show that); the line is wiped when the
// child ends.
TEST_F(BuildProgram, TerminalShowsALongQuietChild) {
  mark("slow");
  const std::string line = "\r\x1b[K| qemu-img create 1s";
  const auto shown = vantrel({}, /*terminal=*/true);
  ASSERT_EQ(shown.ExitCode, 0) << shown.Err;
  EXPECT_THAT(shown.Err, HasSubstr(line));
  EXPECT_THAT(shown.Out, Not(HasSubstr("\x1b[K")));
  const auto quiet = vantrel({"--quiet"}, /*terminal=*/true);
  ASSERT_EQ(quiet.ExitCode, 0) << quiet.Err;
  EXPECT_THAT(quiet.Err, Not(HasSubstr("\x1b[K")));
}

}  // namespace
}  // namespace vantrel
