/*
 * Converts between calendar dates, day counts and clock readings by chrono arithmetic alone, with
 * no time zone lookup and no shared state.
 */
#include "base/calendar.hpp"

#include <chrono>

namespace vantrel {
namespace chrono = std::chrono;

namespace {

// Checks nothing: February 30th is held as given, which is what lets ok() reject it later.
chrono::year_month_day date(int year, unsigned month, unsigned day) {
  return chrono::year_month_day(chrono::year(year), chrono::month(month), chrono::day(day));
}

}  // namespace

bool IsValidDate(int year, unsigned month, unsigned day) { return date(year, month, day).ok(); }

std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  return chrono::sys_days(date(year, month, day)).time_since_epoch().count();
}

CivilTime CivilTimeAt(std::int64_t unixSeconds, std::int32_t offsetSeconds) {
  const chrono::sys_seconds local{chrono::seconds(unixSeconds + offsetSeconds)};
  // Rounds down, not towards zero, so the remainder stays non-negative before 1970: -1 second
  // gives day -1 and 23:59:59.
  const auto day = chrono::floor<chrono::days>(local);
  const chrono::year_month_day ymd(day);
  const chrono::hh_mm_ss clock(local - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()),
          static_cast<int>(clock.seconds().count())};
}

}  // namespace vantrel
