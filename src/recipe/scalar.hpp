#pragma once

#include <optional>
#include <string_view>

#include "base/value.hpp"

// How a plain (unquoted) YAML scalar becomes an untyped value: the YAML 1.2 core schema
// (null, booleans, integers, floats) plus the year-month-day points in time of YAML's
// timestamp type; anything else is text.
namespace vantrel {

// Resolution order is null, boolean, integer, float, point in time, text. A decimal integer
// outside the 64-bit range is read as a float (the float pattern covers it as well); a
// hexadecimal or octal one, or a float too large for a double, stays text.
Value ResolvePlainScalar(std::string_view text);

// "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
// "2001-12-14T21:59:43Z", ... A date-only form needs two-digit month and day; a form with a
// time takes one or two digits there and in the hour. Dates and times that do not exist
// (February 30th, hour 24) are not points in time.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace vantrel
