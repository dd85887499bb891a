/*
 * Checks how ParseInspectOutput turns the JSON text of an image inspection into a ContainerInfo,
 * or into an error message. Both tests walk a table of inputs: the first compares the parsed
 * record with an expected one, the second compares the error text. Records are compared through
 * describe, which renders them as a single string, and info builds the expected ones from a
 * default record. Together the tables fix a boundary: a member of the wrong type is ignored, while
 * a wrong overall shape is refused.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "container/container_processor.hpp"

namespace vantrel {
namespace {

// Every field in one line, so a failing case shows the whole record.
std::string describe(const ContainerInfo& info) {
  // Equality in these tests means equality of this text, so a field added to ContainerInfo goes
  // unchecked until it is printed here too.
  return fmt::format(
      "id={} digest={} size={} created={} labels={} arch={} os={} variant={} "
      "layers={}",
      info.ID, info.Digest, info.Size, info.Created, info.Labels, info.Arch, info.OS, info.Variant,
      info.Layers);
}

// Starts from a default record, so whatever fill leaves alone is expected to keep its default;
// each case states only what the parser must set.
ContainerInfo info(std::function<void(ContainerInfo&)> fill) {
  ContainerInfo i;
  fill(i);
  return i;
}

TEST(ParseInspectOutput, ReadsTheFirstObject) {
  struct Case {
    const char* Name;
    const char* Json;
    ContainerInfo Want;
  };
  // Sizes are cut toward zero, so -5.7 gives -5 and not -6, and 1e30, beyond the 64-bit range,
  // becomes the largest int64 instead of overflowing. A null element counts as an object without
  // members, unlike the number refused in the next test.
  const std::vector<Case> cases = {
      {"every field",
       R"([{"Id":"abc","Digest":"sha256:d","Size":1234,"Created":"2024-01-02T03:04:05Z",
            "Labels":{"maintainer":"me","vendor":"us"},"Architecture":"amd64","Os":"linux",
            "Variant":"v8","RootFS":{"Type":"layers","Layers":["sha256:1","sha256:2"]}}])",
       info([](ContainerInfo& i) {
         i.ID = "abc";
         i.Digest = "sha256:d";
         i.Size = 1234;
         i.Created = "2024-01-02T03:04:05Z";
         i.Labels = {{"maintainer", "me"}, {"vendor", "us"}};
         i.Arch = "amd64";
         i.OS = "linux";
         // With no top-level Layers in the input, the list comes from RootFS. Variant is present
         // in the input but not set here, so the case expects it to stay at its default.
         i.Layers = {"sha256:1", "sha256:2"};
       })},
      {"only the first of two", R"([{"Id":"first"},{"Id":"second"}])",
       info([](ContainerInfo& i) { i.ID = "first"; })},
      {"null element has no members", "[null]", ContainerInfo{}},
      {"fractional size truncated", R"([{"Size":123456789.9}])",
       info([](ContainerInfo& i) { i.Size = 123456789; })},
      {"negative size truncated toward zero", R"([{"Size":-5.7}])",
       info([](ContainerInfo& i) { i.Size = -5; })},
      {"huge size stops at the limit", R"([{"Size":1e30}])",
       info([](ContainerInfo& i) { i.Size = std::numeric_limits<std::int64_t>::max(); })},
      {"size as text", R"([{"Size":"12"}])", ContainerInfo{}},
      {"labels keep only text values", R"([{"Labels":{"a":"x","b":1,"c":null}}])",
       info([](ContainerInfo& i) {
         // Only "a" holds a string; the number and the null are dropped one by one without losing
         // the rest of the labels.
         i.Labels = {{"a", "x"}};
       })},
      {"labels null", R"([{"Labels":null}])", ContainerInfo{}},
      {"labels not an object", R"([{"Labels":["a"]}])", ContainerInfo{}},
      {"top-level layers keep text items in order", R"([{"Layers":["b","a",3]}])",
       info([](ContainerInfo& i) {
         // The 3 is skipped and "b" stays ahead of "a": input order is kept, not sorted.
         i.Layers = {"b", "a"};
       })},
      {"top-level layers win over RootFS", R"([{"Layers":["top"],"RootFS":{"Layers":["nested"]}}])",
       info([](ContainerInfo& i) { i.Layers = {"top"}; })},
      {"RootFS layers when no top-level list",
       R"([{"Layers":null,"RootFS":{"Layers":["nested",false]}}])",
       info([](ContainerInfo& i) { i.Layers = {"nested"}; })},
      {"layers deeper down are not read", R"([{"Config":{"Layers":["x"]},"RootFS":"x"}])",
       ContainerInfo{}},
      {"names match case exactly", R"([{"id":"x","os":"linux","architecture":"arm64"}])",
       ContainerInfo{}},
      {"mistyped members stay empty", R"([{"Id":5,"Os":true,"Architecture":{},"Created":1}])",
       ContainerInfo{}},
  };
  for (const auto& c : cases) {
    auto got = ParseInspectOutput(c.Json);
    // A parse failure ends the whole test here, since there is no record to compare, whereas a
    // mismatch below lets the remaining cases run.
    ASSERT_TRUE(got) << c.Name << ": " << got.error().message();
    EXPECT_EQ(describe(*got), describe(c.Want)) << c.Name;
  }
}

TEST(ParseInspectOutput, RefusesWhatIsNotAnArrayOfObjects) {
  struct Case {
    const char* Json;
    const char* Error;  // whole message, or the expected beginning when `prefix_only`
    bool PrefixOnly;
  };
  // An empty array and a bare null, even with whitespace around it, give the same "no results"
  // message. Elements after the first are checked as well: in the third array case the string at
  // index 1 is refused although index 0 is a valid object. Text after the closing bracket makes
  // the whole input invalid.
  const std::vector<Case> cases = {
      {"[]", "no inspect results found", false},
      {"null", "no inspect results found", false},
      {" null\n", "no inspect results found", false},
      {"{}", "failed to parse inspect output: inspect output is a JSON object, not an array",
       false},
      {"[1]", "failed to parse inspect output: inspect result 0 is a JSON number, not an object",
       false},
      {R"([{"Id":"a"},"b"])",
       "failed to parse inspect output: inspect result 1 is a JSON string, not an object", false},
      {"", "failed to parse inspect output: [json.exception.parse_error", true},
      {"Error: no such image", "failed to parse inspect output: [json.exception.parse_error", true},
      {"[{}] trailing", "failed to parse inspect output: [json.exception.parse_error", true},
  };
  for (const auto& c : cases) {
    auto got = ParseInspectOutput(c.Json);
    ASSERT_FALSE(got) << c.Json;
    // Syntax errors carry the JSON library's own wording after the prefix, so only the beginning
    // is compared; the other messages must match in full.
    if (c.PrefixOnly) {
      EXPECT_TRUE(got.error().message().starts_with(c.Error))
          << c.Json << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.Error) << c.Json;
    }
  }
}

}  // namespace
}  // namespace vantrel
