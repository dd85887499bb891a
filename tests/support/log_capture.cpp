#include "support/log_capture.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace vantrel::test {
namespace {

// Reads one value of a key=value line: bare up to the next blank, or quoted with escapes.
std::string readValue(const std::string& line, std::size_t& pos) {
  std::string value;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
      if (line[pos] == '\\' && pos + 1 < line.size()) {
        const char c = line[++pos];
        value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else {
        value += line[pos];
      }
    }
    ++pos;
  } else {
    while (pos < line.size() && line[pos] != ' ') value += line[pos++];
  }
  return value;
}

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t eq = line.find('=', pos);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(pos, eq - pos);
    pos = eq + 1;
    out[key] = readValue(line, pos);
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }
  return out;
}

}  // namespace

LogCapture::LogCapture() : file_(::open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
}

LogCapture::~LogCapture() {
  std::fclose(file_);
  std::free(buffer_);
}

Logger LogCapture::logger(int level) { return Logger(level, file_, Logger::Form::KeyValue); }

std::vector<LogLine> LogCapture::lines() {
  std::fflush(file_);
  std::vector<LogLine> out;
  const std::string text(buffer_, size_);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto f = fields(text.substr(start, end - start));
    out.push_back({f["level"], f["msg"]});
    start = end + 1;
  }
  return out;
}

std::vector<std::string> LogCapture::messages(Level upTo) {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    bool wanted = false;
    for (int l = 0; l <= static_cast<int>(upTo); ++l) {
      wanted = wanted || line.level == level_name(static_cast<Level>(l));
    }
    if (wanted) out.push_back(line.msg);
  }
  return out;
}

}  // namespace vantrel::test
