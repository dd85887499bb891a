/*
 * Pins the exact text that FormatResultDocument makes from a ResultDocument, so a change in key
 * order, indentation, escaping or defaults shows up as a failure. The three tests cover a
 * successful build with awkward characters, a failed build with stage results and artifacts, and a
 * failed copy. Each fills in just some of the fields, and the expected text shows what becomes of
 * the others: some are printed with a default, others are left out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {

TEST(ResultDocument, SortedIndentedAndEscaped) {
  ResultDocument doc;
  doc.BaseImage = "debian:trixie";
  doc.BuildTime = "2024-05-01T10:00:00+02:00";
  doc.ImagePath = "/tmp/w/output/a&b.img";
  doc.OutputFile = "out/<x>.img";
  doc.OutputFormats = {"raw", "q\"c<o>w2"};
  doc.Recipe = "a&b <\"x\">\\\t\x01\n\xff";
  doc.Stages = 3;
  doc.VantrelVersion = "0.1.0";
  doc.WorkDirectory = "/tmp/w";
  // Fields not set above keep their defaults: success is true, exit_code and duration_ms are 0 and
  // the two lists are empty. There are no keys for error and failed_stage. The text ends with the
  // brace, without a newline.
  EXPECT_EQ(FormatResultDocument(doc),
            "{\n"
            "  \"artifacts\": [],\n"
            "  \"base_image\": \"debian:trixie\",\n"
            "  \"build_time\": \"2024-05-01T10:00:00+02:00\",\n"
            "  \"duration_ms\": 0,\n"
            "  \"exit_code\": 0,\n"
            "  \"image_path\": \"/tmp/w/output/a\\u0026b.img\",\n"
            "  \"output_file\": \"out/\\u003cx\\u003e.img\",\n"
            "  \"output_formats\": [\n"
            "    \"raw\",\n"
            "    \"q\\\"c\\u003co\\u003ew2\"\n"
            "  ],\n"
            "  \"recipe\": \"a\\u0026b \\u003c\\\"x\\\"\\u003e\\\\\\t\\u0001\\n\xef\xbf\xbd\",\n"
            "  \"schema_version\": 1,\n"
            "  \"stage_results\": [],\n"
            "  \"stages\": 3,\n"
            "  \"success\": true,\n"
            "  \"vantrel_version\": \"0.1.0\",\n"
            "  \"work_directory\": \"/tmp/w\"\n"
            "}");
}

// The members that say how far a failed build got, in the same layout: one element per line,
// nested objects indented one more level, their members sorted too.
TEST(ResultDocument, StagesFailureAndArtifacts) {
  ResultDocument doc;
  doc.BaseImage = "b";
  doc.BuildTime = "2024-05-01T08:00:00Z";
  // Printed as given, not summed from the stages, whose durations here come to 812 + 40 = 852.
  doc.DurationMs = 5123;
  doc.Recipe = "r";
  // Also printed as given: the document says 2 although three stage results follow, so the
  // formatter does not count them.
  doc.Stages = 2;
  doc.VantrelVersion = "0.1.0";
  doc.WorkDirectory = "/tmp/w";
  doc.Success = false;
  doc.ExitCode = 130;
  doc.Error = "build failed: interrupted";
  StageResult ok;
  ok.Index = 1;
  ok.Type = "org.osbuild.qemu";
  ok.Status = StageResult::State::Ok;
  ok.Duration = std::chrono::milliseconds(812);
  // A fact the builder adds about a stage comes beside its own ones, which it cannot replace.
  ok.Extra = {{"cached", true}, {"status", "hijacked"}};
  // Starts as a copy of the first result, so whatever is not overwritten carries over. Extra has
  // to be emptied below, or "cached" would show up in the second stage too.
  StageResult failed = ok;
  failed.Index = 2;
  failed.Type = "org.osbuild.debian.apt";
  failed.Status = StageResult::State::Failed;
  failed.Duration = std::chrono::milliseconds(40);
  failed.Extra = {};
  // Status and Duration are left alone, which shows their defaults: a stage that nobody touched is
  // printed as not_run with a duration of 0.
  StageResult notRun;
  notRun.Index = 3;
  notRun.Type = "x";
  doc.StageResults = {ok, failed, notRun};
  // A whole StageResult is stored here, but failed_stage prints just its index and type. Status
  // and duration are found in the matching entry of stage_results.
  doc.FailedStage = failed;
  // In an artifact an unknown format or virtual size is printed as null and its key stays. The
  // first one shows why both sizes are given: the disk is 1 GiB to its user but takes up 200704
  // bytes.
  doc.Artifacts = {{"/tmp/w/output/r.qcow2", "qcow2", 1073741824, 200704},
                   {"/tmp/w/output/notes", std::nullopt, std::nullopt, 0}};
  // An unset image path is printed as an empty string, whereas an unset output file has no key at
  // all. In the first stage "status" stays "ok" despite the entry in Extra, and "cached" is sorted
  // in among the stage's own keys.
  EXPECT_EQ(FormatResultDocument(doc),
            "{\n"
            "  \"artifacts\": [\n"
            "    {\n"
            "      \"bytes_on_disk\": 200704,\n"
            "      \"format\": \"qcow2\",\n"
            "      \"path\": \"/tmp/w/output/r.qcow2\",\n"
            "      \"virtual_size\": 1073741824\n"
            "    },\n"
            "    {\n"
            "      \"bytes_on_disk\": 0,\n"
            "      \"format\": null,\n"
            "      \"path\": \"/tmp/w/output/notes\",\n"
            "      \"virtual_size\": null\n"
            "    }\n"
            "  ],\n"
            "  \"base_image\": \"b\",\n"
            "  \"build_time\": \"2024-05-01T08:00:00Z\",\n"
            "  \"duration_ms\": 5123,\n"
            "  \"error\": \"build failed: interrupted\",\n"
            "  \"exit_code\": 130,\n"
            "  \"failed_stage\": {\n"
            "    \"index\": 2,\n"
            "    \"type\": \"org.osbuild.debian.apt\"\n"
            "  },\n"
            "  \"image_path\": \"\",\n"
            "  \"output_formats\": [],\n"
            "  \"recipe\": \"r\",\n"
            "  \"schema_version\": 1,\n"
            "  \"stage_results\": [\n"
            "    {\n"
            "      \"cached\": true,\n"
            "      \"duration_ms\": 812,\n"
            "      \"index\": 1,\n"
            "      \"status\": \"ok\",\n"
            "      \"type\": \"org.osbuild.qemu\"\n"
            "    },\n"
            "    {\n"
            "      \"duration_ms\": 40,\n"
            "      \"index\": 2,\n"
            "      \"status\": \"failed\",\n"
            "      \"type\": \"org.osbuild.debian.apt\"\n"
            "    },\n"
            "    {\n"
            "      \"duration_ms\": 0,\n"
            "      \"index\": 3,\n"
            "      \"status\": \"not_run\",\n"
            "      \"type\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"stages\": 2,\n"
            "  \"success\": false,\n"
            "  \"vantrel_version\": \"0.1.0\",\n"
            "  \"work_directory\": \"/tmp/w\"\n"
            "}");
}

TEST(ResultDocument, FailedCopy) {
  ResultDocument doc;
  doc.BaseImage = "b";
  doc.BuildTime = "2024-05-01T08:00:00Z";
  // The build itself succeeded, so the image path is given even though success is false and the
  // exit code is 1.
  doc.ImagePath = "/i.img";
  doc.Recipe = "r";
  doc.Stages = 1;
  doc.WorkDirectory = "/tmp/vantrel-build";
  doc.Success = false;
  doc.ExitCode = 1;
  doc.Error = "open /missing/x.img: No such file or directory";
  const std::string text = FormatResultDocument(doc);
  EXPECT_EQ(text,
            "{\n"
            "  \"artifacts\": [],\n"
            "  \"base_image\": \"b\",\n"
            "  \"build_time\": \"2024-05-01T08:00:00Z\",\n"
            "  \"duration_ms\": 0,\n"
            "  \"error\": \"open /missing/x.img: No such file or directory\",\n"
            "  \"exit_code\": 1,\n"
            "  \"image_path\": \"/i.img\",\n"
            "  \"output_formats\": [],\n"
            "  \"recipe\": \"r\",\n"
            "  \"schema_version\": 1,\n"
            "  \"stage_results\": [],\n"
            "  \"stages\": 1,\n"
            "  \"success\": false,\n"
            "  \"vantrel_version\": \"\",\n"
            "  \"work_directory\": \"/tmp/vantrel-build\"\n"
            "}");
  // Parsing shows that the text is valid JSON, and the lookup that the key is absent rather than
  // empty, so a reader can test for its presence to learn whether a copy was made.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_FALSE(parsed.contains("output_file"));
}

}  // namespace
}  // namespace vantrel::cli
