// The build command on a recording fake host, from the command's arguments to its document:
// what pipelines read on every way out, and what people read in text mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cli/capture.hpp"
#include "cli/commands.hpp"
#include "support/fake_base_image.hpp"
#include "support/fake_disk_tools.hpp"
#include "support/fake_host.hpp"
#include "support/result_schema.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel::cli {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kQemu = "org.osbuild.qemu";

// A build of this recipe makes two images: the first stage writes output/disk.qcow2, and the raw
// output becomes output/r.img, named after the recipe. The tests below rely on both names, on the
// stage count of 2 and on the size of 1G.
const char* const kRecipe = R"(name: r
base-image: 127.0.0.1:5000/base:1
stages:
  - type: org.osbuild.qemu
    options:
      formats: [qcow2]
      size: 1G
      filename: disk
  - type: org.osbuild.debian.users
output:
  formats: [raw]
)";

// The two streams are caught in different ways: Out comes from the console object handed to the
// command, Err from the process itself.
struct Ran {
  Status Ended;
  std::string Out;
  std::string Err;  // the builder's log lines: it writes to the process's standard error
};

class BuildDocument : public ::testing::Test {
 protected:
  // Scripts the host so that a whole build succeeds. A test that wants a failure puts its own
  // reply over these before it calls build().
  void SetUp() override {
    host_.setElevation(Elevation::Direct);
    test::ScriptBaseImage(host_);
    FakeHost::Reply created;  // qemu-img create -f FORMAT PATH SIZE
    // Args leaves out the program name, so in "create -f FORMAT PATH SIZE" index 3 is PATH. A real
    // file has to appear there, because the success test measures the image on disk.
    created.Effect = [](const Command& c) { test::Write(c.Args.at(3), "image"); };
    host_.on({"qemu-img", "create"}, created);
    // The final image's disk steps go through on the fake host.
    test::ScriptDiskTools(host_);
    describe(work_ / "output/disk.qcow2", "qcow2", 1073741824);
    describe(work_ / "output/r.img", "raw", 5368709120);
  }

  // The reply is tied to the full path, so it answers only when the build asks about exactly this
  // image.
  void describe(const fs::path& image, const std::string& format, std::int64_t size) {
    FakeHost::Reply info;
    info.Output = json{{"format", format}, {"virtual-size", size}, {"filename", image}}.dump();
    host_.on({"qemu-img", "info", "--output=json", image.string()}, info);
  }

  // Each call overwrites the same r.yml, so a path returned earlier then leads to the newer text.
  // The file lies beside the work directory, not in it, and survives the removal of work_.
  std::string recipe(const std::string& text = kRecipe) {
    test::Write(tmp_ / "r.yml", text);
    return (tmp_ / "r.yml").string();
  }

  // Runs the command inside the test process and returns its status instead of exiting, so a test
  // can compare that status with what was written.
  Ran build(const std::vector<std::string>& args, BuildFlags flags, bool verbose = false) {
    GlobalFlags global;
    global.WorkDir = work_.string();
    global.Verbose = verbose;
    test::CapturedConsole console;
    testing::internal::CaptureStderr();
    Ran ran;
    ran.Ended = RunBuild(args, global, flags, host_, console.console());
    // Capturing must end before the next build: GoogleTest allows one capture of standard error at
    // a time and aborts on a second.
    ran.Err = testing::internal::GetCapturedStderr();
    ran.Out = console.Out.text();
    return ran;
  }

  static BuildFlags jsonQuiet() {
    BuildFlags flags;
    flags.Json = true;
    flags.Quiet = true;
    return flags;
  }

