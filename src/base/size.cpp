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

Result<std::int64_t> ParseSize(const std::string& sizeText) {
  struct Unit {
    char Letter;
    std::int64_t Multiplier;
  };
  static constexpr std::array<Unit, 4> kUnits = {{
      {'K', std::int64_t{1} << 10},
      {'M', std::int64_t{1} << 20},
      {'G', std::int64_t{1} << 30},
      {'T', std::int64_t{1} << 40},
  }};

  std::string_view text = Trim(sizeText);
  std::int64_t multiplier = 1;
  for (const Unit& unit : kUnits) {
    const char withB[] = {unit.Letter, 'B'};
    const std::string_view lb(withB, 2);
    const bool endsL = !text.empty() && text.back() == unit.Letter;
    const bool endsLB = text.ends_with(lb);
    if (!endsL && !endsLB) continue;
    multiplier = unit.Multiplier;
    if (endsLB) text.remove_suffix(2);
    if (!text.empty() && text.back() == unit.Letter) text.remove_suffix(1);
    break;
  }

  const auto number = parseInteger(text);
  std::int64_t bytes = 0;
  // A byte count beyond the signed 64-bit range is as unusable as a malformed number.
  if (!number || __builtin_mul_overflow(*number, multiplier, &bytes)) {
    return Fail("invalid size value: {}", text);
  }
  return bytes;
}

std::string FormatSize(std::int64_t bytes) {
  struct Unit {
    std::int64_t Size;
    const char* Name;
  };
  constexpr std::int64_t kKiB = 1024;
  constexpr std::array<Unit, 4> kUnits = {{{kKiB * kKiB * kKiB * kKiB, "TiB"},
                                           {kKiB * kKiB * kKiB, "GiB"},
                                           {kKiB * kKiB, "MiB"},
                                           {kKiB, "KiB"}}};
  for (const Unit& unit : kUnits) {
    if (bytes < unit.Size) continue;
    if (bytes % unit.Size == 0) return fmt::format("{} {}", bytes / unit.Size, unit.Name);
    return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(unit.Size),
                       unit.Name);
  }
  return fmt::format("{} bytes", bytes);
}

namespace {

struct TimeUnit {
  char Letter;
  std::int64_t Seconds;
};

// Largest first, for FormatDuration.
constexpr std::array<TimeUnit, 5> kTimeUnits = {
    {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

}  // namespace

Result<std::int64_t> ParseDuration(const std::string& text) {
  const auto invalid = [&] {
    return Fail(
        "invalid duration {}: expected a whole number and a unit s, m, h, d or w (for "
        "example 12h or 7d)",
        QuoteText(text));
  };
  if (text.size() < 2) return invalid();
  for (const TimeUnit& unit : kTimeUnits) {
    if (text.back() != unit.Letter) continue;
    const std::string_view digits(text.data(), text.size() - 1);
    if (digits.front() == '+' || digits.front() == '-') return invalid();
    const auto number = parseInteger(digits);
    std::int64_t seconds = 0;
    if (!number || __builtin_mul_overflow(*number, unit.Seconds, &seconds)) return invalid();
    return seconds;
  }
  return invalid();
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  for (const TimeUnit& unit : kTimeUnits) {
    if (seconds >= unit.Seconds) return fmt::format("{}{}", seconds / unit.Seconds, unit.Letter);
  }
  return "0s";
}

}  // namespace vantrel
