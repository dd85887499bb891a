#pragma once

#include <string>
#include <vector>

namespace vantrel::test {

// Build result documents checked against the repository's JSON Schema by Debian's
// python3-jsonschema, an implementation of the standard that is not ours.
struct SchemaCheck {
  std::string Skip;  // why they cannot be checked here; empty when they were checked
  // Per document, one line per violation; empty for a valid document.
  std::vector<std::string> Violations;
};

SchemaCheck CheckResultSchema(const std::vector<std::string>& documents);

// The violations of one document ("" when valid), or why it could not be checked.
struct SingleCheck {
  std::string Skip;
  std::string Violations;
};
SingleCheck CheckResultSchema(const std::string& document);

// A test failure for each violation, or for a validator that is missing (scripts/setup
// installs it, so its absence is a broken machine, not a reason to pass).
void ExpectValidResult(const std::string& document);

}  // namespace vantrel::test
