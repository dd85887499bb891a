/*
 * Looks up a stage option by key and hands it out only in the form the caller asks for; the
 * lookups share findOption, and OptionTexts builds on OptionList.
 */
#include "recipe/options.hpp"

namespace vantrel {
namespace {

// The pointer refers into `options`, as does the one OptionList returns, so it must not be used
// after the map is changed or gone.
const Value* findOption(const Map& options, const std::string& key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

std::string OptionText(const Map& options, const std::string& key, const std::string& fallback) {
  const Value* v = findOption(options, key);
  if (v == nullptr || !v->isText() || v->asText().empty()) return fallback;
  return v->asText();
}

std::vector<std::string> OptionTexts(const Map& options, const std::string& key) {
  std::vector<std::string> texts;
  if (const List* list = OptionList(options, key)) {
    for (const Value& item : *list) {
      if (item.isText()) texts.push_back(item.asText());
    }
  }
  return texts;
}

bool OptionBool(const Map& options, const std::string& key) {
  const Value* v = findOption(options, key);
  return v != nullptr && v->isBool() && v->asBool();
}

const List* OptionList(const Map& options, const std::string& key) {
  const Value* v = findOption(options, key);
  return (v != nullptr && v->isList()) ? &v->asList() : nullptr;
}

}  // namespace vantrel
