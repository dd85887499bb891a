#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Text, QuoteText) {
  EXPECT_EQ(QuoteText("plain"), "\"plain\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("\n\r\t\x01\x7f"), "\"\\n\\r\\t\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("über ✅"), "\"über ✅\"");
  EXPECT_EQ(QuoteText("\xc3"), "\"\\xc3\"");                    // truncated sequence
  EXPECT_EQ(QuoteText("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // surrogate
}

TEST(Text, Utf8) {
  EXPECT_TRUE(IsValidUtf8("abc ✅ é"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));  // overlong "/"
  EXPECT_EQ(Utf8Length("✅é"), 2u);
  EXPECT_EQ(Utf8Length("a\xff"), 2u);
}

TEST(Text, FieldsAndTrim) {
  EXPECT_EQ(SplitFields("  deb \t http://x  trixie main\n"),
            (std::vector<std::string>{"deb", "http://x", "trixie", "main"}));
  EXPECT_TRUE(SplitFields(" \t\n").empty());
  EXPECT_EQ(Trim("\t 10G \n"), "10G");
  EXPECT_EQ(Join({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(Join({}, ","), "");
}

TEST(Text, AsciiLowerLeavesAllButAsciiLettersAlone) {
  EXPECT_EQ(AsciiLower("Users.PASSWORD_Hash"), "users.password_hash");
  EXPECT_EQ(AsciiLower("ÄÖÜ Straße @[Z]"), "ÄÖÜ straße @[z]");
}

TEST(OutputTail, KeepsTheLastNonBlankLinesWithinTheLimits) {
  EXPECT_EQ(OutputTail(""), "");
  EXPECT_EQ(OutputTail(" \n\t\n"), "");
  EXPECT_EQ(OutputTail("a\n\nb  \r\n"), "a\nb");
  EXPECT_EQ(OutputTail("1\n2\n3\n4\n", 2), "3\n4");
  EXPECT_EQ(OutputTail("aaaa\nbbbb\ncccc\n", 20, 10), "bbbb\ncccc");
  EXPECT_EQ(OutputTail("xxxxyyyy", 20, 4), "yyyy");
  // What a terminal would show: progress redrawn with carriage returns, colours dropped.
  EXPECT_EQ(OutputTail("10%\r50%\r\x1b[1;31mdone\x1b[0m\r\n"), "done");
}

TEST(UnescapeMountField, UndoesTheKernelsOctalEscapesOnly) {
  EXPECT_EQ(UnescapeMountField("/tmp/work\\040with\\040blank/rootfs"),
            "/tmp/work with blank/rootfs");
  EXPECT_EQ(UnescapeMountField("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  EXPECT_EQ(UnescapeMountField("lowerdir=/a\\040b:/c,upperdir=/d"), "lowerdir=/a b:/c,upperdir=/d");
  for (const char* kept : {"plain", "a\\04", "a\\0", "a\\", "a\\999", "a\\08x", ""}) {
    EXPECT_EQ(UnescapeMountField(kept), kept);
  }
}

TEST(UrlForLog, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:3142", "http://127.0.0.1:3142"},
      {"http://user:secret@proxy:3142", "http://user:***@proxy:3142"},
      {"https://u:p@ss@mirror.example/debian", "https://u:***@mirror.example/debian"},
      {"http://user@proxy:3142/x", "http://user@proxy:3142/x"},
      {"http://proxy:3142/a:b@c", "http://proxy:3142/a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(UrlForLog(url), shown) << url;
}

}  // namespace
}  // namespace vantrel
