/*
 * Checks result documents against the JSON schema by handing them to a Python script. The texts
 * travel as one JSON list on standard input, and a list of violations comes back in the same
 * order, with an empty text for a valid document. A whole batch thus costs one process, and the
 * single-document functions are wrappers around the batch.
 */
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

SchemaCheck CheckResultSchema(const std::vector<std::string>& documents) {
  if (!std::filesystem::exists(kPython)) return {"/usr/bin/python3 is not installed", {}};
  ProgramOptions options;
  options.StdinText = nlohmann::json(documents).dump();
  // Keeps packages from the user's own site directory out.
  options.Env["PYTHONNOUSERSITE"] = "1";
  const auto ran = RunProgram({kPython, "-c", kValidate,
                               std::string(VANTREL_SOURCE_DIR) + "/docs/build-result.schema.json"},
                              options);
  // The script's own code for a missing jsonschema; its message is on standard output.
  if (ran.ExitCode == 3) return {ran.Out, {}};
  // Parsing without exceptions turns broken output into a value that is no array, which the next
  // test catches.
  const auto found = nlohmann::json::parse(ran.Out, nullptr, false);
  if (ran.ExitCode != 0 || !found.is_array() || found.size() != documents.size()) {
    return {{}, std::vector<std::string>(documents.size(), "validator failed: " + ran.Err)};
  }
  return {{}, found.get<std::vector<std::string>>()};
}

SingleCheck CheckResultSchema(const std::string& document) {
  auto checked = CheckResultSchema(std::vector<std::string>{document});
  if (!checked.Skip.empty()) return {checked.Skip, {}};
  // One document went in, so exactly one entry is there.
  return {{}, checked.Violations.front()};
}

void ExpectValidResult(const std::string& document) {
  const SingleCheck checked = CheckResultSchema(document);
  if (!checked.Skip.empty()) {
    // A check that could not run fails the test instead of passing unnoticed.
    ADD_FAILURE() << "the document cannot be checked against its schema: " << checked.Skip;
  } else {
    EXPECT_EQ(checked.Violations, "") << document;
  }
}

}  // namespace vantrel::test
