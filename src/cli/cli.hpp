#pragma once

#include <cstdio>

#include "base/host.hpp"

namespace vantrel {

// Runs the vantrel command line and gives the process exit status.
int RunVantrel(int argc, char** argv, Host& host);
// The same, with the command's reports going to `out` and error lines to `err` (log lines of a
// build still go to standard error).
int RunVantrel(int argc, char** argv, Host& host, std::FILE* out, std::FILE* err);

}  // namespace vantrel
