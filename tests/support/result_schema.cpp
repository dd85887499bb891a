#include "support/result_schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace vantrel::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Reads a JSON list of document texts, writes a JSON list of their violations.
constexpr const char* kValidate = R"py(
import json, sys
try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/setup installs it)")
    sys.exit(3)
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
found = []
for text in json.load(sys.stdin):
    errors = sorted(validator.iter_errors(json.loads(text)), key=lambda e: list(map(str, e.path)))
    found.append("\n".join("/".join(map(str, e.path)) + ": " + e.message for e in errors))
print(json.dumps(found))
)py";

}  // namespace

SchemaCheck check_result_schema(const std::vector<std::string>& documents) {
  if (!std::filesystem::exists(kPython)) return {"/usr/bin/python3 is not installed", {}};
  ProgramOptions options;
  options.stdin_text = nlohmann::json(documents).dump();
  options.env["PYTHONNOUSERSITE"] = "1";
  const auto ran = run_program(
      {kPython, "-c", kValidate,
       std::string(VANTREL_SOURCE_DIR) + "/docs/build-result.schema.json"},
      options);
  if (ran.exit_code == 3) return {ran.out, {}};
  const auto found = nlohmann::json::parse(ran.out, nullptr, false);
  if (ran.exit_code != 0 || !found.is_array() || found.size() != documents.size()) {
    return {{}, std::vector<std::string>(documents.size(), "validator failed: " + ran.err)};
  }
  return {{}, found.get<std::vector<std::string>>()};
}

SingleCheck check_result_schema(const std::string& document) {
  auto checked = check_result_schema(std::vector<std::string>{document});
  if (!checked.skip.empty()) return {checked.skip, {}};
  return {{}, checked.violations.front()};
}

void expect_valid_result(const std::string& document) {
  const SingleCheck checked = check_result_schema(document);
  if (!checked.skip.empty()) {
    ADD_FAILURE() << "the document cannot be checked against its schema: " << checked.skip;
  } else {
    EXPECT_EQ(checked.violations, "") << document;
  }
}

}  // namespace vantrel::test
