/*
 * Checks a parsed recipe and gathers the mistakes as findings, errors and warnings alike.
 * CheckRecipe runs Recipe::Validate first; only when that passes does a Checker walk the stages in
 * order and then the output section, appending to the RecipeCheck it was given. Stage types and
 * option keys are looked up in declarations, whose form and value kind choose the check for each
 * option. Names that match nothing go through ClosestName for a suggestion. IsSecretKey and
 * MaskSecrets take no part in this: they copy a value tree with the values of secret keys
 * replaced.
 */
#include "recipe/recipe_check.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/size.hpp"
#include "base/text.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace {

// One fixed text for every masked value, so the output shows neither the length nor the type of
// what it replaces.
constexpr std::string_view kMask = "********";
// These must stay in lower case: IsSecretKey lowers the key and then searches it for each word.
constexpr std::array<std::string_view, 5> kSecretWords = {"password", "passwd", "passphrase",
                                                          "secret", "token"};

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
  // and column 0 are the cost of inserting or deleting a whole prefix, and the loops below rely on
  // them being filled first.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped pair costs one edit instead of two substitutions: for "bois" and "bios", at i =
      // 3 and j = 3 the pair "oi" mirrors "io", so the result is d[1][1] + 1 = 1. The bounds on i
      // and j keep the indexes from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "org.osbuild.qemu" gives "qemu"; a name without a dot is its own last segment. The result is a
