#include "base/size.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/text.hpp"

namespace vantrel {
namespace {

// A signed 64-bit decimal integer: an optional sign and one or more digits, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::int64_t> parseSize(const std::string& sizeText) {
  struct Unit {
    char letter;
    std::int64_t multiplier;
  };
  static constexpr std::array<Unit, 4> kUnits = {{
      {'K', std::int64_t{1} << 10},
      {'M', std::int64_t{1} << 20},
      {'G', std::int64_t{1} << 30},
      {'T', std::int64_t{1} << 40},
  }};

  std::string_view text = trim(sizeText);
  std::int64_t multiplier = 1;
  for (const Unit& unit : kUnits) {
    const char withB[] = {unit.letter, 'B'};
    const std::string_view lb(withB, 2);
    const bool endsL = !text.empty() && text.back() == unit.letter;
    const bool endsLB = text.ends_with(lb);
    if (!endsL && !endsLB) continue;
    multiplier = unit.multiplier;
    if (endsLB) text.remove_suffix(2);
    if (!text.empty() && text.back() == unit.letter) text.remove_suffix(1);
    break;
  }

  const auto number = parseInteger(text);
  std::int64_t bytes = 0;
  // A byte count beyond the signed 64-bit range is as unusable as a malformed number.
  if (!number || __builtin_mul_overflow(*number, multiplier, &bytes)) {
    return fail("invalid size value: {}", text);
  }
  return bytes;
}

}  // namespace vantrel
