/*
 * Turns four signals into events that ordinary code picks up: they are blocked first, then taken
 * one at a time with sigwait, so no handler runs. Blocking and waiting share one set, which keeps
 * them in step.
 */
#include "shell/signals.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string>

namespace marrick::shell {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void BlockSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitSignal() {
  const sigset_t set = StopSignals();
  int signal = 0;
  // sigwait returns an error number on failure, leaving no signal to report, so the call is
  // repeated.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace marrick::shell
