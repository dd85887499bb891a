/*
 * Checks how recipe text becomes a Recipe: which YAML is accepted, what each scalar turns into,
 * the wording and line number of errors, and the limits on size, nesting and expansion. Parsing
 * tests hand text straight to ParseRecipe; loading tests write it to a temporary directory first,
 * since LoadRecipe takes a path and wraps the errors it meets. Many tests are tables whose loop
 * puts the input into a SCOPED_TRACE, so that a failure names its row. Validate is mostly tested
 * on a Recipe built in memory, because it accepts and refuses other things than loading does.
 */
#include "recipe/recipe.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/test_support.hpp"

namespace vantrel {
namespace {

using test::TempDir;

// The values of image-version and when are both unquoted. The first belongs to a text field and
// must come back as the text 1.0; the second is untyped metadata and must become a point in time.
const char* const kExample = R"(name: debian-server
description: Minimal Debian server
base-image: debian:trixie
image-version: 1.0
author: someone
stages:
  - type: org.osbuild.debian.sources
    options:
      components: [main, contrib]
  - type: org.osbuild.debian.apt
    options:
      packages:
        - openssh-server
        - curl
      update: true
    inputs: {tree: x}
    devices: {disk: {path: /dev/x}}
    mounts: [a, 1]
  - type: org.osbuild.debian.locale
    options:
      language: en_US.UTF-8
  - type: org.osbuild.debian.timezone
    options:
      timezone: Europe/Berlin
output:
  formats: [raw]
  size: 10G
  path: out
metadata:
  team: base
  when: 2024-05-01
)";

TEST(ParseRecipe, ExampleRecipe) {
  auto r = ParseRecipe(kExample);
  // ASSERT leaves the test here on failure, because the lines below read through r, which holds no
  // recipe then. The size check on Stages guards the indexing in the same way.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "debian-server");
  EXPECT_EQ(r->Description, "Minimal Debian server");
  EXPECT_EQ(r->BaseImage, "debian:trixie");
  EXPECT_EQ(r->ImageVersion, "1.0");
  ASSERT_EQ(r->Stages.size(), 4U);
  EXPECT_EQ(r->Stages[0].Type, "org.osbuild.debian.sources");
  EXPECT_EQ(r->Stages[0].Options, (Map{{"components", List{"main", "contrib"}}}));
  const Stage& apt = r->Stages[1];
  EXPECT_EQ(apt.Options, (Map{{"packages", List{"openssh-server", "curl"}}, {"update", true}}));
  EXPECT_EQ(apt.Inputs, (Map{{"tree", "x"}}));
  EXPECT_EQ(apt.Devices, (Map{{"disk", Map{{"path", "/dev/x"}}}}));
  EXPECT_EQ(apt.Mounts, (List{"a", 1}));
  // The locale stage has no inputs key at all; an absent mapping reads as an empty one and is not
  // an error.
  EXPECT_TRUE(r->Stages[2].Inputs.empty());
  EXPECT_EQ(r->Output.Formats, std::vector<std::string>{"raw"});
  EXPECT_EQ(r->Output.Size, "10G");
  EXPECT_EQ(r->Output.Path, "out");
  // A value kept as text would print as 2024-05-01 alone; the time and zone show that the date was
  // resolved to a timestamp.
  EXPECT_EQ(ToText(r->Metadata), "map[team:base when:2024-05-01 00:00:00 +0000 UTC]");
  EXPECT_TRUE(r->Validate());
}

// Text fields take a scalar as it is written; null leaves them empty.
TEST(ParseRecipe, TextFieldsTakeTheSourceText) {
  struct Case {
    std::string Yaml;
    std::string Name;
  };
  // Several of these spellings would be a number, boolean, date or infinity as untyped values. A
  // text field keeps the characters, so 1.50 does not shrink to 1.5 and 0x1F does not become 31.
  // Quotes decide about null: a bare ~ leaves the name empty, a quoted one is a text of one
  // character.
  const std::vector<Case> cases = {
      {"name: 42", "42"},
      {"name: 1.50", "1.50"},
      {"name: 0x1F", "0x1F"},
      {"name: true", "true"},
      {"name: yes", "yes"},
      {"name: 2001-12-14", "2001-12-14"},
      {"name: .inf", ".inf"},
      {"name: \"~\"", "~"},
      {"name: 'null'", "null"},
      {"name: \"   \"", "   "},
      {"name: ~", ""},
      {"name: null", ""},
      {"name:", ""},
      {"name: !!str", ""},
      {"name: |\n  two\n  lines\n", "two\nlines\n"},
      {"name: a\n  folded", "a folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    auto r = ParseRecipe(c.Yaml);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Name, c.Name);
  }
}

// Parses yaml_value as option k of a lone stage and returns what it became. The text is pasted
// behind "k: " on one line, so it must be a complete value in that place; an empty string leaves
// the key with nothing after it, which reads as null.
Value option(const std::string& yaml_value) {
  auto r = ParseRecipe("stages:\n  - options:\n      k: " + yaml_value + "\n");
  EXPECT_TRUE(r) << r.error().message();
  // ASSERT macros need a function that returns void, so a failure is recorded by EXPECT and a
  // marker text goes back to the caller, where it differs from the wanted value as well.
  if (!r || r->Stages.empty()) return Value("<parse failed>");
  const auto it = r->Stages[0].Options.find("k");
  return it == r->Stages[0].Options.end() ? Value("<missing>") : it->second;
}

// Untyped values follow the YAML 1.2 core schema, plus points in time.
TEST(ParseRecipe, UntypedValuesByCoreSchema) {
  struct Case {
    std::string Yaml;
    Value Want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Examples of the choices: 0o17 is 8 + 7 = 15 and 0x1F is 16 + 15 = 31, but 007 is decimal 7, as
  // a plain leading zero does not mean octal. The listed casings of true, false and null count and
  // mixed ones such as tRUE stay text. 1e400 does not fit a double and stays text instead of
  // turning into infinity. For the times, 21:59:43 at five hours behind UTC is 1008367183 + 18000
  // = 1008385183.
  const std::vector<Case> cases = {
      {"\"true\"", "true"},
      {"'42'", "42"},
      {"\"\"", ""},
      {"!!str 42", "42"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"no", "no"},
      {"on", "on"},
      {"off", "off"},
      {"y", "y"},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"~", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"0xff", 255},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Past the 64-bit range a decimal is a float; hexadecimal and octal stay text.
      {"9223372036854775808", 9223372036854775808.0},
      {"-99999999999999999999", -1e20},
      {"0x10000000000000000", "0x10000000000000000"},
      {"0o7777777777777777777777", "0o7777777777777777777777"},
      {"0b101", "0b101"},
      {"1_000", "1_000"},
      {"0x", "0x"},
      {"-0x1", "-0x1"},
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"+2.5e+2", 250.0},
      {"1e400", "1e400"},
      {"1e", "1e"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {".inf", inf},
      {".Inf", inf},
      {"+.INF", inf},
      {"-.inf", -inf},
      {".iNF", ".iNF"},
      {"2001-12-14", Timestamp{1008288000, 0, 0, "UTC"}},
      {"2001-12-14t21:59:43.10-05:00", Timestamp{1008385183, 100000000, -18000, "-0500"}},
      {"2001-12-14 21:59:43.10 -5", Timestamp{1008385183, 100000000, -18000, "-0500"}},
      {"\"2001-12-14\"", "2001-12-14"},
      {"2001-02-30", "2001-02-30"},
      {"10G", "10G"},
      {"en_US.UTF-8", "en_US.UTF-8"},
      {"[a, 1, ~]", List{"a", 1, nullptr}},
      {"[]", List{}},
      {"{}", Map{}},
      {"{b: 1, a: [x]}", Map{{"a", List{"x"}}, {"b", 1}}},
      // Keys are text as written, whatever they would resolve to as values.
      {"{1: a, true: b, 1.0: c}", Map{{"1", "a"}, {"true", "b"}, {"1.0", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    const Value got = option(c.Yaml);
    EXPECT_EQ(got, c.Want) << ToText(got);
  }
}

// NaN is unequal to itself, so the EXPECT_EQ of the table above could not confirm it; the type and
// isnan are checked instead.
TEST(ParseRecipe, NotANumber) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    const Value got = option(text);
    ASSERT_TRUE(got.isDouble()) << text;
    EXPECT_TRUE(std::isnan(got.asDouble())) << text;
  }
  // Infinity may carry a sign, as -.inf does above, but nan may not, so this remains text.
  EXPECT_EQ(option("-.nan"), Value("-.nan"));
}

// An alias works in typed fields as well as in free data, and it yields the whole anchored value:
// b holds both elements of the list, not a reference that a user of the Recipe would have to
// follow.
TEST(ParseRecipe, AliasesRepeatTheirValue) {
  auto r = ParseRecipe("name: &n server\nbase-image: *n\nmetadata:\n  a: &l [1, 2]\n  b: *l\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->BaseImage, "server");
  EXPECT_EQ(r->Metadata, (Map{{"a", List{1, 2}}, {"b", List{1, 2}}}));
}

TEST(ParseRecipe, RefusesMalformedRecipes) {
  struct Case {
    std::string Yaml;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"name: a\nbase-image: b\nname: c\n",
       "line 3: mapping key \"name\" already defined at line 1"},
      {"stages:\n  - type: x\n    options:\n      update: true\n      update: false\n",
       "line 5: mapping key \"update\" already defined at line 4"},
      {"metadata:\n  deep: {a: 1, b: 2, a: 3}\n",
       "line 2: mapping key \"a\" already defined at line 2"},
      {"metadata: {\"k\": 1, k: 2}\n", "line 1: mapping key \"k\" already defined at line 1"},
      {"output:\n  formats: [raw]\n  formats: [qcow2]\n",
       "line 3: mapping key \"formats\" already defined at line 2"},
      {"name: [a, b]\n", "line 1: \"name\" must be text, not a list"},
      {"description:\n  text: x\n", "line 2: \"description\" must be text, not a mapping"},
      {"stages: org.osbuild.qemu\n", "line 1: \"stages\" must be a list, not a scalar"},
      {"stages:\n  - org.osbuild.qemu\n",
       "line 2: \"stages\" must be a list of mappings, not a scalar"},
      {"stages:\n  - type: [a]\n", "line 2: \"type\" must be text, not a list"},
      {"stages:\n  - options: [a]\n", "line 2: \"options\" must be a mapping, not a list"},
      {"stages:\n  - mounts: x\n", "line 2: \"mounts\" must be a list, not a scalar"},
      {"stages:\n  - devices: 0\n", "line 2: \"devices\" must be a mapping, not a scalar"},
      {"output: raw\n", "line 1: \"output\" must be a mapping, not a scalar"},
      {"output:\n  formats: raw\n", "line 2: \"formats\" must be a list, not a scalar"},
      {"output:\n  formats:\n    - [raw]\n",
       "line 3: \"items of formats\" must be text, not a list"},
      {"metadata: 3\n", "line 1: \"metadata\" must be a mapping, not a scalar"},
      {"- name: x\n", "line 1: a recipe must be a mapping, not a list"},
      {"just text\n", "line 1: a recipe must be a mapping, not a scalar"},
      {"metadata:\n  [a]: 1\n", "line 2: a mapping key must be a scalar, not a list"},
      {"name: [unclosed\n", "line 2, column 1: end of sequence flow not found"},
      {"name: *nowhere\n", "line 1, column 7: the referenced anchor is not defined"},
      {"name: \"x\xff\"\nbase-image: y\n", "line 1: invalid UTF-8 (a recipe must be UTF-8 text)"},
      {"name: x\n# \xc3\x28\n", "line 2: invalid UTF-8 (a recipe must be UTF-8 text)"},
      {std::string("name: a\0b\n", 10),
       "line 1: control character 0x00 (a recipe must be UTF-8 text)"},
      {"name: a\r\nbase-image: \x1b[31m\n",
       "line 2: control character 0x1b (a recipe must be UTF-8 text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    auto r = ParseRecipe(c.Yaml);
    ASSERT_FALSE(r);
    // Messages are compared whole, so a change of wording or of a line number in the parser has to
    // be repeated in this table.
    EXPECT_EQ(r.error().message(), c.Error);
  }
}

TEST(ParseRecipe, RefusesNestingBeyondTheReadersLimit) {
  // Each bracket opens a list inside the previous one, which makes 5000 levels where 64 are
  // allowed. The brackets are balanced, so depth is the only thing wrong with this text.
  const std::string deep = "metadata: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto r = ParseRecipe(deep);
  ASSERT_FALSE(r);
  // Only a part of the message is looked for, which leaves the reported position open.
  EXPECT_NE(r.error().message().find("the document is nested too deeply"), std::string::npos)
      << r.error().message();
}

// Nine levels of ten aliases each would expand to a billion values.
TEST(ParseRecipe, RefusesAliasExpansionBombs) {
  // l0 holds 10 texts, l1 stands for 100, l2 for 1,000, l3 for 10,000 and l4 for 100,000, so the
  // limit is met about halfway down while the source stays below one KiB. A limit on the file size
  // alone could not catch this.
  std::string yaml = "metadata:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    // Each level names the one directly before it, so the anchor is already defined when the alias
    // is read.
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml +=
        fmt::format("  l{0}: &l{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, prev);
  }
  auto r = ParseRecipe(yaml);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("the document expands to more than 100000 values"),
            std::string::npos)
      << r.error().message();
}

// Recipes that once crashed the reader (stack overflow on a cycle) or fed it garbage bytes,
// kept as files so that the fuzzer starts from them too.
TEST(ParseRecipe, HostileRecipesEndInClearErrors) {
  struct Case {
    std::string File;
    std::string Error;
  };
  // These texts are shared by several rows; each row puts its own line number in front, so the
  // place of the error is checked along with its kind.
  const std::string cycle = "an alias refers to a value that contains it";
  const std::string deep = "the document is nested too deeply (more than 64 levels)";
  const std::string unsupported =
      "a quoted text decodes to invalid UTF-8 (the escapes \\N and \\_ are not supported: write "
      "the character itself)";
  const std::vector<Case> cases = {
      {"cycle_in_options.yml", "line 5: " + cycle},
      {"cycle_in_list.yml", "line 3: " + cycle},
      {"cycle_through_stage.yml", "line 5: " + cycle},
      {"cycle_in_users.yml", "line 5: " + cycle},
      {"aliases_nest_deeper.yml", "line 3: " + deep},
      {"brackets_nest_deeper.yml", "line 3: " + deep},
      {"escape_nel.yml", "line 2: " + unsupported},
      {"escape_nbsp_in_key.yml", "line 3: " + unsupported},
      {"escape_nul.yml",
       "line 3: a quoted text decodes to control character 0x00 (a recipe must be UTF-8 text)"},
      {"escape_esc.yml",
       "line 1: a quoted text decodes to control character 0x1b (a recipe must be UTF-8 text)"},
  };
  const std::filesystem::path dir =
      std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/recipe/hostile";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const auto text = test::Slurp(dir / c.File);
    // A file that cannot be read fails here, before its contents are used, and so is not mistaken
    // for a parser error.
    ASSERT_TRUE(text);
    auto r = ParseRecipe(*text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.Error);
  }
  // The counterpart to the refused escapes: tab and line feed are control characters too, yet a
  // quoted text may decode to them. The expected name also holds characters outside ASCII, up to
  // one that takes four bytes in UTF-8.
  auto clean = ParseRecipe(*test::Slurp(dir / "escape_tab_newline_ok.yml"));
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(clean->Name, "a\tb\nc\u00e9A\U0001F600");
}

// One 64 KiB text referenced 20,000 times would expand to 1.3 GB.
TEST(ParseRecipe, RefusesTextBombsFastAndInBoundedMemory) {
  // The limit of 8 MiB equals 128 texts of 64 KiB, so it is passed early in the list of 20,000.
  // The list starts with one alias and the loop adds the other 19,999.
  std::string yaml = "name: a\nmetadata:\n  s: &s \"" + std::string(65536, 'x') + "\"\n  l: [*s";
  for (int i = 1; i < 20000; ++i) yaml += ", *s";
  yaml += "]\n";
  const auto start = std::chrono::steady_clock::now();
  auto r = ParseRecipe(yaml);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 3: the document expands to more than 8 MiB of text");
  // A loose bound: it tells an early stop from real expansion without failing on a slow machine.
  EXPECT_LT(seconds, 10.0);
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // 512 * 1024 KiB is 512 MiB, far below the 1.3 GB of a full expansion. The figure is the peak of
  // the whole process, so memory used by earlier tests in the same run counts too.
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak resident set in KiB";

  // The text of typed fields counts as well.
  std::string formats = "name: &s \"" + std::string(65536, 'x') + "\"\noutput:\n  formats: [*s";
  for (int i = 1; i < 200; ++i) formats += ", *s";
  r = ParseRecipe(formats + "]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 1: the document expands to more than 8 MiB of text");
}

TEST(ParseRecipe, RefusesOversizedFiles) {
  // The text is one long comment of 8 MiB and 3 bytes. It holds no values at all, so only the size
  // of the input can be the reason for refusing it, and the message has no line number.
  auto r = ParseRecipe("# " + std::string(8 * 1024 * 1024, 'x') + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the recipe is larger than 8 MiB");
}

TEST(ParseRecipe, ReadsOnlyTheFirstDocument) {
  // The second document ends in an open bracket, which would be an error if it were read. Its
  // base-image must not leak into the result either.
  auto r = ParseRecipe("name: first\n---\nname: second\nbase-image: [\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "first");
  EXPECT_TRUE(r->BaseImage.empty());

  // The line "..." ends the document, so what follows need not even be YAML.
  auto ended = ParseRecipe("---\nname: first\n...\n%%% not yaml {[\n");
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->Name, "first");
}

TEST(ParseRecipe, EmptyAndCommentOnlyDocumentsAreEmptyRecipes) {
  // The last input is a UTF-8 byte order mark with nothing behind it. Parsing accepts all four;
  // the complaint about a missing name comes from LoadRecipe.
  for (const char* text : {"", "# nothing here\n", "---\n", "\xef\xbb\xbf"}) {
    auto r = ParseRecipe(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Name.empty());
    EXPECT_TRUE(r->Stages.empty());
  }
}

TEST(ParseRecipe, NullListsAndStagesAreEmpty) {
  auto r =
      ParseRecipe("stages:\n  - type: a\n    options:\n    mounts: ~\n  -\noutput:\n  formats:\n");
  ASSERT_TRUE(r) << r.error().message();
  // The bare dash is a null stage. It is kept as an empty Stage and not dropped, so the positions
  // of stages still match the source.
  ASSERT_EQ(r->Stages.size(), 2U);
  EXPECT_EQ(r->Stages[0].Type, "a");
  EXPECT_TRUE(r->Stages[0].Options.empty());
  EXPECT_TRUE(r->Stages[1].Type.empty());
  EXPECT_TRUE(r->Output.Formats.empty());
}

// Success when `error` is empty, else exactly that error.
template <typename R>
void expectOutcome(const R& r, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    // ASSERT returns from this helper only, so one failed row does not stop the loop of the
    // calling test.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next.
class LoadRecipeTest : public ::testing::Test {
 protected:
  // Returns the full path so that the call can stand directly inside LoadRecipe. Tables write
  // r.yml again for each row and rely on the new content replacing the old.
  std::filesystem::path put(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    test::Write(path, content);
    return path;
  }
  TempDir dir_;
};

TEST_F(LoadRecipeTest, ChecksNameBaseImageAndStages) {
  struct Case {
    std::string Yaml;
    std::string Error;  // empty: loads
  };
  // The order is name, base-image, stages: the first row lacks all three and reports the name.
  // Loading asks only that they are present, so a blank name and a stage without a type get
  // through; the missing type is refused later by Validate.
  const std::vector<Case> cases = {
      {"", "recipe must have a name"},
      {"stages: [{type: x}]\n", "recipe must have a name"},
      {"name: a\nstages: [{type: x}]\n", "recipe must specify a base-image"},
      {"name: a\nbase-image: b\n", "recipe must have at least one stage"},
      {"name: a\nbase-image: b\nstages: []\n", "recipe must have at least one stage"},
      {"name: \"   \"\nbase-image: b\nstages: [{type: x}]\n", ""},
      {"name: a\nbase-image: b\nstages: [{}]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    expectOutcome(LoadRecipe(put("r.yml", c.Yaml)), c.Error);
  }
}

TEST_F(LoadRecipeTest, ReadAndParseFailuresAreWrapped) {
  // The prefix tells which step failed, reading or parsing. Behind it a read error gives the
  // operation, the path and the system's own text.
  const auto missing = dir_ / "missing.yml";
  auto r = LoadRecipe(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read recipe file: open " + missing.string() + ": No such file or directory");

  // Linux lets a directory be opened for reading and fails only on the read itself, so the message
  // says "read" where the missing file says "open".
  r = LoadRecipe(dir_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read recipe file: read " + dir_.path().string() + ": Is a directory");

  // Opens fine, but reading fails (nothing is mapped at address 0).
  r = LoadRecipe("/proc/self/mem");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read recipe file: read /proc/self/mem: Input/output error");

  r = LoadRecipe(put("bad.yml", "name: a\nname: b\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to parse recipe YAML: line 2: mapping key \"name\" already defined at line 1");
  // The wrapped error stays reachable through cause(), with its message free of the prefix.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "line 2: mapping key \"name\" already defined at line 1");

  // The byte 0xe9 is an accented letter in Latin-1. In UTF-8 it starts a sequence of three bytes,
  // and the line break behind it cannot continue one.
  r = LoadRecipe(put("latin1.yml", "name: caf\xe9\nbase-image: b\nstages: [{type: x}]\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to parse recipe YAML: line 1: invalid UTF-8 (a recipe must be UTF-8 text)");
}

TEST_F(LoadRecipeTest, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const auto path = put("secret.yml", "name: a\n");
  ::chmod(path.c_str(), 0);
  auto r = LoadRecipe(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read recipe file: open " + path.string() + ": Permission denied");
}

// Each field set here is one that Validate insists on, so a row can clear a single field and get
// exactly one error.
Recipe valid() {
  Recipe r;
  r.Name = "n";
  r.BaseImage = "b";
  r.Stages = {Stage{"org.osbuild.debian.apt", {}, {}, {}, {}}};
  r.Output.Formats = {"raw"};
  return r;
}

TEST(Validate, StopsAtTheFirstFailure) {
  struct Case {
    std::string What;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert to it.
    void (*Change)(Recipe&);
    std::string Error;  // empty: valid
  };
  // Rows with two faults fix the order of the checks: the name comes before the base image, and
  // stage types come before the formats. Stages are counted from 0, so an untyped second stage is
  // stage 1 although a valid one follows it. An unknown type passes, as Validate asks only that
  // there is one.
  const std::vector<Case> cases = {
      {"valid", [](Recipe&) {}, ""},
      {"no name", [](Recipe& r) { r.Name.clear(); }, "recipe name is required"},
      {"no name, no base image",
       [](Recipe& r) {
         r.Name.clear();
         r.BaseImage.clear();
       },
       "recipe name is required"},
      {"no base image", [](Recipe& r) { r.BaseImage.clear(); }, "base-image is required"},
      {"no stages", [](Recipe& r) { r.Stages.clear(); }, "at least one stage is required"},
      {"first stage without type", [](Recipe& r) { r.Stages[0].Type.clear(); },
       "stage 0: type is required"},
      {"second stage without type",
       [](Recipe& r) {
         r.Stages.push_back(Stage{});
         r.Stages.push_back(Stage{"org.osbuild.qemu", {}, {}, {}, {}});
       },
       "stage 1: type is required"},
      {"stage type checked before formats",
       [](Recipe& r) {
         r.Stages[0].Type.clear();
         r.Output.Formats.clear();
       },
       "stage 0: type is required"},
      {"no formats", [](Recipe& r) { r.Output.Formats.clear(); },
       "at least one output format is required"},
      {"unknown stage type", [](Recipe& r) { r.Stages[0].Type = "org.osbuild.debian.foo"; }, ""},
      {"blank name", [](Recipe& r) { r.Name = "   "; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh recipe for each row keeps one row's change from reaching the next.
    Recipe r = valid();
    c.Change(r);
    expectOutcome(r.Validate(), c.Error);
  }
}

// Validate asks only for a name; a build also names its image file after it.
TEST(CheckRecipeName, FileNameRuleRefusesWhatIsNotOnePlainFileName) {
  const std::string kWhy =
      ": the image file is named after it, so it must not contain \"/\" or a NUL character, nor "
      "be \".\" or \"..\"";
  struct Case {
    std::string Name;
    std::string Error;  // empty: accepted
  };
  // Only the exact names "." and ".." are refused, so "..name" is accepted. The NUL row gives its
  // length of 3 to keep the bytes after the NUL, and the message shows that byte as \x00.
  const std::vector<Case> cases = {
      {"debian-12.img", ""},
      {"..name", ""},
      {"", ""},
      {"a/b", "invalid recipe name \"a/b\"" + kWhy},
      {"../../escape", "invalid recipe name \"../../escape\"" + kWhy},
      {".", "invalid recipe name \".\"" + kWhy},
      {"..", "invalid recipe name \"..\"" + kWhy},
      {std::string("x\0y", 3), "invalid recipe name \"x\\x00y\"" + kWhy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    expectOutcome(CheckRecipeName(c.Name, RecipeNameRule::FileName), c.Error);
  }
  // Neither rule includes the other: Required accepts a slash but refuses an empty name, while
  // FileName does the opposite.
  expectOutcome(CheckRecipeName("a/b", RecipeNameRule::Required), "");
  expectOutcome(CheckRecipeName("", RecipeNameRule::Required), "recipe name is required");
}

// Loading does not ask for output formats, so success from LoadRecipe does not mean that Validate
// will pass.
TEST_F(LoadRecipeTest, RecipeWithoutOutputLoadsButFailsValidation) {
  auto r =
      LoadRecipe(put("r.yml", "name: a\nbase-image: b\nstages:\n  - type: org.osbuild.qemu\n"));
  ASSERT_TRUE(r) << r.error().message();
  const Status s = r->Validate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "at least one output format is required");
}

}  // namespace
}  // namespace vantrel
