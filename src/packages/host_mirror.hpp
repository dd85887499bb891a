#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace vantrel {

// The Debian archive that the apt configuration in `aptDir` names first: the first `deb`
// source of a Debian suite in sources.list (one-line form), then in sources.list.d (*.list in
// one-line form, *.sources in deb822 form, in name order, as apt reads them). Only http and
// https archives count; the URI keeps its scheme and path, less a trailing slash. Empty when
// there is none.
std::string HostDebianMirror(const std::filesystem::path& aptDir);

// The mirror of a sources stage: the one it names, else the packager's build setting, else the
// host's own archive. Fails when there is none of these.
Result<std::string> SourcesMirror(const std::string& given,
                                  const std::filesystem::path& aptDir = "/etc/apt");

}  // namespace vantrel
