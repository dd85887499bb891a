#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"

// Readers for stage options. One rule for every stage: a key that is missing or holds a value
// of another form counts as absent.
namespace vantrel {

// The option's text; `fallback` when it is absent, not text, or empty.
std::string OptionText(const Map& options, const std::string& key,
                       const std::string& fallback = "");

// The text items of a list option, in order; other items are skipped. Empty when the option is
// absent or not a list.
std::vector<std::string> OptionTexts(const Map& options, const std::string& key);

// True only for a boolean true.
bool OptionBool(const Map& options, const std::string& key);

// The list itself, or nullptr when the option is absent or not a list.
const List* OptionList(const Map& options, const std::string& key);

}  // namespace vantrel
