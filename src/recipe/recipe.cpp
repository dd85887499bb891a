#include "recipe/recipe.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "recipe/scalar.hpp"

namespace vantrel {
namespace {

// Aliases let a small file describe a huge tree ("billion laughs"), by the number of values or
// by the size of one long text repeated. A recipe never comes near these limits, so a document
// that expands beyond them is refused instead of exhausting memory.
constexpr std::size_t kMaxValues = 100'000;
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kMaxTextBytes = 8 * kMiB;
// Nesting of values below a recipe field; an alias inside the value it names would otherwise
// make the walk endless.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxRecipeBytes = 8 * kMiB;

constexpr const char* kNestedTooDeeply = "the document is nested too deeply";
constexpr const char* kMustBeText = "(a recipe must be UTF-8 text)";

// One member of a mapping, its key as text.
struct Entry {
  std::string Key;
  YAML::Node Value;
};
using Entries = std::vector<Entry>;

std::string where(const YAML::Node& node) {
  const int line = node.Mark().line;
  return line >= 0 ? fmt::format("line {}: ", line + 1) : std::string();
}

std::string_view kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "a scalar";
  }
}

tl::unexpected<Error> wrongKind(const YAML::Node& node, std::string_view key,
                                std::string_view wanted) {
  return Fail("{}{} must be {}, not {}", where(node), QuoteText(key), wanted, kindOf(node));
}

// Quoted and block scalars, and scalars tagged !!str, are text whatever they hold.
bool isTextTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

// Walks yaml-cpp's nodes, which keep every key as written and leave plain scalars unresolved.
class Reader {
 public:
  // The entries of a mapping with their keys as text, refusing a key given twice.
  Result<Entries> entries(const YAML::Node& map) {
    Entries out;
    std::map<std::string, int> lines;
    for (const auto& item : map) {
      const YAML::Node& key = item.first;
      if (!key.IsScalar()) {
        return Fail("{}a mapping key must be a scalar, not {}", where(key), kindOf(key));
      }
      if (auto s = scalar(key); !s) return tl::unexpected(s.error());
      const auto [seen, fresh] = lines.emplace(key.Scalar(), key.Mark().line + 1);
      if (!fresh) {
        return Fail("{}mapping key {} already defined at line {}", where(key),
                    QuoteText(key.Scalar()), seen->second);
      }
      out.push_back({key.Scalar(), item.second});
    }
    return out;
  }

  Result<Value> untyped(const YAML::Node& node) {
    if (++count_ > kMaxValues) {
      return Fail("{}the document expands to more than {} values", where(node), kMaxValues);
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        if (auto s = scalar(node); !s) return tl::unexpected(s.error());
        if (isTextTag(node.Tag())) return Value(node.Scalar());
        return ResolvePlainScalar(node.Scalar());
      }
      case YAML::NodeType::Sequence:
        return nested(node, [&] { return untypedList(node); });
      case YAML::NodeType::Map:
        return nested(node, [&]() -> Result<Value> {
          Map map;
          if (auto s = untypedMap(node, map); !s) return tl::unexpected(s.error());
          return Value(std::move(map));
        });
      default:
        return isTextTag(node.Tag()) ? Value(std::string()) : Value();
    }
  }

  Result<Value> untypedList(const YAML::Node& node) {
    List list;
    for (const auto& item : node) {
      auto v = untyped(item);
      if (!v) return v;
      list.push_back(std::move(*v));
    }
    return Value(std::move(list));
  }

  // Keys are taken as their source text, so `1: x` is the key "1".
  Status untypedMap(const YAML::Node& node, Map& out) {
    auto items = entries(node);
    if (!items) return tl::unexpected(items.error());
    for (const Entry& e : *items) {
      auto v = untyped(e.Value);
      if (!v) return tl::unexpected(v.error());
      out.emplace(e.Key, std::move(*v));
    }
    return Ok();
  }

  Status mapField(const YAML::Node& node, std::string_view key, Map& out) {
    if (node.IsNull()) return Ok();
    if (!node.IsMap()) return wrongKind(node, key, "a mapping");
    return nested(node, [&] { return untypedMap(node, out); });
  }

  Status listField(const YAML::Node& node, std::string_view key, List& out) {
    if (node.IsNull()) return Ok();
    if (!node.IsSequence()) return wrongKind(node, key, "a list");
    return nested(node, [&]() -> Status {
      for (const auto& item : node) {
        auto v = untyped(item);
        if (!v) return tl::unexpected(v.error());
        out.push_back(std::move(*v));
      }
      return Ok();
    });
  }

  // Hands each member of a record mapping to `member`, which reads the keys it knows; the
  // first failure ends the walk.
  template <typename Member>
  Status members(const YAML::Node& map, Member member);
  Status stage(const YAML::Node& node, Stage& out);
  Status stages(const YAML::Node& node, std::vector<Stage>& out);
  Status output(const YAML::Node& node, OutputConfig& out);
  Status recipe(const YAML::Node& node, Recipe& out);
  Status textField(const YAML::Node& node, std::string_view key, std::string& out);
  Status textListField(const YAML::Node& node, std::string_view key, std::vector<std::string>& out);

 private:
  Status scalar(const YAML::Node& node);
  Status enter(const YAML::Node& node);
  // Runs `walk` over the children of the list or mapping `node`, which stays open meanwhile.
  template <typename Walk>
  auto nested(const YAML::Node& node, Walk walk) -> decltype(walk()) {
    if (auto s = enter(node); !s) return tl::unexpected(s.error());
    auto result = walk();
    open_.pop_back();
    return result;
  }

  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  // The lists and mappings being walked, outermost first.
  std::vector<YAML::Node> open_;
};

