#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.hpp"

namespace vantrel::test {

// A FILE* whose writes land in memory, for commands that take their output streams.
class CapturedStream {
 public:
  CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Standard output and standard error of a command run in this process.
struct CapturedConsole {
  CapturedStream Out;
  CapturedStream Err;
  cli::Console console() const { return cli::Console{Out.file(), Err.file()}; }
};

}  // namespace vantrel::test