// view into `name` and lives no longer than the text behind it.
std::string_view lastSegment(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// What a value is, in the words of the messages.
std::string_view kindOf(const Value& v) {
  if (v.isNull()) return "null";
  if (v.isBool()) return "a boolean";
  if (v.isInt()) return "a whole number";
  if (v.isDouble()) return "a number";
  if (v.isTimestamp()) return "a point in time";
  if (v.isText()) return "text";
  if (v.isList()) return "a list";
  return "a mapping";
}

std::string_view formName(OptionForm form) {
  switch (form) {
    case OptionForm::Boolean:
      return "a boolean";
    case OptionForm::TextList:
      return "a list";
    case OptionForm::Users:
      return "a mapping";
    default:
      return "text";
  }
}

// Null is left out along with lists and mappings, because the advice to quote a value only helps
// where there is a written scalar to quote.
bool isScalar(const Value& v) { return !v.isList() && !v.isMap() && !v.isNull(); }

std::string quotedList(const std::vector<std::string_view>& names) {
  std::vector<std::string> quoted;
  for (const std::string_view name : names) quoted.push_back(QuoteText(name));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// The tail of a message about a name that is not known: the closest known one, or the list.
struct Suggestion {
  // Text starts with a space so that it can be appended to a message as it is, while Hint holds
  // the bare name, and is set only when a close name was found.
  std::string Text;
  std::string Hint;
};

Suggestion suggest(std::string_view given, const std::vector<std::string_view>& known,
                   std::string_view listIntro) {
  const std::string_view closest = ClosestName(given, known);
  if (!closest.empty()) {
    return {fmt::format(" (did you mean {}?)", QuoteText(closest)), std::string(closest)};
  }
  // Without an intro the known names are not listed; unknown stage types use this, so their
  // message ends without a tail when nothing is close.
  if (listIntro.empty()) return {};
  return {fmt::format(" ({} {})", listIntro, quotedList(known)), {}};
}

template <std::size_t N>
std::vector<std::string_view> names(const std::array<std::string_view, N>& items) {
  return {items.begin(), items.end()};
}

// Members of the users document and of one account, as the users stage matches them: letter
// case aside.
enum class MemberForm { Text, TextList, Whole };
// Name must be in lower case, since account() compares it with the lowered key; a capital letter
// here would make the member impossible to match.
struct MemberDecl {
  std::string_view Name;
  MemberForm Form;
};
constexpr std::array<MemberDecl, 7> kAccountMembers = {{
    {"password", MemberForm::Text},
    {"shell", MemberForm::Text},
    {"groups", MemberForm::TextList},
    {"uid", MemberForm::Whole},
    {"gid", MemberForm::Whole},
    {"home", MemberForm::Text},
    {"comment", MemberForm::Text},
}};
// Read into the record, but no stage uses them; the spellings with an underscore match no
// member at all and are dropped.
constexpr std::array<std::string_view, 2> kUnusedUsersMembers = {"DefaultShell", "DefaultHome"};
constexpr std::array<std::string_view, 2> kDroppedUsersMembers = {"default_shell", "default_home"};

// The users stage carries its option through JSON, where a point in time becomes text and
// every number is a number.
bool carriedAsText(const Value& v) { return v.isNull() || v.isText() || v.isTimestamp(); }

bool isWholeNumber(const Value& v) {
  if (v.isNull() || v.isInt()) return true;
  if (!v.isDouble()) return false;
  const double d = v.asDouble();
  // The lower bound, -2^63, is itself a valid value, but 2^63 is one past the largest, hence "<"
  // on that side. The largest 64-bit integer has no exact double, so it cannot serve as the bound.
  // NaN fails the first comparison, as it equals nothing.
  return std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

std::string_view memberFormName(MemberForm form) {
  switch (form) {
    case MemberForm::TextList:
      return "a list of text";
    case MemberForm::Whole:
      return "a whole number";
    default:
      return "text";
  }
}

class Checker {
 public:
  explicit Checker(RecipeCheck& out) : out_(out) {}

  void stage(const Stage& stage, std::size_t number);
  void output(const OutputConfig& output);

 private:
  // Where a finding belongs: a stage (number from 1) or, with number 0, the recipe.
  struct Place {
    std::size_t Number = 0;
    std::string Type;
    std::string Prefix;  // "stage 2 (org.osbuild.qemu): ", or empty
  };

  void add(const Place& at, Severity level, std::string field, const std::string& text,
           std::string hint = {}) {
    // The prefix becomes part of the message, so a message makes sense alone, as in the joined
    // text of errorStatus; number and type are also stored separately.
    out_.Findings.push_back(
        Finding{level, at.Prefix + text, at.Number, at.Type, std::move(field), std::move(hint)});
  }

  void option(const Place& at, const OptionDecl& decl, const std::string& key, const Value& v);
  void optionValue(const Place& at, const OptionDecl& decl, const std::string& field,
                   const std::string& what, const std::string& text);
  void imageFormat(const Place& at, const std::string& field, const std::string& what,
                   const std::string& format);
  void size(const Place& at, const std::string& field, const std::string& what,
            const std::string& text);
  void usersDocument(const Place& at, const Value& v);
  void accounts(const Place& at, const std::string& path, const Value& v);
  void account(const Place& at, const std::string& path, const Value& v);
  void member(const Place& at, const std::string& path, MemberForm form, const Value& v);
  bool mapping(const Place& at, const std::string& path, const Value& v);
  bool finite(const Place& at, const std::string& path, const Value& v);

  // Held by reference: the RecipeCheck must outlive the Checker, and findings land in it as the
  // walk goes on.
  RecipeCheck& out_;
};

void Checker::stage(const Stage& stage, std::size_t number) {
  const Place at{number, stage.Type, fmt::format("stage {} ({}): ", number, stage.Type)};
  const StageDecl* decl = FindStageDecl(stage.Type);
  if (decl == nullptr) {
    std::vector<std::string_view> types;
    for (const StageDecl& known : StageDecls()) types.push_back(known.Type);
    const Suggestion s = suggest(stage.Type, types, {});
    add(at, Severity::Error, "type", "unknown stage type" + s.Text, s.Hint);
    // With no declaration there is nothing to compare the options with, so an unknown type yields
    // this one finding and its options are not looked at.
    return;
  }
  std::vector<std::string_view> keys;
  for (const OptionDecl& option : decl->Options) keys.push_back(option.Key);
  for (const auto& [key, value] : stage.Options) {
    if (const OptionDecl* option = FindOptionDecl(*decl, key)) {
      this->option(at, *option, key, value);
      continue;
    }
    const Suggestion s = suggest(key, keys, "this stage reads");
    add(at, Severity::Error, "options." + key, "unknown option " + QuoteText(key) + s.Text, s.Hint);
  }
}

void Checker::option(const Place& at, const OptionDecl& decl, const std::string& key,
                     const Value& v) {
  const std::string field = "options." + key;
  const std::string what = "option " + QuoteText(key);
  // This comes before the null test below, so an option without effect is reported even when it is
  // written without a value.
  if (decl.Form == OptionForm::NoEffect) {
    add(at, Severity::Warning, field, fmt::format("{} has no effect: {}", what, decl.Note));
    return;
  }
  if (decl.Form == OptionForm::Users) {
    usersDocument(at, v);
    return;
  }
  if (v.isNull()) return;  // written without a value: absent, as intended
  // NoEffect and Users have returned by now, so the last branch stands for TextList.
  const bool fits = decl.Form == OptionForm::Text      ? v.isText()
                    : decl.Form == OptionForm::Boolean ? v.isBool()
                                                       : v.isList();
  // Only a warning, because the readers in options.cpp treat a value of the wrong form as absent
  // and the stage carries on with its fallback. The whole number 10 given to a text option, for
  // example, is ignored, and the message advises quoting it.
  if (!fits) {
    std::string text = fmt::format("{} is {}, not {}, so it counts as absent", what, kindOf(v),
                                   formName(decl.Form));
    if (decl.Form == OptionForm::Boolean) text += " (false)";
    if (decl.Form == OptionForm::Text && isScalar(v)) text += " (quote it to make it text)";
    add(at, Severity::Warning, field, text);
    return;
  }
  if (decl.Form != OptionForm::TextList) {
    // A boolean that fits gets here too, but has no text to check.
    if (v.isText()) optionValue(at, decl, field, what, v.asText());
    return;
  }
  const List& items = v.asList();
  // Bad items are reported one by one, counted from 1, and the rest are still checked. This
  // mirrors OptionTexts, which skips items that are not text and keeps the others.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].isText()) {
      optionValue(at, decl, field, what, items[i].asText());
      continue;
    }
    add(at, Severity::Warning, field,
        fmt::format("item {} of {} is {}, not text, so it is skipped", i + 1, what,
                    kindOf(items[i])));
  }
}

void Checker::optionValue(const Place& at, const OptionDecl& decl, const std::string& field,
                          const std::string& what, const std::string& text) {
  if (decl.Values == OptionValues::ImageFormat) imageFormat(at, field, what + ": ", text);
  // An empty size takes the stage's default.
  if (decl.Values == OptionValues::Size && !text.empty()) size(at, field, what + ": ", text);
}

void Checker::imageFormat(const Place& at, const std::string& field, const std::string& what,
                          const std::string& format) {
  // The match is exact, including letter case. ClosestName ignores case, so a known format in the
  // wrong case is still an error, but one whose hint gives the right spelling.
  if (std::find(kImageFormats.begin(), kImageFormats.end(), format) != kImageFormats.end()) {
    return;
  }
  const Suggestion s = suggest(format, names(kImageFormats), "known:");
  add(at, Severity::Error, field, what + "unknown image format " + QuoteText(format) + s.Text,
      s.Hint);
}

void Checker::size(const Place& at, const std::string& field, const std::string& what,
                   const std::string& text) {
  if (ParseSize(text)) return;
  add(at, Severity::Error, field,
      fmt::format("{}invalid size {} (a whole number of bytes, or one followed by K, M, G or T)",
                  what, QuoteText(text)));
}

// Returns true only if the caller may go on to read members. Null gives false without a finding,
// so an account written as a bare name with no value below it is accepted.
bool Checker::mapping(const Place& at, const std::string& path, const Value& v) {
  if (v.isMap()) return true;
  if (!v.isNull()) {
    add(at, Severity::Error, "options." + path,
        fmt::format("{} must be a mapping, not {}", QuoteText(path), kindOf(v)));
  }
  return false;
}

// JSON, which carries the users option to the stage, has no infinite numbers and no NaN.
bool Checker::finite(const Place& at, const std::string& path, const Value& v) {
  // The walk goes depth first and stops at the first number that is not finite, so one call adds
  // at most one finding. The path grows on the way down, for example to
  // "users.users.bob.groups[0]".
  if (v.isDouble() && !std::isfinite(v.asDouble())) {
    add(at, Severity::Error, "options." + path,
        fmt::format("{} is not a finite number, which the users stage cannot carry",
                    QuoteText(path)));
    return false;
  }
  if (v.isList()) {
    for (std::size_t i = 0; i < v.asList().size(); ++i) {
      if (!finite(at, fmt::format("{}[{}]", path, i), v.asList()[i])) return false;
    }
  }
  if (v.isMap()) {
    for (const auto& [key, item] : v.asMap()) {
      if (!finite(at, path + "." + key, item)) return false;
    }
  }
  return true;
}

void Checker::usersDocument(const Place& at, const Value& v) {
  const std::string path = "users";
  // The finite check covers the whole document, unknown members included, and runs first; if it
  // fails, no other finding about the users option is added.
  if (!finite(at, path, v) || !mapping(at, path, v)) return;
  std::vector<std::string_view> known = {"users"};
  known.insert(known.end(), kUnusedUsersMembers.begin(), kUnusedUsersMembers.end());
  for (const auto& [key, item] : v.asMap()) {
    // The lowered name is used for matching only; paths and messages keep the key as the recipe
    // spells it.
    const std::string name = AsciiLower(key);
    const std::string atPath = path + "." + key;
    if (name == "users") {
      accounts(at, atPath, item);
      continue;
    }
    const bool unused = name == "defaultshell" || name == "defaulthome";
    const bool dropped = std::find(kDroppedUsersMembers.begin(), kDroppedUsersMembers.end(), key) !=
                         kDroppedUsersMembers.end();
    // An unused member still has to be of a form that carries as text: DefaultShell holding a list
    // is an error, while DefaultShell holding text only draws the warning below.
    if (unused && !carriedAsText(item)) {
      member(at, atPath, MemberForm::Text, item);
    } else if (unused || dropped) {
      add(at, Severity::Warning, "options." + atPath,
          fmt::format("{} has no effect: the users stage does not read it", QuoteText(atPath)));
    } else {
      Suggestion s = suggest(key, known, "the users option holds");
      // The usual slip: accounts written directly below the option.
      if (s.Hint.empty() && item.isMap()) s.Text = " (accounts go below \"users.users\")";
      add(at, Severity::Error, "options." + atPath,
          fmt::format("unknown member {} of \"users\"{}", QuoteText(key), s.Text), s.Hint);
    }
  }
}

void Checker::accounts(const Place& at, const std::string& path, const Value& v) {
  if (!mapping(at, path, v)) return;
  for (const auto& [name, entry] : v.asMap()) account(at, path + "." + name, entry);
}

void Checker::account(const Place& at, const std::string& path, const Value& v) {
  if (!mapping(at, path, v)) return;
  std::vector<std::string_view> known;
  for (const MemberDecl& m : kAccountMembers) known.push_back(m.Name);
  for (const auto& [key, item] : v.asMap()) {
    // Because case is set aside, "UID" is checked as "uid". A value of 1000.5 there is reported as
    // having to be a whole number, under the path ending in "UID".
    const std::string name = AsciiLower(key);
    const auto decl = std::find_if(kAccountMembers.begin(), kAccountMembers.end(),
                                   [&](const MemberDecl& m) { return m.Name == name; });
    if (decl != kAccountMembers.end()) {
      member(at, path + "." + key, decl->Form, item);
      continue;
    }
    const Suggestion s = suggest(key, known, "an account holds");
    add(at, Severity::Error, "options." + path + "." + key,
        fmt::format("unknown member {} of {}{}", QuoteText(key), QuoteText(path), s.Text), s.Hint);
  }
}

void Checker::member(const Place& at, const std::string& path, MemberForm form, const Value& v) {
  // `got` is passed separately from the path so that the message can name the kind found next to
  // the form wanted.
  const auto wrong = [&](const std::string& where, const Value& got) {
    add(at, Severity::Error, "options." + where,
        fmt::format("{} must be {}, not {}", QuoteText(where), memberFormName(form), kindOf(got)));
  };
  switch (form) {
    case MemberForm::Text:
      if (!carriedAsText(v)) wrong(path, v);
      return;
    case MemberForm::Whole:
      if (!isWholeNumber(v)) wrong(path, v);
      return;
    case MemberForm::TextList:
      // A null list counts as not given. Inside a list a null item passes as well, since
      // carriedAsText accepts it.
      if (v.isNull()) return;
      if (!v.isList()) {
        wrong(path, v);
        return;
      }
      for (std::size_t i = 0; i < v.asList().size(); ++i) {
        const Value& item = v.asList()[i];
        // The loop goes on after a bad item, so each one gets its own finding; the index in the
        // path counts from 0, unlike the item numbers in option().
        if (carriedAsText(item)) continue;
        const std::string where = fmt::format("{}[{}]", path, i);
        add(at, Severity::Error, "options." + where,
            fmt::format("{} must be text, not {}", QuoteText(where), kindOf(item)));
      }
      return;
  }
}

void Checker::output(const OutputConfig& output) {
  // A default Place has number 0 and an empty prefix, which marks the finding as belonging to the
  // recipe and not to a stage. The messages therefore name the output field themselves.
  const Place recipe;
  for (const std::string& format : output.Formats) {
    imageFormat(recipe, "output.formats", "output.formats: ", format);
  }
  if (!output.Size.empty()) size(recipe, "output.size", "output.size: ", output.Size);
  // An empty boot choice stands for "auto" and passes. Otherwise the spelling must match exactly:
  // "UEFI" is an error with the hint "uefi".
  if (output.Boot.empty() ||
      std::find(kBootChoices.begin(), kBootChoices.end(), output.Boot) != kBootChoices.end()) {
    return;
  }
  const Suggestion s = suggest(output.Boot, names(kBootChoices), "known:");
  add(recipe, Severity::Error, "output.boot",
      "output.boot: unknown boot choice " + QuoteText(output.Boot) + s.Text, s.Hint);
}

}  // namespace

