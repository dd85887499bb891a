#include "base/host.hpp"
#include "base/interrupt.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  vantrel::InstallInterruptHandlers();
  vantrel::ProcessHost host;
  const int status = vantrel::RunVantrel(argc, argv, host);
  // A run that a signal ended says so in its status, as a shell does: 128 + the signal.
  if (const int interrupted = vantrel::InterruptExitStatus(); interrupted != 0) return interrupted;
  return status;
}