  // Standard output is one document and its newline, valid by the published schema.
  static json document(const Ran& ran) {
    // The braces must stand alone on the first and last lines, so a log line before the document
    // or text after it fails here. EXPECT is used because ASSERT cannot return from a function
    // that gives back a value.
    EXPECT_TRUE(ran.Out.starts_with("{\n") && ran.Out.ends_with("\n}\n")) << ran.Out;
    // With exceptions turned off, bad JSON yields a discarded value, which the next check reports
    // together with the raw output.
    const json doc = json::parse(ran.Out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << ran.Out;
    test::ExpectValidResult(ran.Out);
    return doc;
  }

  // Flattens each stage result to one string, such as "1 org.osbuild.qemu ok", so that number,
  // type, status and order are compared at once. A missing member throws and fails the test.
  static std::vector<std::string> statuses(const json& doc) {
    std::vector<std::string> out;
    for (const auto& stage : doc.at("stage_results")) {
      out.push_back(fmt::format("{} {} {}", stage.at("index").get<int>(),
                                stage.at("type").get<std::string>(),
                                stage.at("status").get<std::string>()));
    }
    return out;
  }

  // tmp_ must stay declared before work_, whose initialiser uses it.
  test::TempDir tmp_;
  fs::path work_ = tmp_ / "work";
  FakeHost host_;
};

TEST_F(BuildDocument, SuccessCarriesStagesTimesAndEveryImageMade) {
  // Left by an earlier build in the same work directory: not this build's artifact.
  test::Write(work_ / "output/old.vmdk", "earlier");
  const Ran ran = build({recipe()}, jsonQuiet());
  ASSERT_TRUE(ran.Ended) << ran.Ended.error().message();
  const json doc = document(ran);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["vantrel_version"], "0.1.0");
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_EQ(doc["stages"], 2);
  // On success these members are absent altogether, not null or empty.
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(doc.contains("failed_stage"));
  EXPECT_TRUE(doc["duration_ms"].is_number_integer());
  EXPECT_THAT(statuses(doc), ElementsAre("1 org.osbuild.qemu ok", "2 org.osbuild.debian.users ok"));
  for (const auto& stage : doc["stage_results"]) {
    EXPECT_TRUE(stage["duration_ms"].is_number_integer()) << stage;
  }
  const fs::path qcow2 = work_ / "output/disk.qcow2";
  const fs::path img = work_ / "output/r.img";
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
  // 4096 bytes. The expected value is measured because the space a file takes depends on the file
  // system under the temporary directory.
  auto blocks = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  };
  // Comparing the whole array also fixes the order, stage image before final image, and leaves no
  // room for old.vmdk. Doubled braces are literal ones to fmt, and parsing the text makes its
  // spacing irrelevant.
  EXPECT_EQ(
      doc["artifacts"],
      json::parse(fmt::format(
          R"([{{"bytes_on_disk": {}, "format": "qcow2", "path": "{}", "virtual_size": 1073741824}},
                    {{"bytes_on_disk": {}, "format": "raw", "path": "{}", "virtual_size": 5368709120}}])",
          blocks(qcow2), qcow2.string(), blocks(img), img.string())));
  // Each image made is asked about once, after the build.
  std::vector<std::vector<std::string>> infos;
  for (const auto& argv : host_.argvs()) {
    if (argv.size() > 1 && argv[0] == "qemu-img" && argv[1] == "info") infos.push_back(argv);
  }
  EXPECT_THAT(infos, ElementsAre(ElementsAre("qemu-img", "info", "--output=json", qcow2.string()),
                                 ElementsAre("qemu-img", "info", "--output=json", img.string())));
  // The last command is an image query whose answer is parsed as JSON, so only its standard output
  // is captured and warnings cannot mix into it.
  EXPECT_EQ(host_.commands().back().Output, OutputMode::CaptureStdout);
}

