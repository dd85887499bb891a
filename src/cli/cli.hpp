#pragma once

#include "base/host.hpp"

namespace vantrel {

// Runs the vantrel command line and gives the process exit status.
int RunVantrel(int argc, char** argv, Host& host);

}  // namespace vantrel