// Every scalar counts towards the expanded size, and its text as yaml-cpp decoded it must be
// as clean as the file itself: escapes of double-quoted scalars can yield any byte, and
// yaml-cpp writes \N and \_ as single bytes that are not UTF-8.
Status Reader::scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  bytes_ += text.size();
  if (bytes_ > kMaxTextBytes) {
    return Fail("{}the document expands to more than {} MiB of text", where(node),
                kMaxTextBytes / kMiB);
  }
  if (!IsValidUtf8(text)) {
    return Fail(
        "{}a quoted text decodes to invalid UTF-8 (the escapes \\N and \\_ are not "
        "supported: write the character itself)",
        where(node));
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return Fail("{}a quoted text decodes to control character 0x{:02x} {}", where(node),
                  static_cast<int>(c), kMustBeText);
    }
  }
  return Ok();
}

Status Reader::enter(const YAML::Node& node) {
  for (const YAML::Node& outer : open_) {
    if (outer.is(node)) return Fail("{}an alias refers to a value that contains it", where(node));
  }
  if (open_.size() >= kMaxDepth) {
    return Fail("{}{} (more than {} levels)", where(node), kNestedTooDeeply, kMaxDepth);
  }
  open_.push_back(node);
  return Ok();
}

// A scalar for a text field is taken as written: `image-version: 1.0` is the text "1.0".
Status Reader::textField(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return wrongKind(node, key, "text");
  if (auto s = scalar(node); !s) return s;
  out = node.Scalar();
  return Ok();
}

Status Reader::textListField(const YAML::Node& node, std::string_view key,
                             std::vector<std::string>& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsSequence()) return wrongKind(node, key, "a list");
  for (const auto& item : node) {
    std::string text;
    if (auto s = textField(item, "items of " + std::string(key), text); !s) return s;
    out.push_back(std::move(text));
  }
  return Ok();
}

template <typename Member>
Status Reader::members(const YAML::Node& map, Member member) {
  auto items = entries(map);
  if (!items) return tl::unexpected(items.error());
  for (const Entry& e : *items) {
    if (auto s = member(e.Key, e.Value); !s) return s;
  }
  return Ok();
}

Status Reader::stage(const YAML::Node& node, Stage& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return wrongKind(node, "stages", "a list of mappings");
  return members(node, [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "type") return textField(v, key, out.Type);
    if (key == "options") return mapField(v, key, out.Options);
    if (key == "inputs") return mapField(v, key, out.Inputs);
    if (key == "devices") return mapField(v, key, out.Devices);
    if (key == "mounts") return listField(v, key, out.Mounts);
    return Ok();
  });
}

Status Reader::stages(const YAML::Node& node, std::vector<Stage>& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsSequence()) return wrongKind(node, "stages", "a list");
  for (const auto& item : node) {
    Stage stage;
    if (auto s = this->stage(item, stage); !s) return s;
    out.push_back(std::move(stage));
  }
  return Ok();
}

