/*
 * Checks the functions that turn a build's inputs into cache names. Values become canonical text,
 * stage keys depend on that kind of input along with the parent, type and version, and an image's
 * digest leads to the key of the base. The tests look for both kinds of mistake: different inputs
 * that share a key, which would reuse the wrong checkpoint, and equal inputs that get different
 * keys, which would lose a reusable one.
 */
#include "cache/cache_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "recipe/recipe.hpp"

namespace vantrel::cache {
namespace {

// Two values must give the same text exactly when they are equal: anything else would let two
// different stages share a checkpoint, or make the same stage miss.
TEST(CanonicalText, EqualTextsExactlyForEqualValues) {
  // The values are chosen as near misses: the number 1, the number 1.0 and the text "1"; a real
  // line break and a written "\n"; a list of "a" and "b" and a list of the single text "a,b". The
  // last text is the first timestamp written out, as 1000000000 seconds after the epoch is
  // 01:46:40 UTC on 9 September 2001.
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(1),
      Value(0),
      Value(-1),
      Value(1.0),
      Value(1.5),
      Value("1"),
      Value("1.0"),
      Value("true"),
      Value("null"),
      Value(""),
      Value("a\"b"),
      Value("a\\\"b"),
      Value("a,b"),
      Value("a\nb"),
      Value("a\\nb"),
      Value(std::string("a\0b", 3)),
      Value("a"),
      Value("\xff"),
      Value("\\xff"),
      Value(List{}),
      Value(Map{}),
      Value(List{Value("a"), Value("b")}),
      Value(List{Value("a,b")}),
      Value(List{Value("a"), Value(List{Value("b")})}),
      Value(List{Value(List{Value("a")}), Value("b")}),
      Value(List{Value(1)}),
      Value(List{Value("1")}),
      Value(Map{{"a", Value(1)}}),
      Value(Map{{"a", Value("1")}}),
      Value(Map{{"a", Value(1)}, {"b", Value(2)}}),
      Value(Map{{"a", Value(Map{{"b", Value(2)}})}}),
      Value(Map{{"a\":1,\"b", Value(2)}}),
      Value(Map{{"a", Value(Map{})}}),
      Value(Map{{"a", Value(List{})}}),
      Value(Map{{"a", Value()}}),
      Value(Timestamp{1000000000, 0, 0, "UTC"}),
      Value(Timestamp{1000000000, 1, 0, "UTC"}),
      Value(Timestamp{1000000000, 0, 3600, "+0100"}),
      Value("2001-09-09 01:46:40 +0000 UTC"),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value meets every other, and on the diagonal it meets a copy of itself, so the text
    // can't depend on which object holds the value.
    for (std::size_t j = 0; j < values.size(); ++j) {
      const std::string a = CanonicalText(values[i]);
      const std::string b = CanonicalText(values[j]);
      if (i == j) {
        EXPECT_EQ(a, CanonicalText(Value(values[j])));
      } else {
        EXPECT_NE(a, b) << "values " << i << " and " << j << " share the text " << a;
      }
    }
  }
}

TEST(CanonicalText, MapsComeInKeyOrderWhateverTheirOrderInTheRecipe) {
  // Both stages have the same options with the keys reordered at the top and in the nested maps.
  // The list keeps its order, since order in a list carries meaning.
  auto parsed = ParseRecipe(R"(name: a
base-image: b
stages:
  - type: t
    options: {z: 1, a: [x, {q: 1, b: 2}], m: {y: true, c: "3"}}
  - type: t
    options:
      m: {c: "3", y: true}
      a: [x, {b: 2, q: 1}]
      z: 1
output: {formats: [raw]}
)");
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Stages.size(), 2u);
  EXPECT_EQ(CanonicalText(Value(parsed->Stages[0].Options)),
            CanonicalText(Value(parsed->Stages[1].Options)));
  // Fixes the exact text. The int: prefix keeps the number 3 apart from the quoted "3", and a
  // change of this format would change the keys made from it.
  EXPECT_EQ(CanonicalText(Value(parsed->Stages[0].Options)),
            R"({"a":["x",{"b":int:2,"q":int:1}],"m":{"c":"3","y":true},"z":int:1})");
}

const std::string kHex64(64, 'a');

TEST(ContentDigest, TakesTheImageIdElseTheManifestDigest) {
  const std::string other(64, 'b');
  struct Case {
    std::string Id, Manifest, Want;
  };
  // The manifest digest is used only when the id isn't a valid SHA-256 digest, and it has to pass
  // the same check. If both fail the result is empty, as with "sha256:" followed by no digits.
  const std::vector<Case> cases = {
      {kHex64, "", "sha256:" + kHex64},                 // podman: bare hex
      {"sha256:" + kHex64, "", "sha256:" + kHex64},     // docker
      {kHex64, "sha256:" + other, "sha256:" + kHex64},  // the id wins
      {"", "sha256:" + other, "sha256:" + other},       // no id
      {"junk", "sha256:" + other, "sha256:" + other},   // an id that is none
      {kHex64.substr(1), "", ""},                       // 63 digits
      {kHex64 + "a", "", ""},                           // 65 digits
      {"sha512:" + kHex64, "", ""},                     // another algorithm
      {std::string(64, 'A'), "", ""},                   // upper case
      {"sha256:" + kHex64 + "\n", "", ""},              // trailing junk
      {"sha256:", "sha256:", ""},
      {"", "", ""},
      {std::string(63, 'a') + "g", "junk", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentDigest(c.Id, c.Manifest), c.Want)
        << "id " << c.Id << " manifest " << c.Manifest;
  }
}

