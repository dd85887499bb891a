#include "cli/cli.hpp"

#include <cstdio>

// Placeholder until the command tree lands.
namespace vantrel {

int RunVantrel(int, char**, Host&) {
  std::fputs("Error: the command line is not built yet\n", stderr);
  return 1;
}

}  // namespace vantrel
