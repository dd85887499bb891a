#include "packages/host_mirror.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sstream>
#include <vector>

#include "base/build_settings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 15> kDebianSuites = {
    "squeeze", "wheezy", "jessie",       "stretch",   "buster", "bullseye", "bookworm", "trixie",
    "forky",   "duke",   "oldoldstable", "oldstable", "stable", "testing",  "unstable"};
// Suites of the same archive; "-security" lives in a separate archive and does not count.
constexpr std::array<std::string_view, 3> kSameArchiveSuffixes = {"-updates", "-backports",
                                                                  "-proposed-updates"};

bool isDebianSuite(std::string_view suite) {
  if (suite == "sid") return true;
  for (std::string_view suffix : kSameArchiveSuffixes) {
    if (suite.size() > suffix.size() && suite.substr(suite.size() - suffix.size()) == suffix) {
      suite.remove_suffix(suffix.size());
      break;
    }
  }
  return std::find(kDebianSuites.begin(), kDebianSuites.end(), suite) != kDebianSuites.end();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The archive URI as a mirror: http(s) only, without a trailing slash.
std::optional<std::string> asMirror(std::string uri) {
  if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0) return std::nullopt;
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  return uri;
}

std::optional<std::string> fromOneLine(const std::string& content) {
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields = split_fields(line);
    if (fields.empty() || fields[0] != "deb") continue;
    std::size_t at = 1;
    // An option block "[arch=amd64 signed-by=...]" may hold blanks of its own.
    if (at < fields.size() && fields[at].front() == '[') {
      while (at < fields.size() && fields[at].back() != ']') ++at;
      ++at;
    }
    if (at + 1 >= fields.size() || !isDebianSuite(fields[at + 1])) continue;
    if (auto mirror = asMirror(fields[at])) return mirror;
  }
  return std::nullopt;
}

using Stanza = std::vector<std::pair<std::string, std::string>>;

std::vector<Stanza> deb822Stanzas(const std::string& content) {
  std::vector<Stanza> stanzas(1);
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '#') continue;
    if (trim(line).empty()) {
      if (!stanzas.back().empty()) stanzas.emplace_back();
    } else if ((line.front() == ' ' || line.front() == '\t') && !stanzas.back().empty()) {
      stanzas.back().back().second += " " + std::string(trim(line));
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      stanzas.back().emplace_back(lower(std::string(trim(line.substr(0, colon)))),
                                  std::string(trim(line.substr(colon + 1))));
    }
  }
  return stanzas;
}

std::vector<std::string> field(const Stanza& stanza, std::string_view name) {
  for (const auto& [key, value] : stanza) {
    if (key == name) return split_fields(value);
  }
  return {};
}

std::optional<std::string> fromDeb822(const std::string& content) {
  for (const Stanza& stanza : deb822Stanzas(content)) {
    const auto types = field(stanza, "types");
    const auto enabled = field(stanza, "enabled");
    const auto suites = field(stanza, "suites");
    if (std::find(types.begin(), types.end(), "deb") == types.end()) continue;
    if (!enabled.empty() && lower(enabled.front()) == "no") continue;
    if (std::none_of(suites.begin(), suites.end(),
                     [](const auto& s) { return isDebianSuite(s); })) {
      continue;
    }
    for (const auto& uri : field(stanza, "uris")) {
      if (auto mirror = asMirror(uri)) return mirror;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> listFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::string HostDebianMirror(const fs::path& aptDir) {
  if (auto content = read_file(aptDir / "sources.list")) {
    if (auto mirror = fromOneLine(*content)) return *mirror;
  }
  for (const fs::path& file : listFiles(aptDir / "sources.list.d")) {
    const auto extension = file.extension();
    if (extension != ".list" && extension != ".sources") continue;
    auto content = read_file(file);
    if (!content) continue;
    auto mirror = extension == ".list" ? fromOneLine(*content) : fromDeb822(*content);
    if (mirror) return *mirror;
  }
  return {};
}

Result<std::string> SourcesMirror(const std::string& given, const fs::path& aptDir) {
  if (!given.empty()) return given;
  if (*settings::kDefaultMirror != '\0') return std::string(settings::kDefaultMirror);
  if (std::string host = HostDebianMirror(aptDir); !host.empty()) return host;
  return fail(
      "no mirror to use: the host's apt configuration names no Debian archive; give the sources "
      "stage a \"mirror\" option");
}

}  // namespace vantrel
