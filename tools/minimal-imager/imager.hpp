#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/host.hpp"

namespace vantrel::imager {

// Runs minimal-imager with its arguments (program name excluded), printing to `out`; gives the
// exit status.
int RunImager(const std::vector<std::string>& args, Host& host, std::FILE* out);

}  // namespace vantrel::imager
