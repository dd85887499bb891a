#include "base/value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/calendar.hpp"

namespace vantrel {
namespace {

void appendValue(std::string& out, const Value& value);

struct TextVisitor {
  std::string& Out;
  void operator()(std::monostate) const { Out += "<nil>"; }
  void operator()(bool b) const { Out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { Out += fmt::format("{}", i); }
  void operator()(double d) const { Out += ToText(d); }
  void operator()(const Timestamp& t) const { Out += ToText(t); }
  void operator()(const std::string& s) const { Out += s; }
  void operator()(const List& l) const {
    Out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) Out += ' ';
      appendValue(Out, l[i]);
    }
    Out += ']';
  }
  void operator()(const Map& m) const {
    Out += "map[";
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) Out += ' ';
      first = false;
      Out += key;
      Out += ':';
      appendValue(Out, item);
    }
    Out += ']';
  }
};

void appendValue(std::string& out, const Value& value) {
  std::visit(TextVisitor{out}, value.storage());
}

}  // namespace

std::string ToText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits that read back as the same double, then placed like %g would: plain
  // decimal for moderate exponents, exponent form for very large or very small numbers.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  const int exponent = std::atoi(sci.c_str() + ePos + 1);
  if (exponent < -4 || exponent >= 21) {
    return fmt::format("{}e{}{:02d}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end2);
}

std::string ToText(const Timestamp& t) {
  const CivilTime at = CivilTimeAt(t.UnixSeconds, t.OffsetSeconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", at.Year, at.Month,
                                at.Day, at.Hour, at.Minute, at.Second);
  if (t.Nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int off = std::abs(t.OffsetSeconds);
  out += fmt::format(" {}{:02d}{:02d} {}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600,
                     (off / 60) % 60, t.Zone);
  return out;
}

std::string ToText(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string ToText(const std::vector<std::string>& texts) {
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace vantrel
