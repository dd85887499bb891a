#pragma once

#include <string>
#include <vector>

namespace vantrel::test {

// Build result documents checked against the repository's JSON Schema by Debian's
// python3-jsonschema, an implementation of the standard that is not ours.
struct SchemaCheck {
  std::string skip;  // why they cannot be checked here; empty when they were checked
  // Per document, one line per violation; empty for a valid document.
  std::vector<std::string> violations;
};

SchemaCheck check_result_schema(const std::vector<std::string>& documents);

// The violations of one document ("" when valid), or why it could not be checked.
struct SingleCheck {
  std::string skip;
  std::string violations;
};
SingleCheck check_result_schema(const std::string& document);

// A test failure for each violation, or for a validator that is missing (scripts/setup
// installs it, so its absence is a broken machine, not a reason to pass).
void expect_valid_result(const std::string& document);

}  // namespace vantrel::test
