/*
 * Checks the calendar arithmetic against fixed dates: which days exist, the day count from
 * 1970-01-01 in both directions, and the clock reading for a moment and an offset in seconds.
 */
#include "base/calendar.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Calendar, KnowsWhichDaysExist) {
  struct Case {
    int Year;
    unsigned Month, Day;
    bool Valid;
  };
  // The century rule is pinned from both sides: 1900 divides by 100 but not by 400 and has no 29
  // February, while 2000 divides by 400 and has one.
  for (const Case& c : {Case{2024, 2, 29, true}, Case{2023, 2, 29, false}, Case{1900, 2, 29, false},
                        Case{2000, 2, 29, true}, Case{2001, 4, 31, false}, Case{2001, 12, 31, true},
                        Case{2001, 13, 1, false}, Case{2001, 0, 1, false}, Case{2001, 1, 0, false},
                        Case{0, 1, 1, true}}) {
    EXPECT_EQ(IsValidDate(c.Year, c.Month, c.Day), c.Valid)
        << c.Year << "-" << c.Month << "-" << c.Day;
  }
}

TEST(Calendar, CountsDaysBothWaysFromTheEpoch) {
  struct Case {
    int Year;
    unsigned Month, Day;
    std::int64_t Days;
  };
  for (const Case& c :
       {Case{1970, 1, 1, 0}, Case{1969, 12, 31, -1}, Case{2000, 3, 1, 11017},
        Case{2001, 12, 14, 11670}, Case{0, 1, 1, -719528}, Case{9999, 12, 31, 2932896}}) {
    EXPECT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), c.Days) << c.Year;
    // The same row is run backwards: 11017 * 86400 = 951868800 seconds must give 2000-03-01 again.
    const CivilTime at = CivilTimeAt(c.Days * 86400, 0);
    EXPECT_EQ(at.Year, c.Year);
    EXPECT_EQ(at.Month, c.Month);
    EXPECT_EQ(at.Day, c.Day);
  }
}

TEST(Calendar, ReadsTheClockOfAnOffset) {
  // 2001-12-15 02:59:43 UTC is still the 14th five hours west of it.
  const CivilTime west = CivilTimeAt(1008385183, -5 * 3600);
  EXPECT_EQ(west.Year, 2001);
  EXPECT_EQ(west.Month, 12u);
  EXPECT_EQ(west.Day, 14u);
  EXPECT_EQ(west.Hour, 21);
  EXPECT_EQ(west.Minute, 59);
  EXPECT_EQ(west.Second, 43);
  // A second before the epoch lies on the day before, not at its end going backwards.
  const CivilTime before = CivilTimeAt(-1, 0);
  // Truncating division would leave -1 in day 0; rounding down gives day -1 and second 86399,
  // which is 23:59:59.
  EXPECT_EQ(before.Year, 1969);
  EXPECT_EQ(before.Day, 31u);
  EXPECT_EQ(before.Hour, 23);
  EXPECT_EQ(before.Second, 59);
}

}  // namespace
}  // namespace vantrel
