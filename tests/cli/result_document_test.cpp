#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {

TEST(ResultDocument, SortedIndentedAndEscaped) {
  ResultDocument doc;
  doc.base_image = "debian:trixie";
  doc.build_time = "2024-05-01T10:00:00+02:00";
  doc.image_path = "/tmp/w/output/a&b.img";
  doc.output_file = "out/<x>.img";
  doc.output_formats = {"raw", "q\"c<o>w2"};
  doc.recipe = "a&b <\"x\">\\\t\x01\n\xff";
  doc.stages = 3;
  doc.work_directory = "/tmp/w";
  EXPECT_EQ(FormatResultDocument(doc),
            "{\n"
            "  \"base_image\": \"debian:trixie\",\n"
            "  \"build_time\": \"2024-05-01T10:00:00+02:00\",\n"
            "  \"exit_code\": 0,\n"
            "  \"image_path\": \"/tmp/w/output/a\\u0026b.img\",\n"
            "  \"output_file\": \"out/\\u003cx\\u003e.img\",\n"
            "  \"output_formats\": [\n"
            "    \"raw\",\n"
            "    \"q\\\"c\\u003co\\u003ew2\"\n"
            "  ],\n"
            "  \"recipe\": \"a\\u0026b \\u003c\\\"x\\\"\\u003e\\\\\\t\\u0001\\n\xef\xbf\xbd\",\n"
            "  \"stages\": 3,\n"
            "  \"success\": true,\n"
            "  \"work_directory\": \"/tmp/w\"\n"
            "}");
}

TEST(ResultDocument, FailedCopy) {
  ResultDocument doc;
  doc.base_image = "b";
  doc.build_time = "2024-05-01T08:00:00Z";
  doc.image_path = "/i.img";
  doc.recipe = "r";
  doc.stages = 1;
  doc.work_directory = "/tmp/vantrel-build";
  doc.success = false;
  doc.exit_code = 1;
  doc.error = "open /missing/x.img: No such file or directory";
  const std::string text = FormatResultDocument(doc);
  EXPECT_EQ(text,
            "{\n"
            "  \"base_image\": \"b\",\n"
            "  \"build_time\": \"2024-05-01T08:00:00Z\",\n"
            "  \"error\": \"open /missing/x.img: No such file or directory\",\n"
            "  \"exit_code\": 1,\n"
            "  \"image_path\": \"/i.img\",\n"
            "  \"output_formats\": [],\n"
            "  \"recipe\": \"r\",\n"
            "  \"stages\": 1,\n"
            "  \"success\": false,\n"
            "  \"work_directory\": \"/tmp/vantrel-build\"\n"
            "}");
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_FALSE(parsed.contains("output_file"));
}

}  // namespace
}  // namespace vantrel::cli
