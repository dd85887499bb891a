#pragma once

#include <cstdint>

namespace vantrel {

// Dates of the proleptic Gregorian calendar, for years -32767 to 32767.

// Whether year-month-day names a day that exists (February 29th only in leap years).
bool IsValidDate(int year, unsigned month, unsigned day);

// Days since 1970-01-01 of a valid date.
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day);

// The wall-clock reading of a point in time.
struct CivilTime {
  int Year = 1970;
  unsigned Month = 1;
  unsigned Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// The date and time of day at `unixSeconds` (seconds since 1970-01-01 00:00:00 UTC) on a clock
// that runs `offsetSeconds` ahead of UTC.
CivilTime CivilTimeAt(std::int64_t unixSeconds, std::int32_t offsetSeconds);

}  // namespace vantrel