bool RecipeCheck::hasErrors() const {
  // Warnings alone leave this false, in step with errorStatus, which returns Ok when there are
  // only warnings.
  return std::any_of(Findings.begin(), Findings.end(),
                     [](const Finding& f) { return f.Level == Severity::Error; });
}

Status RecipeCheck::errorStatus() const {
  std::vector<std::string> errors;
  for (const Finding& f : Findings) {
    if (f.Level == Severity::Error) errors.push_back(f.Message);
  }
  if (errors.empty()) return Ok();
  // All error messages are joined with "; " in the order they were found; warnings are left out,
  // so callers that want them have to read Findings.
  return Fail(Error(fmt::format("{}", fmt::join(errors, "; "))));
}

RecipeCheck CheckRecipe(const Recipe& recipe) {
  RecipeCheck check;
  // Validate stops at its first failure, so a recipe that fails here has exactly one finding,
  // filed under the recipe as a whole. Past this point there is at least one stage, every stage
  // has a type, and there is at least one output format.
  if (auto s = recipe.Validate(); !s) {
    check.Findings.push_back(Finding{Severity::Error, s.error().message(), 0, {}, {}, {}});
    return check;
  }
  Checker checker(check);
  // Stages are numbered from 1 in findings because 0 means the recipe itself.
  for (std::size_t i = 0; i < recipe.Stages.size(); ++i) checker.stage(recipe.Stages[i], i + 1);
  checker.output(recipe.Output);
  return check;
}

