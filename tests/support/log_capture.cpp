/*
 * Collects what a Logger writes in a memory stream and parses it back into fields. lines flushes
 * the stream and passes the buffer to ParseLog, which splits it at newlines and has LogFields
 * break up each line; readValue does the unquoting and moves the shared position past the value it
 * read. messages then filters that result by level.
 */
#include "support/log_capture.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vantrel::test {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one value of a key=value line: bare up to the next blank, or quoted with the escapes
// that QuoteText writes (\", \\, \n, \t and the other C escapes, \xNN for a control
// character or a byte that is not UTF-8).
std::string readValue(std::string_view line, std::size_t& pos) {
  std::string value;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (line[pos] != '\\' || pos + 1 >= line.size()) {
        value += line[pos];
        continue;
      }
      const char c = line[++pos];
      if (c == 'x' && pos + 2 < line.size() && hexDigit(line[pos + 1]) >= 0 &&
          hexDigit(line[pos + 2]) >= 0) {
        // "\x41" gives 4 * 16 + 1 = 65, the letter A. Without two hex digits the x goes through
        // the branch below.
        value += static_cast<char>(hexDigit(line[pos + 1]) * 16 + hexDigit(line[pos + 2]));
        pos += 2;
      } else {
        static constexpr std::string_view kLetters = "abfnrtv";
        static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
        // The two strings run in parallel: n is at index 3 in both. A character not listed, such
        // as a quote or backslash, stands for itself.
        const std::size_t at = kLetters.find(c);
        value += at == std::string_view::npos ? c : kControls[at];
      }
    }
    // Steps over the closing quote. If that quote is missing, pos ends up one past the line's
    // size, so callers must compare with < before indexing.
    ++pos;
  } else {
    while (pos < line.size() && line[pos] != ' ') value += line[pos++];
  }
  return value;
}

}  // namespace

std::map<std::string, std::string> LogFields(std::string_view line) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t eq = line.find('=', pos);
    if (eq == std::string_view::npos) break;
    const std::string key(line.substr(pos, eq - pos));
    pos = eq + 1;
    // A repeated key keeps its last value.
    out[key] = readValue(line, pos);
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }
  return out;
}

std::vector<LogLine> ParseLog(std::string_view text) {
  std::vector<LogLine> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto f = LogFields(text.substr(start, end - start));
    // operator[] gives an empty string for a missing key, so a blank or foreign line still yields
    // an entry.
    out.push_back({f["level"], f["msg"]});
    start = end + 1;
  }
  return out;
}

LogCapture::LogCapture() : file_(::open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
}

LogCapture::~LogCapture() {
  // Closing comes first, since the stream still writes to the buffer until then; the buffer itself
  // is the caller's to free.
  std::fclose(file_);
  std::free(buffer_);
}

Logger LogCapture::logger(int level) { return Logger(level, file_, Logger::Form::KeyValue); }

std::vector<LogLine> LogCapture::lines() {
  // open_memstream brings buffer_ and size_ up to date only on a flush or close.
  std::fflush(file_);
  return ParseLog(std::string_view(buffer_, size_));
}

std::vector<std::string> LogCapture::messages(Level upTo) {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    bool wanted = false;
    // Compares names for levels 0 up to upTo, so a line with an unknown or empty level is left
    // out.
    for (int l = 0; l <= static_cast<int>(upTo); ++l) {
      wanted = wanted || line.Level == LevelName(static_cast<Level>(l));
    }
    if (wanted) out.push_back(line.Msg);
  }
  return out;
}

}  // namespace vantrel::test
