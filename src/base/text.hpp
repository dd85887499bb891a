#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Leading and trailing white space (blank, tab, newline, carriage return, form feed, vertical
// tab) removed.
std::string_view Trim(std::string_view text);

// Fields separated by runs of white space; white space at both ends is dropped.
std::vector<std::string> SplitFields(std::string_view text);

std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// The text with A-Z made a-z; every other byte (UTF-8 included) stays as it is, whatever the
// locale.
std::string AsciiLower(std::string_view text);

// Number of characters of UTF-8 text; a byte that is not part of a valid sequence counts as one.
std::size_t Utf8Length(std::string_view text);

// Whether the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and bytes that are not valid UTF-8 (\xNN); printable characters stay as they are.
std::string QuoteText(std::string_view text);

// A URL as a log line may show it: a password in its user part ("http://user:pw@host/") reads
// "***" ("http://user:***@host/"). Other text comes back unchanged.
std::string UrlForLog(std::string_view url);

// A field of /proc/self/mountinfo (a mount point, a path in the options) with its octal escapes
// undone: the kernel writes a blank as \040, a tab, a newline and a backslash the same way.
std::string UnescapeMountField(std::string_view field);

// The end of a child program's output, to carry inside an error message: the last non-blank
// lines, at most `maxLines` of them and about `maxBytes` bytes (whole lines, except a single
// line longer than that, which keeps its end), each as a terminal would show it (after its
// last carriage return, without escape sequences or control characters other than tab, trailing
// blanks dropped), joined with "\n". Empty when the output holds nothing but white space.
std::string OutputTail(std::string_view output, std::size_t maxLines = 20,
                       std::size_t maxBytes = 2048);

}  // namespace vantrel
