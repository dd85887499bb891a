#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace vantrel::test {

// One line a Logger wrote, taken apart again.
struct LogLine {
  std::string Level;  // "info", "warning", "error", ...
  std::string Msg;
  bool operator==(const LogLine&) const = default;
};

// The fields of a line that a Logger wrote in key=value form (time, level, msg, ...), the
// logger's quoting undone; a line of another form yields what fields it seems to have.
std::map<std::string, std::string> LogFields(std::string_view line);

// Each line of `text` taken apart; a line without level or msg has them empty.
std::vector<LogLine> ParseLog(std::string_view text);

// Collects what a Logger writes in memory, so tests can assert the lines a component logs.
// Install it with `logger = capture.logger(level)`; it must outlive that logger's use.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger logger(int level = static_cast<int>(Level::Info));
  std::vector<LogLine> lines();
  // The messages only, in order; those of levels above `upTo` (the trace of the programs run,
  // say) left out.
  std::vector<std::string> messages(Level upTo = Level::Trace);

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace vantrel::test
