/*
 * Finds a Debian mirror for the build, from the host's own apt setup if need be. SourcesMirror
 * tries the ready answers first and only then has apt-get list its sources, whose lines
 * FirstDebianMirror scans until one names a known suite and an http(s) archive. A failing apt-get
 * and a listing without a match both come back as an empty string, which SourcesMirror turns into
 * an error.
 */
#include "packages/host_mirror.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <vector>

#include "base/build_settings.hpp"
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

// "trixie-backports" loses its suffix and matches "trixie", while "trixie-security" keeps its own
// and fails. sid is accepted only bare, as it is not in the table.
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

// The archive URI as a mirror: http(s) only, without a trailing slash.
std::optional<std::string> asMirror(std::string uri) {
  if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0) return std::nullopt;
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  return uri;
}

}  // namespace

Command AptSourcesCommand(const fs::path& aptDir) {
  Command list;
  list.Program = "apt-get";
  // Without release information apt lists every configured source, not only those whose
  // index it has downloaded.
  list.Args = {"--no-release-info", "-o",       "Dir::Etc=" + aptDir.string(),
               "indextargets",      "--format", "$(TARGET_OF) $(REPO_URI) $(RELEASE)"};
  list.Output = OutputMode::CaptureStdout;
  return list;
}

std::string FirstDebianMirror(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> fields = SplitFields(line);
    // Exactly three fields are expected, so a line with one missing or added is passed over, as
    // are deb-src lines.
    if (fields.size() != 3 || fields[0] != "deb" || !isDebianSuite(fields[2])) continue;
    // A source such as cdrom: or file: yields no mirror, and the search goes on with the next
    // line.
    if (auto mirror = asMirror(fields[1])) return *mirror;
  }
  return {};
}

std::string HostDebianMirror(Host& host, const fs::path& aptDir) {
  const Outcome listed = host.run(AptSourcesCommand(aptDir));
  if (!listed.ok()) return {};
  return FirstDebianMirror(listed.Output);
}

Result<std::string> SourcesMirror(Host& host, const std::string& given, const fs::path& aptDir) {
  if (!given.empty()) return given;
  if (*settings::kDefaultMirror != '\0') return std::string(settings::kDefaultMirror);
  if (std::string found = HostDebianMirror(host, aptDir); !found.empty()) return found;
  return Fail(
      "no mirror to use: the host's apt configuration names no Debian archive; give the sources "
      "stage a \"mirror\" option");
}

}  // namespace vantrel
