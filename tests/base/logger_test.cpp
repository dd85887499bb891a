/*
 * Checks both forms of a log line, the level filter, the time stamps and the error chains. The
 * format tests call the formatting functions directly, while the filter and NO_COLOR tests let a
 * logger write to a memory stream and read the text afterwards. Tests that change TZ or NO_COLOR
 * alter the environment of the whole process, so they put the old value back.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/error.hpp"
#include "support/log_capture.hpp"

namespace vantrel {
namespace {

TEST(Logger, TerminalLine) {
  EXPECT_EQ(Logger::formatTerminal(Level::Info, "Starting vantrel build", 3),
            "\x1b[36mINFO\x1b[0m[0003] Starting vantrel build                       \n");
  // The message column is 44 characters wide: "w" and 43 blanks fill it, and one more blank ends
  // the line. The number is padded to four digits, so 3 becomes 0003, but 12345 is not cut.
  EXPECT_EQ(Logger::formatTerminal(Level::Warning, "w", 12345),
            "\x1b[33mWARN\x1b[0m[12345] w" + std::string(43, ' ') + " \n");
  // The 14 characters are the colour sequence (5), the level tag (4), the reset (4) and the
  // bracket, so the comparison stops before the number.
  EXPECT_EQ(Logger::formatTerminal(Level::Error, "e", 0).substr(0, 14), "\x1b[31mERRO\x1b[0m[");
  EXPECT_EQ(Logger::formatTerminal(Level::Debug, "d", 0).substr(0, 14), "\x1b[37mDEBU\x1b[0m[");
  // A message longer than the column is not cut.
  const std::string longer(60, 'x');
  EXPECT_EQ(Logger::formatTerminal(Level::Info, longer, 0),
            "\x1b[36mINFO\x1b[0m[0000] " + longer + " \n");
  // Padding counts characters: "é" is one character of two bytes.
  EXPECT_EQ(Logger::formatTerminal(Level::Info, "é", 0),
            "\x1b[36mINFO\x1b[0m[0000] é" + std::string(43, ' ') + " \n");
}

class KeyValueLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    // No value means that TZ was unset, which TearDown restores with unsetenv instead of setting
    // an empty string.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(KeyValueLine, QuotesOnlyWhatNeedsIt) {
  const std::time_t t = 1008367183;  // 2001-12-14T21:59:43Z
  struct Case {
    Level Severity;
    std::string Message;
    std::string Line;
  };
  // A blank, quote, backslash, tab or invalid UTF-8 byte brings quotes; an empty message stays
  // bare. The byte 0xff is written as the four characters \xff.
  const std::vector<Case> cases = {
      {Level::Info, "Starting vantrel build",
       "time=\"2001-12-14T21:59:43Z\" level=info msg=\"Starting vantrel build\"\n"},
      {Level::Warning, "plain-text_1.0+/@^",
       "time=\"2001-12-14T21:59:43Z\" level=warning msg=plain-text_1.0+/@^\n"},
      {Level::Error, "say \"hi\"\\ \ttab",
       "time=\"2001-12-14T21:59:43Z\" level=error msg=\"say \\\"hi\\\"\\\\ \\ttab\"\n"},
      {Level::Info, "", "time=\"2001-12-14T21:59:43Z\" level=info msg=\n"},
      {Level::Info, "bad\xff", "time=\"2001-12-14T21:59:43Z\" level=info msg=\"bad\\xff\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::formatKeyValue(c.Severity, c.Message, t), c.Line);
}

TEST_F(KeyValueLine, OffsetZones) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  EXPECT_EQ(Rfc3339Local(1008367183), "2001-12-14T16:59:43-05:00");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The moment is 21:59:43 UTC, so adding 5:30 passes midnight and the date has to move to the
  // 15th with the clock.
  EXPECT_EQ(Rfc3339Local(1008367183), "2001-12-15T03:29:43+05:30");
}

TEST(Logger, FiltersByLevel) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* mem = open_memstream(&buf, &size);
  {
    Logger logger(static_cast<int>(Level::Error), mem, Logger::Form::KeyValue);
    logger.info("hidden {}", 1);
    logger.warn("hidden too");
    logger.error("shown {}", 2);
    logger.setLevel(static_cast<int>(Level::Debug));
    logger.debug("debug shown");
  }
  // open_memstream brings buf and size up to date only on a flush or close, so the stream is
  // closed before they are read. The inner block ends the logger before its stream goes away. The
  // buffer belongs to the caller, hence the free after copying.
  std::fclose(mem);
  const std::string out(buf, size);
  std::free(buf);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=error msg=\"shown 2\""), std::string::npos);
  EXPECT_NE(out.find("level=debug msg=\"debug shown\""), std::string::npos);
}

// NO_COLOR, with any value (the empty one too), leaves the terminal form without colours; the
// rest of the line stays as it is.
TEST(Logger, NoColorDropsTheColoursOnly) {
  EXPECT_EQ(Logger::formatTerminal(Level::Warning, "w", 7, false),
            "WARN[0007] w" + std::string(43, ' ') + " \n");
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>("1"),
        std::optional<std::string>()}) {
    // The old setting is saved and put back in each round, so later tests find the environment
    // unchanged. The logger is built and used while the test value is in place.
    const std::optional<std::string> saved =
        std::getenv("NO_COLOR") != nullptr ? std::optional<std::string>(std::getenv("NO_COLOR"))
                                           : std::nullopt;
    if (value) {
      ::setenv("NO_COLOR", value->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buf, &size);
    {
      Logger logger(static_cast<int>(Level::Info), mem, Logger::Form::Terminal);
      logger.info("hello");
    }
    std::fclose(mem);
    const std::string out(buf, size);
    std::free(buf);
    if (saved) {
      ::setenv("NO_COLOR", saved->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_TRUE(out.starts_with(value ? "INFO[" : "\x1b[36mINFO\x1b[0m[")) << out;
    // Searches the whole line, so a stray reset sequence behind the level tag would be caught as
    // well.
    EXPECT_EQ(out.find('\x1b') == std::string::npos, value.has_value()) << out;
  }
}

TEST(Error, ExitStatusHoldsAlongTheChain) {
  EXPECT_EQ(Error("plain").exitStatus(), 1);
  const Error interrupted = Error("interrupted").withExitStatus(130);
  // The status sits two wraps down. Neither wrap sets one of its own, so the lookup goes inwards
  // until it finds 130; with none in the chain the result is 1, as for "plain".
  EXPECT_EQ(
      Error::wrap("build failed", Error::wrap("stage 1 (x) failed", interrupted)).exitStatus(),
      130);
  // The outermost decision counts.
  EXPECT_EQ(Error::wrap("usage", interrupted).withExitStatus(2).exitStatus(), 2);
  EXPECT_EQ(interrupted.message(), "interrupted");
}

TEST(Error, WrapKeepsTheChain) {
  Error inner("exit status 1");
  Error mid = Error::wrap("apt-get update failed", inner);
  Error outer = Error::wrap("failed to update package lists", mid);
  EXPECT_EQ(outer.message(),
            "failed to update package lists: apt-get update failed: exit status 1");
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "apt-get update failed: exit status 1");
  EXPECT_EQ(outer.root().message(), "exit status 1");
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

// What the tests read back from key=value lines is exactly what was logged, however it had to
// be quoted.
TEST(LogCapture, ReadsBackEveryMessageAsLogged) {
  const std::vector<std::string> messages = {
      "plain",
      "",
      "with blanks and \"quotes\" and \\ backslash",
      "lines\nand\ttabs\r\a\b\f\v",
      "control \x01 and bad \xff byte",
      "key=value lookalike msg=x",
      "ünïcödé stays",
  };
  test::LogCapture capture;
  Logger logger = capture.logger();
  // The message is passed as an argument, so its text is never read as a format string.
  for (const std::string& m : messages) logger.info("{}", m);
  EXPECT_EQ(capture.messages(), messages);
  const auto lines = capture.lines();
  // Line breaks inside a message must have been escaped for the counts to agree. ASSERT also keeps
  // front() from running on an empty list.
  ASSERT_EQ(lines.size(), messages.size());
  EXPECT_EQ(lines.front(), (test::LogLine{"info", "plain"}));
  EXPECT_EQ(test::LogFields("time=\"2001-12-14T21:59:43Z\" level=warning msg=bare").at("time"),
            "2001-12-14T21:59:43Z");
}

}  // namespace
}  // namespace vantrel
