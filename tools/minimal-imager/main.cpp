/*
 * Passes the command line, without the program name, to RunImager.
 */
#include <cstdio>

#include "imager.hpp"

int main(int argc, char** argv) {
  vantrel::ProcessHost host;
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::imager::RunImager(args, host, stdout);
}
