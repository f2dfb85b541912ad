#pragma once

#include <string>

namespace marrick::shell {

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread. Called first thing in
// main, before any thread exists, so every thread inherits the mask: from then on these
// signals stay pending until WaitSignal takes them, and a signal that arrives during
// start-up is acted on right after it.
void BlockSignals();

// Waits for one of the four signals and returns its number.
int WaitSignal();

// "hangup", "interrupt", "terminated" or "quit"; "signal N" for any other number.
std::string SignalName(int signal);

}  // namespace marrick::shell
