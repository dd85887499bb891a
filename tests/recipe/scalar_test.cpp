/*
 * Runs ParseTimestamp over a table of texts, each paired with the Timestamp it must give or with
 * nullopt where the text is no point in time. The values are, in order, seconds since 1970 in UTC,
 * nanoseconds, the offset in seconds and the zone's name.
 */
#include "recipe/scalar.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vantrel {
namespace {

// The offset is subtracted from the written time: 21:59:43 at -05:00 gives 1008367183 + 18000 =
// 1008385183, the same moment as 2:59:43 UTC on the next day. A month or day of one digit is
// accepted only when a time follows.
TEST(ParseTimestamp, Forms) {
  struct Case {
    std::string Text;
    std::optional<Timestamp> Want;
  };
  // 2001-12-14 21:59:43 UTC is 1008367183.
  const std::vector<Case> cases = {
      {"2001-12-14", Timestamp{1008288000, 0, 0, "UTC"}},
      {"1970-01-01", Timestamp{0, 0, 0, "UTC"}},
      {"1969-12-31", Timestamp{-86400, 0, 0, "UTC"}},
      {"2000-02-29", Timestamp{951782400, 0, 0, "UTC"}},
      {"2001-12-14t21:59:43.10-05:00", Timestamp{1008385183, 100000000, -18000, "-0500"}},
      {"2001-12-14T21:59:43Z", Timestamp{1008367183, 0, 0, "UTC"}},
      {"2001-12-14 21:59:43.10 -5", Timestamp{1008385183, 100000000, -18000, "-0500"}},
      {"2001-12-14 21:59:43", Timestamp{1008367183, 0, 0, "UTC"}},
      {"2001-12-14\t \t21:59:43 Z", Timestamp{1008367183, 0, 0, "UTC"}},
      {"2001-12-15 2:59:43.10", Timestamp{1008385183, 100000000, 0, "UTC"}},
      {"2001-1-2T3:04:05+05:30", Timestamp{978384845, 0, 19800, "+0530"}},
      {"2001-12-14T21:59:43+00:00", Timestamp{1008367183, 0, 0, "+0000"}},
      // Digits past nanoseconds are dropped; a bare point is an empty fraction.
      {"2001-12-14T21:59:43.1234567899Z", Timestamp{1008367183, 123456789, 0, "UTC"}},
      {"2001-12-14T21:59:43.Z", Timestamp{1008367183, 0, 0, "UTC"}},
      // Not points in time.
      {"2001-1-2", std::nullopt},
      {"2001-02-29", std::nullopt},
      {"2001-13-01", std::nullopt},
      {"2001-00-10", std::nullopt},
      {"2001-12-14T24:00:00", std::nullopt},
      {"2001-12-14T21:60:00", std::nullopt},
      {"2001-12-14T21:59:60", std::nullopt},
      {"2001-12-14T21:59", std::nullopt},
      {"2001-12-14X21:59:43", std::nullopt},
      {"2001-12-14T21:59:43+24", std::nullopt},
      {"2001-12-14T21:59:43 +05:3", std::nullopt},
      {"2001-12-14T21:59:43Z ", std::nullopt},
      {"01-12-14", std::nullopt},
      {"20011-12-14", std::nullopt},
      {"2001-12-14 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto got = ParseTimestamp(c.Text);
    // Stops when just one side has a value, so inside the if below both can be read.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.Want) << ToText(*got);
    }
  }
}

}  // namespace
}  // namespace vantrel
