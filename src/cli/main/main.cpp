#include "base/host.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  vantrel::ProcessHost host;
  return vantrel::RunVantrel(argc, argv, host);
}
