#pragma once

#include <string>

#include "base/error.hpp"
#include "base/value.hpp"
#include "recipe/recipe.hpp"

namespace vantrel {

// The users stage reads its `users` option by way of JSON, as a document of the shape of
// UsersOptions whose member names match without regard to letter case.

// The value as a JSON document. Fails for what JSON cannot hold: a number that is not finite,
// or a point in time whose year lies outside 0..9999.
Result<std::string> UsersToJSON(const Value& value);

// The document read into UsersOptions. Members of other names are ignored; a member of the
// wrong type fails, naming where it sits (values are never shown: one may be a password).
Result<UsersOptions> ParseUsersOptions(const std::string& json);

}  // namespace vantrel
