/*
 * Turns a leveled message into one line of text and writes it to the logger's stream. The log
 * method drops what the level excludes, then picks the terminal layout, with seconds since start,
 * or the key=value layout, with wall-clock time. Both start times are function-local statics that
 * a namespace-scope constant touches during static initialization, so every logger counts from the
 * same instant.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"

namespace vantrel {
namespace {

// The steady clock keeps elapsed seconds right when the system time is changed during a run.
std::chrono::steady_clock::time_point startInstant() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

// Taken when the program starts, not when the first line is logged.
[[maybe_unused]] const auto kStartAtLoad = (startInstant(), ProcessStartTime());

int colorOf(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace:
      return 37;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 31;
  }
}

// Anything outside this plain set forces quotes, including a space, '=', ':' and non-ASCII bytes.
// The time field is therefore quoted because of its colons, while an empty value stays bare, as in
// msg=.
bool needsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += needsQuoting(value) ? QuoteText(value) : std::string(value);
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                             "info",  "debug", "trace"};
  // Indexed by the enum's value, so the order must follow Level; a number outside 0 to 6 gives
  // "unknown".
  const int i = static_cast<int>(level);
  return (i >= 0 && i < 7) ? kNames[static_cast<std::size_t>(i)] : "unknown";
}

std::time_t ProcessStartTime() {
  static const std::time_t start = std::time(nullptr);
  return start;
}

std::string Rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off first, or both quotients would carry it: -12600 gives a = 12600, then 3
  // and 30, printed as -03:30.
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

bool ColourRefused() { return std::getenv("NO_COLOR") != nullptr; }

Logger::Logger(int level, std::FILE* out, Form form) : level_(level), out_(out) {
  if (form == Form::Auto) {
    terminal_ = isatty(fileno(out)) == 1;
  } else {
    terminal_ = form == Form::Terminal;
  }
  colour_ = !ColourRefused();
}

std::string Logger::formatTerminal(Level level, std::string_view message, long elapsedSeconds,
                                   bool colour) {
  std::string upper(LevelName(level).substr(0, 4));
  // This arithmetic holds only for a to z, which is all that LevelName returns: "warning" is cut
  // to "warn" and becomes "WARN".
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  std::string line = colour ? fmt::format("\x1b[{}m{}\x1b[0m", colorOf(level), upper) : upper;
  line += fmt::format("[{:04d}] ", elapsedSeconds);
  line += message;
  // Padding counts characters, not bytes, so messages with non-ASCII text line up as well.
  for (std::size_t n = Utf8Length(message); n < 44; ++n) line += ' ';
  line += " \n";
  return line;
}

std::string Logger::formatKeyValue(Level level, std::string_view message, std::time_t now) {
  std::string line;
  appendField(line, "time", Rfc3339Local(now));
  line += ' ';
  appendField(line, "level", LevelName(level));
  line += ' ';
  appendField(line, "msg", message);
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view message) {
  // emit tests this too, before it spends time on formatting; this test covers direct calls.
  if (!enabled(level)) return;
  std::string line;
  if (terminal_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - startInstant())
                             .count();
    line = formatTerminal(level, message, static_cast<long>(elapsed), colour_);
  } else {
    line = formatKeyValue(level, message, std::time(nullptr));
  }
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vantrel