// The two lengths are 32, as NewContentId gives, and 64, as StageKey gives.
TEST(IsCacheName, OnlyLowerCaseHexOfTheTwoLengths) {
  EXPECT_TRUE(IsCacheName(kHex64));
  EXPECT_TRUE(IsCacheName(std::string(32, '0')));
  EXPECT_TRUE(IsCacheName("0123456789abcdef0123456789abcdef"));
  // Several of these have a permitted length and fail on their characters alone: 62 digits and
  // ".." make 64, "../" and 61 digits make 64, and "sha256:" with 57 digits makes 64 too. A name
  // with dots or slashes could lead out of the directory it is joined to.
  for (const std::string& bad :
       {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(63, 'a'),
        std::string(65, 'a'), std::string(64, 'A'), std::string(62, 'a') + "..",
        std::string(31, 'a') + "/", "../" + std::string(61, 'a'), std::string(31, 'a') + "g",
        std::string(31, 'a') + std::string(1, '\0'), std::string(31, 'a') + " ",
        "sha256:" + std::string(57, 'a')}) {
    EXPECT_FALSE(IsCacheName(bad)) << bad;
  }
}

TEST(NewContentId, IsACacheNameAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewContentId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(IsCacheName(id)) << id;
    // insert reports false in second when the id was already in the set.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// Every input of a stage's key changes it; nothing else does.
TEST(StageKey, ChangesWithEachInput) {
  const std::string parent(32, '1');
  const Map options = {{"packages", Value(List{Value("curl")})}, {"update", Value(true)}};
  const Map inputs = {{"mirror", Value("http://m/debian")}, {"proxy", Value("")}};
  const std::string key = StageKey(parent, "org.osbuild.debian.apt", options, inputs, "0.1.0");
  EXPECT_TRUE(IsCacheName(key)) << key;
  EXPECT_EQ(key.size(), 64u);
  // Copies of the maps give the same key, so it depends on their contents and not on the objects.
  EXPECT_EQ(StageKey(parent, "org.osbuild.debian.apt", Map(options), Map(inputs), "0.1.0"), key);

  Map moreOptions = options;
  moreOptions["clean"] = Value(true);
  Map textOption = options;
  // The same word as text instead of a boolean, which the key must tell apart.
  textOption["update"] = Value("true");
  Map otherInputs = inputs;
  otherInputs["proxy"] = Value("http://127.0.0.1:3142");
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"parent",
       StageKey(std::string(32, '2'), "org.osbuild.debian.apt", options, inputs, "0.1.0")},
      {"type", StageKey(parent, "org.osbuild.debian.locale", options, inputs, "0.1.0")},
      {"options", StageKey(parent, "org.osbuild.debian.apt", moreOptions, inputs, "0.1.0")},
      {"option type", StageKey(parent, "org.osbuild.debian.apt", textOption, inputs, "0.1.0")},
      {"no options", StageKey(parent, "org.osbuild.debian.apt", {}, inputs, "0.1.0")},
      {"inputs", StageKey(parent, "org.osbuild.debian.apt", options, otherInputs, "0.1.0")},
      {"no inputs", StageKey(parent, "org.osbuild.debian.apt", options, {}, "0.1.0")},
      {"version", StageKey(parent, "org.osbuild.debian.apt", options, inputs, "0.1.1")},
      // Options moved into the inputs are another stage.
      {"swapped", StageKey(parent, "org.osbuild.debian.apt", inputs, options, "0.1.0")},
      // Text moved from one field into the next.
      {"shifted", StageKey(parent + "\"\n\"org.osbuild.debian", ".apt", options, inputs, "0.1.0")},
  };
  // The set starts with the original key and collects the variants, so they must differ from each
  // other as well as from the original.
  std::set<std::string> keys = {key};
  for (const auto& [what, variant] : variants) {
    EXPECT_TRUE(keys.insert(variant).second) << what << " did not change the key";
  }
}

TEST(BaseKey, ChangesWithTheDigestAndTheVersionAndDiffersFromStageKeys) {
  const std::string digest = "sha256:" + kHex64;
  const std::string key = BaseKey(digest, "0.1.0");
  EXPECT_TRUE(IsCacheName(key));
  EXPECT_EQ(BaseKey(digest, "0.1.0"), key);
  EXPECT_NE(BaseKey("sha256:" + std::string(64, 'b'), "0.1.0"), key);
  EXPECT_NE(BaseKey(digest, "0.2.0"), key);
  // A stage key made from the same digest and version, with everything else empty, still differs,
  // so a base and a stage can't take each other's entry.
  EXPECT_NE(StageKey(digest, "", {}, {}, "0.1.0"), key);
}

}  // namespace
}  // namespace vantrel::cache
