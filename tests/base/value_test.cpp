#include "base/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel {
namespace {

TEST(ValueText, ScalarsListsAndMaps) {
  struct Case {
    Value Input;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      {Value(1e-5), "1e-05"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(std::nan("")), "NaN"},
      {Value("text with blanks"), "text with blanks"},
      {Value(List{"raw", "qcow2"}), "[raw qcow2]"},
      {Value(List{}), "[]"},
      {Value(Map{{"update", true}, {"packages", List{"a", "b"}}}),
       "map[packages:[a b] update:true]"},
      {Value(Map{}), "map[]"},
      {Value(List{Map{{"k", nullptr}}}), "[map[k:<nil>]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.Input), c.Text);
}

TEST(ValueText, PointsInTime) {
  // 2001-12-14 21:59:43.1 UTC
  Timestamp utc{1008367183, 100000000, 0, "UTC"};
  EXPECT_EQ(ToText(utc), "2001-12-14 21:59:43.1 +0000 UTC");
  Timestamp date_only{1039824000, 0, 0, "UTC"};
  EXPECT_EQ(ToText(date_only), "2002-12-14 00:00:00 +0000 UTC");
  // The same instant written with a -05:00 offset shows local wall time and the offset.
  Timestamp offset{1008367183, 0, -5 * 3600, "-0500"};
  EXPECT_EQ(ToText(offset), "2001-12-14 16:59:43 -0500 -0500");
  Timestamp before_epoch{-86400, 0, 0, "UTC"};
  EXPECT_EQ(ToText(before_epoch), "1969-12-31 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace vantrel
