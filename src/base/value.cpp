#include "base/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_value(std::string& out, const Value& value);

struct TextVisitor {
  std::string& out;
  void operator()(std::monostate) const { out += "<nil>"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { out += fmt::format("{}", i); }
  void operator()(double d) const { out += to_text(d); }
  void operator()(const Timestamp& t) const { out += to_text(t); }
  void operator()(const std::string& s) const { out += s; }
  void operator()(const List& l) const {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out += ' ';
      append_value(out, l[i]);
    }
    out += ']';
  }
  void operator()(const Map& m) const {
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      append_value(out, item);
    }
    out += ']';
  }
};

void append_value(std::string& out, const Value& value) {
  std::visit(TextVisitor{out}, value.storage());
}

}  // namespace

std::string to_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits that read back as the same double, then placed like %g would: plain
  // decimal for moderate exponents, exponent form for very large or very small numbers.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  if (exponent < -4 || exponent >= 21) {
    return fmt::format("{}e{}{:02d}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end2);
}

std::string to_text(const Timestamp& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", date.year,
                                date.month, date.day, secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int off = std::abs(t.offset_seconds);
  out += fmt::format(" {}{:02d}{:02d} {}", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                     (off / 60) % 60, t.zone);
  return out;
}

std::string to_text(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string to_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  out += ']';
  return out;
}

}  // namespace vantrel