Status Reader::output(const YAML::Node& node, OutputConfig& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return wrongKind(node, "output", "a mapping");
  return members(node, [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "formats") return textListField(v, key, out.Formats);
    if (key == "size") return textField(v, key, out.Size);
    if (key == "path") return textField(v, key, out.Path);
    if (key == "boot") return textField(v, key, out.Boot);
    return Ok();
  });
}

Status Reader::recipe(const YAML::Node& node, Recipe& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return Fail("{}a recipe must be a mapping, not {}", where(node), kindOf(node));
  return members(node, [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "name") return textField(v, key, out.Name);
    if (key == "description") return textField(v, key, out.Description);
    if (key == "base-image") return textField(v, key, out.BaseImage);
    if (key == "image-version") return textField(v, key, out.ImageVersion);
    if (key == "stages") return stages(v, out.Stages);
    if (key == "output") return output(v, out.Output);
    if (key == "metadata") return mapField(v, key, out.Metadata);
    return Ok();  // keys the model does not name are ignored
  });
}

// YAML text is UTF-8 without control characters other than tab, line feed and carriage
// return; yaml-cpp checks neither and would quietly turn such bytes into something else. A
// line feed never occurs inside a multi-byte sequence, so checking line by line finds the same
// faults as checking the whole text, and tells where the first one is.
Status checkText(std::string_view text) {
  std::size_t line = 1;
  while (!text.empty()) {
    const std::string_view current = text.substr(0, text.find('\n'));
    if (!IsValidUtf8(current)) return Fail("line {}: invalid UTF-8 {}", line, kMustBeText);
    for (const char c : current) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') {
        return Fail("line {}: control character 0x{:02x} {}", line, static_cast<int>(c),
                    kMustBeText);
      }
    }
    if (current.size() == text.size()) break;
    text.remove_prefix(current.size() + 1);
    ++line;
  }
  return Ok();
}

std::string describe(const YAML::Mark& mark, const std::string& message) {
  if (mark.is_null()) return message;
  return fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, message);
}

}  // namespace

Result<Recipe> ParseRecipe(const std::string& yaml) {
  if (yaml.size() > kMaxRecipeBytes) {
    return Fail("the recipe is larger than {} MiB", kMaxRecipeBytes / kMiB);
  }
  if (auto s = checkText(yaml); !s) return tl::unexpected(s.error());
  try {
    // YAML::Load reads the first document only; later documents are not even parsed.
    const YAML::Node document = YAML::Load(yaml);
    Recipe recipe;
    Reader reader;
    if (auto s = reader.recipe(document, recipe); !s) return tl::unexpected(s.error());
    return recipe;
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this is "bad file".
    return Fail(Error(describe(e.mark, kNestedTooDeeply)));
  } catch (const YAML::Exception& e) {
    return Fail(Error(describe(e.mark, e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Recipe> LoadRecipe(const std::filesystem::path& recipePath) {
  auto text = ReadFile(recipePath);
  if (!text) return Wrap("failed to read recipe file", text.error());
  auto recipe = ParseRecipe(*text);
  if (!recipe) return Wrap("failed to parse recipe YAML", recipe.error());
  if (recipe->Name.empty()) return Fail("recipe must have a name");
  if (recipe->BaseImage.empty()) return Fail("recipe must specify a base-image");
  if (recipe->Stages.empty()) return Fail("recipe must have at least one stage");
  return recipe;
}

Status CheckRecipeName(const std::string& name, RecipeNameRule rule) {
  if (rule == RecipeNameRule::Required) {
    if (name.empty()) return Fail("recipe name is required");
    return Ok();
  }
  if (name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
      name != "..") {
    return Ok();
  }
  return Fail(
      "invalid recipe name {}: the image file is named after it, so it must not contain \"/\" "
      "or a NUL character, nor be \".\" or \"..\"",
      QuoteText(name));
}

Status Recipe::Validate() const {
  if (auto s = CheckRecipeName(Name, RecipeNameRule::Required); !s) return s;
  if (BaseImage.empty()) return Fail("base-image is required");
  if (Stages.empty()) return Fail("at least one stage is required");
  for (std::size_t i = 0; i < Stages.size(); ++i) {
    if (Stages[i].Type.empty()) return Fail("stage {}: type is required", i);
  }
  if (Output.Formats.empty()) return Fail("at least one output format is required");
  return Ok();
}

}  // namespace vantrel
