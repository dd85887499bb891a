#include "base/interrupt.hpp"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <cerrno>

namespace vantrel {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Both are touched by the handler, so they must be lock-free atomics.
std::atomic<int> pending{0};
std::atomic<pid_t> target{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

void onSignal(int signal) {
  const int saved = errno;
  int none = 0;
  pending.compare_exchange_strong(none, signal);
  if (const pid_t child = target.load(); child > 0) ::kill(child, signal);
  errno = saved;
}

}  // namespace

void InstallInterruptHandlers() {
  for (const int signal : kSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a child returns, so the runner can see the interruption and
    // stop a child that does not end by itself.
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}

int InterruptSignal() { return pending.load(); }

Error InterruptedError() {
  const int signal = pending.load();
  const char* name = ::sigabbrev_np(signal);
  // The error itself carries the status the program ends with, so every report agrees on it.
  return Error(name != nullptr ? fmt::format("interrupted by SIG{}", name)
                               : fmt::format("interrupted by signal {}", signal))
      .withExitStatus(signal != 0 ? 128 + signal : 0);
}

int InterruptExitStatus() {
  const int signal = pending.load();
  return signal == 0 ? 0 : 128 + signal;
}

void ClearInterrupt() { pending.store(0); }

void SetInterruptTarget(pid_t child) { target.store(child); }

}  // namespace vantrel
