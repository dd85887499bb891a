#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"
#include "recipe/recipe.hpp"

// The check of a loaded recipe before any work: what Validate checks, and beyond it the stage
// types, the options each stage reads and their forms, and the output section's values.
namespace vantrel {

enum class Severity { Error, Warning };

// One thing the check found. Messages name kinds of values, never the values of options, so
// no finding can show a password.
struct Finding {
  Severity Level = Severity::Error;
  std::string Message;    // the whole text, stage number and type included
  std::size_t Stage = 0;  // the stage's number counted from 1; 0 for the recipe as a whole
  std::string StageType;  // the stage's type when Stage is not 0
  std::string Field;      // where: "type", "options.pakages", "output.size"; may be empty
  std::string Hint;       // the closest known name, when one is close enough
};

struct RecipeCheck {
  std::vector<Finding> Findings;

  bool hasErrors() const;
  // Success without errors; else one error whose message joins every error's with "; ".
  Status errorStatus() const;
};

// Validate first, stopping there when it fails (its messages stay as they are); otherwise
// every finding of the stages and the output section, in recipe order.
RecipeCheck CheckRecipe(const Recipe& recipe);

// Whether an option of this name holds a secret: its name, in any letter case, contains
// "password", "passwd", "passphrase", "secret" or "token".
bool IsSecretKey(std::string_view key);

// A copy in which the value of every secret key, at any depth, reads "********".
Value MaskSecrets(const Value& value);

// The known name closest to `given` (letter case aside), or empty when none is close enough
// to be what was meant.
std::string_view ClosestName(std::string_view given, const std::vector<std::string_view>& known);

}  // namespace vantrel
