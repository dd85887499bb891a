#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/host.hpp"

namespace vantrel {

// What lists the sources of the apt configuration in `aptDir` one line each, in the order apt
// reads them (sources.list, then sources.list.d in name order, one-line *.list and deb822
// *.sources alike, disabled entries left out): "<deb|deb-src> <archive URI> <suite>".
Command AptSourcesCommand(const std::filesystem::path& aptDir);

// The Debian archive named by the first `deb` source of a Debian suite in such a listing. Only
// http and https archives count; the URI keeps its scheme and path, less a trailing slash.
// Empty when there is none.
std::string FirstDebianMirror(std::string_view listing);

// The Debian archive that the apt configuration in `aptDir` names first, as apt itself reads
// it; empty when there is none or apt cannot read the configuration.
std::string HostDebianMirror(Host& host, const std::filesystem::path& aptDir = "/etc/apt");

// The mirror of a sources stage: the one it names, else the packager's build setting, else the
// host's own archive. Fails when there is none of these.
Result<std::string> SourcesMirror(Host& host, const std::string& given,
                                  const std::filesystem::path& aptDir = "/etc/apt");

}  // namespace vantrel
