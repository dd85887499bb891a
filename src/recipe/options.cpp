#include "recipe/options.hpp"

namespace vantrel {
namespace {

const Value* find_option(const Map& options, const std::string& key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

std::string option_text(const Map& options, const std::string& key, const std::string& fallback) {
  const Value* v = find_option(options, key);
  if (v == nullptr || !v->is_text() || v->as_text().empty()) return fallback;
  return v->as_text();
}

std::vector<std::string> option_texts(const Map& options, const std::string& key) {
  std::vector<std::string> texts;
  if (const List* list = option_list(options, key)) {
    for (const Value& item : *list) {
      if (item.is_text()) texts.push_back(item.as_text());
    }
  }
  return texts;
}

bool option_bool(const Map& options, const std::string& key) {
  const Value* v = find_option(options, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

const List* option_list(const Map& options, const std::string& key) {
  const Value* v = find_option(options, key);
  return (v != nullptr && v->is_list()) ? &v->as_list() : nullptr;
}

}  // namespace vantrel