std::string_view ClosestName(std::string_view given, const std::vector<std::string_view>& known) {
  const std::string wanted = AsciiLower(given);
  // Two edits catch a typo or a swapped pair without offering unrelated names; short names
  // allow one.
  const std::size_t limit = wanted.size() <= 3 ? 1 : 2;
  std::string_view best;
  // Starting one above the limit lets the strict comparison below do two jobs: it rejects
  // distances over the limit, and on a tie it keeps the name that comes first in `known`. For
  // "one" the limit is 1, and "none" at distance 1 is taken.
  std::size_t bestDistance = limit + 1;
  for (const std::string_view name : known) {
    // The distance is at least the difference in length; this also keeps a huge name from
    // costing a huge table.
    const std::size_t gap =
        wanted.size() > name.size() ? wanted.size() - name.size() : name.size() - wanted.size();
    // Skipping loses nothing, since a name that differs in length by more than the limit could not
    // be within it.
    if (gap > limit) continue;
    const std::size_t d = editDistance(wanted, AsciiLower(name));
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  if (!best.empty()) return best;
  // A dotted name with the right last part and the wrong prefix
  // ("org.osbuild.debian.qemu" for "org.osbuild.qemu").
  if (wanted.find('.') == std::string::npos) return {};
  for (const std::string_view name : known) {
    // Both sides are compared in lower case, but the name is returned as `known` spells it. If
    // several names share the last segment, the first one wins.
    if (lastSegment(AsciiLower(name)) == lastSegment(wanted)) return name;
  }
  return {};
}

// A word counts anywhere in the key, so "RootPassword" and "token_file" both match, while "pass"
// alone does not.
bool IsSecretKey(std::string_view key) {
  const std::string name = AsciiLower(key);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

// Builds a masked copy and leaves `value` as it was. Lists and mappings are walked to any depth;
// list items have no key of their own, so they are masked only through keys inside them.
Value MaskSecrets(const Value& value) {
  if (value.isList()) {
    List list;
    for (const Value& item : value.asList()) list.push_back(MaskSecrets(item));
    return list;
  }
  if (!value.isMap()) return value;
  Map map;
  for (const auto& [key, item] : value.asMap()) {
    // The key decides before the value is looked at: a list or mapping under a secret key is
    // replaced whole by the mask, and a null is too.
    map.emplace(key, IsSecretKey(key) ? Value(std::string(kMask)) : MaskSecrets(item));
  }
  return map;
}

}  // namespace vantrel
