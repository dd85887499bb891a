/*
 * Turns unquoted text into a typed value by offering it to one reader after another; a reader that
 * does not recognise the whole text returns nullopt, and the next one gets its turn. The number
 * readers check the spelling first and convert afterwards, because the library conversions accept
 * more than the schema does. Points in time are read through one Cursor, passed by reference from
 * the date to the clock to the zone, so those calls have to run in that order. Nothing is kept
 * between calls.
 */
#include "recipe/scalar.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/calendar.hpp"

namespace vantrel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text fails, so a bare "0x", "0o" or sign never counts as a number.
bool allOf(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// Drops one sign at most: "+-5" becomes "-5", which the digit checks then refuse.
std::string_view withoutSign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

// Gives nothing on overflow, and also when characters are left over after the number.
std::optional<std::int64_t> parseInt(std::string_view text, int base) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> asInt(std::string_view text) {
  if (text.starts_with("0x")) {
    // The digits are checked before parsing because from_chars takes a minus sign in any base, and
    // "0x-5" would otherwise come out as -5.
    if (!allOf(text.substr(2), isHex)) return std::nullopt;
    return parseInt(text.substr(2), 16);
  }
  if (text.starts_with("0o")) {
    if (!allOf(text.substr(2), isOctal)) return std::nullopt;
    return parseInt(text.substr(2), 8);
  }
  // Passing this check also proves that the text is not empty, which the call to front() below
  // relies on. Leading zeros stay decimal: "010" is 10, while "0o10" is 8.
  if (!allOf(withoutSign(text), isDigit)) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  return parseInt(text, 10);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool looksLikeFloat(std::string_view text) {
  text = withoutSign(text);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." does
    // not.
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::optional<double> asFloat(std::string_view text) {
  // Infinity may carry a sign; the not-a-number words below are matched with none.
  if (oneOf(withoutSign(text), {".inf", ".Inf", ".INF"})) {
    const double inf = std::numeric_limits<double>::infinity();
    return text.front() == '-' ? -inf : inf;
  }
  if (oneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  // Keeps out spellings that strtod would accept by itself, such as "inf", "0x1p3" or leading
  // blanks. The copy below supplies the terminating null that a string_view does not promise.
  if (!looksLikeFloat(text)) return std::nullopt;
  // The program never changes the C locale, so strtod reads "." as the decimal point.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  // A value too large for a double, such as "1e999", comes back from strtod as infinity and is
  // refused here.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Reads the parts of a point in time from left to right.
struct Cursor {
  std::string_view Text;
  std::size_t Pos = 0;

  bool done() const { return Pos == Text.size(); }
  bool eat(char c) {
    if (done() || Text[Pos] != c) return false;
    ++Pos;
    return true;
  }
  std::size_t blanks() {
    const std::size_t start = Pos;
    while (!done() && (Text[Pos] == ' ' || Text[Pos] == '\t')) ++Pos;
    return Pos - start;
  }
  // A number of `min` to `max` digits; `count` receives how many there were.
  std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    int value = 0;
    std::size_t n = 0;
    // Stops after `max` digits and leaves the rest unread, so a five-digit year fails at the "-"
    // expected next. Digits read before a failure stay consumed.
    while (n < max && !done() && isDigit(Text[Pos])) {
      value = value * 10 + (Text[Pos++] - '0');
      ++n;
    }
    if (count != nullptr) *count = n;
    if (n < min) return std::nullopt;
    return value;
  }
};

struct Clock {
  int Hour = 0, Minute = 0, Second = 0;
  std::int32_t Nanos = 0;
};

// hh:mm:ss with an optional fraction; digits past nanoseconds are dropped.
std::optional<Clock> readClock(Cursor& c) {
  Clock t;
  const auto h = c.number(1, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  const auto m = c.number(2, 2);
  if (!m || !c.eat(':')) return std::nullopt;
  const auto s = c.number(2, 2);
  if (!s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  t.Hour = *h;
  t.Minute = *m;
  t.Second = *s;
  if (c.eat('.')) {
    // The first fraction digit is worth 100,000,000 ns: ".10" gives 100,000,000 and ".05" gives
    // 50,000,000. After nine digits the scale is 0, so further ones add nothing.
    std::int32_t scale = 100000000;
    while (!c.done() && isDigit(c.Text[c.Pos])) {
      t.Nanos += (c.Text[c.Pos++] - '0') * scale;
      scale /= 10;
    }
  }
  return t;
}

// The zone after the time: nothing or Z (UTC), or [+-]h[h][:mm]. Gives the offset in seconds
// and the zone's name.
std::optional<std::pair<std::int32_t, std::string>> readZone(Cursor& c) {
  c.blanks();
  if (c.done() || c.eat('Z')) {
    if (!c.done()) return std::nullopt;
    return std::pair<std::int32_t, std::string>{0, "UTC"};
  }
  // The done() test above has already returned at the end of the text, so there is a character to
  // look at.
  const bool negative = c.Text[c.Pos] == '-';
  if (!c.eat('+') && !c.eat('-')) return std::nullopt;
  const auto h = c.number(1, 2);
  // Minutes start at 0 so that "-5" is complete; once a ":" follows, two digits are required. "-5"
  // gives -18000 and "-0500", "+05:30" gives 19800 and "+0530".
  std::optional<int> m = 0;
  if (h && c.eat(':')) m = c.number(2, 2);
  if (!h || !m || !c.done() || *h > 23 || *m > 59) return std::nullopt;
  const std::int32_t offset = (negative ? -1 : 1) * (*h * 3600 + *m * 60);
  return std::pair<std::int32_t, std::string>{
      offset, fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', *h, *m)};
}

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  Cursor c{text};
  std::size_t monthDigits = 0;
  std::size_t dayDigits = 0;
  const auto year = c.number(4, 4);
  if (!year || !c.eat('-')) return std::nullopt;
  const auto month = c.number(1, 2, &monthDigits);
  if (!month || !c.eat('-')) return std::nullopt;
  const auto day = c.number(1, 2, &dayDigits);
  // Checked before the day count below, so DaysFromCivil only gets dates that exist.
  if (!day || !IsValidDate(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))) {
    return std::nullopt;
  }
  Timestamp t;
  const std::int64_t days =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  t.UnixSeconds = days * 86400;
  if (c.done()) {
    // "2001-1-2" alone stays text, while "2001-1-2 3:04:05" is a point in time.
    if (monthDigits != 2 || dayDigits != 2) return std::nullopt;
    return t;
  }
  if (!c.eat('T') && !c.eat('t') && c.blanks() == 0) return std::nullopt;
  const auto clock = readClock(c);
  if (!clock) return std::nullopt;
  const auto zone = readZone(c);
  if (!zone) return std::nullopt;
  // Local time minus offset is UTC: 21:59:43 at -5 is 79183 + 18000 = 97183 seconds, which is
  // 02:59:43 on the next day.
  t.UnixSeconds += clock->Hour * 3600 + clock->Minute * 60 + clock->Second - zone->first;
  t.Nanos = clock->Nanos;
  t.OffsetSeconds = zone->first;
  t.Zone = zone->second;
  return t;
}

Value ResolvePlainScalar(std::string_view text) {
  if (oneOf(text, {"", "~", "null", "Null", "NULL"})) return Value();
  if (oneOf(text, {"true", "True", "TRUE"})) return Value(true);
  if (oneOf(text, {"false", "False", "FALSE"})) return Value(false);
  // Integers have to come before floats, since the float pattern matches "12" too and would turn
  // it into a double.
  if (const auto i = asInt(text)) return Value(*i);
  if (const auto d = asFloat(text)) return Value(*d);
  if (const auto t = ParseTimestamp(text)) return Value(*t);
  return Value(std::string(text));
}

}  // namespace vantrel
