#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace vantrel {

enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// Lower-case level name ("info", "warning", ...).
std::string_view LevelName(Level level);

// A leveled logger writing one text line per message. Each owner has its own instance; all
// share the process start time. On a terminal the line is coloured (unless NO_COLOR is set, to
// any value) and shows the seconds since start; otherwise it is time=... level=... msg=... for
// machines.
class Logger {
 public:
  enum class Form { Auto, Terminal, KeyValue };

  explicit Logger(int level = static_cast<int>(Level::Info), std::FILE* out = stderr,
                  Form form = Form::Auto);

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool enabled(Level level) const { return static_cast<int>(level) <= level_; }

  void log(Level level, std::string_view message);

  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, format, std::forward<Args>(args)...);
  }

  // The line as it would be written, without writing it; `now` and `elapsed` are given so the
  // two forms can be checked exactly.
  static std::string formatTerminal(Level level, std::string_view message, long elapsedSeconds,
                                    bool colour = true);
  static std::string formatKeyValue(Level level, std::string_view message, std::time_t now);

 private:
  template <typename... Args>
  void emit(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  int level_;
  std::FILE* out_;
  bool terminal_;
  bool colour_;
};

// Whether the user asked for output without colours: NO_COLOR is set, whatever its value.
bool ColourRefused();

// Local time in RFC 3339 form to whole seconds: 2006-01-02T15:04:05+07:00, or ...Z at offset 0.
std::string Rfc3339Local(std::time_t t);

// Seconds since 1970 at which this process started (taken once, on first use).
std::time_t ProcessStartTime();

}  // namespace vantrel