// Every way a build can fail still writes its document: what failed, how far the build got,
// and the exit status the program ends with.
TEST_F(BuildDocument, EveryFailureWritesItsDocument) {
  struct Case {
    std::string Name;
    // A function rather than a ready list, because it must run just before its own build: the
    // cases share one r.yml and one host, and preparing them all up front would leave the last
    // recipe in place for every case.
    std::function<std::vector<std::string>()> Prepare;  // the arguments of `build`
    std::string Output;                                 // --output
    std::string Error;                                  // a regular expression
    int ExitCode;
    // In the form statuses() returns; empty when the build ended before it had read a recipe.
    std::vector<std::string> Stages;
    // Without a value, the document must not have the member at all.
    std::optional<json> FailedStage;
  };
  const std::string missing = (tmp_ / "missing.yml").string();
  const std::string nowhere = (tmp_ / "nowhere/x.img").string();
  const std::vector<Case> cases = {
      {"arguments",
       [] { return std::vector<std::string>{}; },
       "",
       "accepts 1 arg\\(s\\), received 0",
       2,
       {},
       std::nullopt},
      {"load",
       [&] { return std::vector<std::string>{missing}; },
       "",
       "failed to load recipe: failed to read recipe file: open " + missing +
           ": No such file or directory",
       1,
       {},
       std::nullopt},
      {"validation",
       [&] {
         // The recipe parses but names no output, so its stage is already listed, as not_run, when
         // validation refuses it.
         return std::vector<std::string>{recipe("name: r\nbase-image: b\nstages: [{type: x}]\n")};
       },
       "",
       "recipe validation failed: at least one output format is required",
       1,
       {"1 x not_run"},
       std::nullopt},
      {"output path",
       [&] { return std::vector<std::string>{recipe()}; },
       nowhere,
       "invalid output path " + nowhere + ": directory " + tmp_.path().string() +
           "/nowhere does not exist",
       1,
       {"1 org.osbuild.qemu not_run", "2 org.osbuild.debian.users not_run"},
       std::nullopt},
      {"final image",
       [&] {
         // Both stages have finished by the time sfdisk runs, so the document shows them as ok and
         // names no failed stage: the final image is not a stage.
         host_.fail({"sfdisk"}, 1, "sfdisk: cannot write the partition table\n");
         return std::vector<std::string>{recipe()};
       },
       "",
       "build failed: failed to create final image: .*sfdisk: cannot write the partition table",
       1,
       {"1 org.osbuild.qemu ok", "2 org.osbuild.debian.users ok"},
       std::nullopt},
      {"stage",
       [&] {
         // The longer prefix makes only the qcow2 creation fail. The error must keep both lines
         // the tool wrote, and the second stage must stay not_run.
         host_.fail(
             {"qemu-img", "create", "-f", "qcow2"}, 1,
             "Formatting 'disk.qcow2', fmt=qcow2\nqemu-img: disk.qcow2: No space left on device\n");
         return std::vector<std::string>{recipe()};
       },
       "",
       "build failed: stage execution failed: stage 1 \\(org.osbuild.qemu\\) failed: failed to "
       "create qcow2 image: qemu-img failed: exit status 1: Formatting 'disk.qcow2', fmt=qcow2\n"
       "qemu-img: disk.qcow2: No space left on device",
       1,
       {"1 org.osbuild.qemu failed", "2 org.osbuild.debian.users not_run"},
       json{{"index", 1}, {"type", kQemu}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BuildFlags flags = jsonQuiet();
    flags.Output = c.Output;
    const Ran ran = build(c.Prepare(), flags);
    ASSERT_FALSE(ran.Ended);
    EXPECT_EQ(ran.Ended.error().exitStatus(), c.ExitCode);
    const json doc = document(ran);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["exit_code"], c.ExitCode);
    // The document and the returned status must give the same text, so that a pipeline and a
    // person read the same reason.
    EXPECT_EQ(doc["error"], ran.Ended.error().message());
    // regex_match has to cover the whole message, which is why the final image pattern needs ".*"
    // for the text between its two known parts.
    EXPECT_TRUE(std::regex_match(doc["error"].get<std::string>(), std::regex(c.Error)))
        << doc["error"];
    EXPECT_THAT(statuses(doc), ::testing::ElementsAreArray(c.Stages));
    EXPECT_EQ(doc.contains("failed_stage"), c.FailedStage.has_value());
    if (c.FailedStage) {
      EXPECT_EQ(doc["failed_stage"], *c.FailedStage);
    }
    // Stays empty on every failure, even in the final image case, where the first stage did make
    // an image.
    EXPECT_EQ(doc["image_path"], "");
    EXPECT_EQ(doc["work_directory"], work_.string());
    // The name is known only once the recipe has been read, so the two cases that end earlier
    // leave it empty.
    EXPECT_EQ(doc["recipe"], c.Name == "load" || c.Name == "arguments" ? "" : "r");
    if (c.Name == "output path") {
      EXPECT_FALSE(fs::exists(work_)) << "checked only after the work began";
    }
    // Each case must start without a work directory; otherwise the output path case would find one
    // left by the case before it.
    fs::remove_all(work_);
    host_.clear();
  }
}

// A password reaches chpasswd on its standard input and nowhere else: not the error, not the
// trace of --verbose, not the document, whatever chpasswd says about it.
TEST_F(BuildDocument, PasswordNeverShows) {
  const std::string secret = "hunter2-Secret";
  const std::string rootfs = (work_ / "rootfs").string();
  // The tree has an etc of its own and no resolver file: the host's is bound when it has one.
  const std::optional<fs::path> resolver = fs::is_regular_file("/etc/resolv.conf")
                                               ? std::optional<fs::path>("/etc/resolv.conf")
                                               : std::nullopt;
  // The reply is set for the complete sandboxed command line, and its text repeats the password on
  // purpose, as a tool complaining about its input might.
  host_.fail(test::Sandboxed(rootfs, {"chpasswd"}, Elevation::Direct, resolver), 1,
             "chpasswd: line 1: bad entry alice:" + secret +
                 "\nchpasswd: error detected, changes ignored\n");
  const std::string path = recipe(
      "name: r\nbase-image: b\nstages:\n  - type: org.osbuild.debian.users\n    options:\n"
      "      users:\n        users:\n          alice:\n            password: " +
      secret + "\noutput: {formats: [raw]}\n");
  // Quiet is left off and verbose is on, so that as many kinds of output as possible are there to
  // be searched for the password.
  BuildFlags flags;
  flags.Json = true;
  const Ran ran = build({path}, flags, /*verbose=*/true);
  ASSERT_FALSE(ran.Ended);
  // The tool's message is kept apart from the password, which becomes ***, and its final newline,
  // which is dropped.
  EXPECT_EQ(
      ran.Ended.error().message(),
      "build failed: stage execution failed: stage 1 (org.osbuild.debian.users) failed: "
      "failed to create user alice: password setting failed: exit status 1: chpasswd: line 1: "
      "bad entry alice:***\nchpasswd: error detected, changes ignored");
  for (const std::string& text : {ran.Out, ran.Err, ran.Ended.error().message()}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  // Shows that the command was traced; without this, the search above could pass merely because
  // nothing had been logged.
  EXPECT_THAT(ran.Err, HasSubstr("Running: bwrap --bind " + rootfs + " / "));
  EXPECT_THAT(ran.Err, HasSubstr(" -- chpasswd\""));
  // The failure ends the build, so chpasswd is the last command recorded.
  const Command& chpasswd = host_.commands().at(host_.commands().size() - 1);
  EXPECT_EQ(chpasswd.Input, "alice:" + secret + "\n");
  // The command also lists the password as a secret, separately from the input that carries it.
  EXPECT_THAT(chpasswd.Secrets, ElementsAre(secret));
}

// --verbose shows every program the build runs with how it ended.
TEST_F(BuildDocument, VerboseTracesEveryProgram) {
  host_.fail({"qemu-img", "create", "-f", "qcow2"}, 3, "qemu-img: cannot\n");
  const Ran ran = build({recipe()}, {}, /*verbose=*/true);
  ASSERT_FALSE(ran.Ended);
  const std::string image = (work_ / "output/disk.qcow2").string();
  // The recipe's 1G reaches qemu-img as 1024M.
  EXPECT_THAT(ran.Err, HasSubstr("level=debug msg=\"Running: qemu-img create -f qcow2 " + image +
                                 " 1024M\"\n"));
  // The closing line names the program and its first argument only, not the full command. The time
  // can be expected exactly because the fake host starts no real program.
  EXPECT_THAT(ran.Err, HasSubstr("level=debug msg=\"qemu-img create ended after 0 ms: exit status "
                                 "3\"\n"));
  EXPECT_THAT(ran.Err,
              HasSubstr("level=debug msg=\"podman pull ended after 0 ms: exit status 0\"\n"));
  const Ran quiet = build({recipe()}, {});
  EXPECT_THAT(quiet.Err, Not(HasSubstr("level=debug")));
}

// Text mode: each stage's number and type when it starts, its time when it ends, between the
// Part's lines; nothing of that with --quiet.
TEST_F(BuildDocument, TextModeShowsEachStage) {
  const std::string path = recipe();
  const Ran ran = build({path}, {});
  ASSERT_TRUE(ran.Ended) << ran.Ended.error().message();
  // Times vary from run to run, so only their form is checked: seconds with one decimal, such as
  // 0.0s.
  const std::string seconds = "[0-9]+\\.[0-9]s";
  const std::string expected =
      "\u2705 Recipe loaded: r\n\U0001F4E6 Base image: 127\\.0\\.0\\.1:5000/base:1\n"
      "\U0001F527 Stages: 2\n\U0001F4E4 Output formats: \\[raw\\]\n\n\U0001F680 Starting "
      "build\\.\\.\\.\n"
      "\\[1/2\\] org\\.osbuild\\.qemu\n\\[1/2\\] org\\.osbuild\\.qemu done in " +
      seconds +
      "\n"
      "\\[2/2\\] org\\.osbuild\\.debian\\.users\n\\[2/2\\] org\\.osbuild\\.debian\\.users done "
      "in " +
      seconds + "\n\n\u2705 Build completed successfully!\n";
  // match_continuous ties the match to the start of the output but leaves its end open, so lines
  // after the success message are allowed.
  EXPECT_TRUE(
      std::regex_search(ran.Out, std::regex(expected), std::regex_constants::match_continuous))
      << ran.Out;

  host_.fail({"qemu-img", "create", "-f", "qcow2"}, 1);
  const Ran failed = build({path}, {});
  EXPECT_THAT(failed.Out,
              HasSubstr("[1/2] org.osbuild.qemu\n[1/2] org.osbuild.qemu failed after "));
  // A stage that never starts must not be announced.
  EXPECT_THAT(failed.Out, Not(HasSubstr("[2/2]")));

  BuildFlags quiet;
  quiet.Quiet = true;
  EXPECT_EQ(build({path}, quiet).Out, "");
}

// The schema is what pipelines rely on; it must refuse what the document never is.
TEST(BuildResultSchema, RefusesWhatTheDocumentNeverIs) {
  // The fields not set here keep their defaults, which give a successful document without stages
  // or artifacts.
  ResultDocument sample;
  sample.BaseImage = "b";
  sample.BuildTime = "2024-05-01T08:00:00Z";
  sample.Recipe = "r";
  sample.VantrelVersion = "0.1.0";
  sample.WorkDirectory = "/tmp/w";
  const json valid = json::parse(FormatResultDocument(sample));
  const auto first = test::CheckResultSchema(valid.dump());
  // The checker may be unable to run; then the test is skipped with its reason, before an empty
  // result could be taken for approval.
  if (!first.Skip.empty()) GTEST_SKIP() << first.Skip;
  // The unchanged document must pass first, or the refusals below would prove nothing about the
  // changes.
  ASSERT_EQ(first.Violations, "");
  // Each function makes a single change, so a document that is accepted points to the one rule the
  // schema lacks.
  const std::vector<std::function<void(json&)>> breaks = {
      [](json& d) { d.erase("stage_results"); },
      [](json& d) { d["stages"] = "2"; },
      [](json& d) { d["exit_code"] = 1; },    // success with a failure status
      [](json& d) { d["success"] = false; },  // a failure without its error
      [](json& d) { d["schema_version"] = 2; },
      [](json& d) { d["build_time"] = "yesterday"; },
      [](json& d) {
        // Stages are numbered from 1, so index 0 must be refused.
        d["stage_results"] =
            json::array({{{"index", 0}, {"type", "x"}, {"status", "ok"}, {"duration_ms", 1}}});
      },
      [](json& d) {
        // "skipped" is not a status the document uses; a stage that did not run is "not_run".
        d["stage_results"] =
            json::array({{{"index", 1}, {"type", "x"}, {"status", "skipped"}, {"duration_ms", 1}}});
      },
      [](json& d) {
        // Lacks the two sizes that every artifact carries.
        d["artifacts"] = json::array({{{"path", "/x"}, {"format", "raw"}}});
      },
      [](json& d) { d["unknown_member"] = true; },
  };
  std::vector<std::string> broken;
  for (const auto& breakIt : breaks) {
    // A fresh copy each time keeps one change from hiding the effect of the next.
    json doc = valid;
    breakIt(doc);
    broken.push_back(doc.dump());
  }
  const auto checked = test::CheckResultSchema(broken);
  // There must be one answer per document before the loop pairs them by index.
  ASSERT_EQ(checked.Violations.size(), broken.size());
  for (std::size_t i = 0; i < broken.size(); ++i) {
    // An empty string means the schema accepted the document.
    EXPECT_NE(checked.Violations[i], "") << broken[i];
  }
}

}  // namespace
}  // namespace vantrel::cli
