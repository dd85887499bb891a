#include "base/value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/calendar.hpp"

namespace vantrel {
namespace {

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
  const CivilTime at = CivilTimeAt(t.unix_seconds, t.offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", at.Year, at.Month,
                                at.Day, at.Hour, at.Minute, at.Second);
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
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace vantrel
