#pragma once

// `marrick explain`: resolves a delay node's configuration against process variables exactly
// as a job of the node would be resolved (delay::Resolve, the service's configuration file,
// script limits and platform look-ups), and shows what happened: every fragment evaluated,
// the resolved configuration, the wake-up time, or the text the job would be failed with.
// Nothing is sent to the gateway; nothing waits.

#include <cstdio>
#include <string>

namespace marrick::explain {

// The command line's options; "-" for node or variables reads standard input.
struct ExplainOptions {
  std::string conf;         // the service's configuration file, read as the service reads it
  std::string node;         // the node's configuration as the header "config" carries it
  std::string variables;    // the process variables ("#project" names the project)
  std::string at;           // local "YYYY-MM-DD HH:mm:ss" the clock stands at; empty: now
  bool json = false;        // one JSON object instead of the text for people
  bool no_lookups = false;  // every platform look-up fails; no Redis, no platform
};

// Exit statuses.
inline constexpr int kExitComplete = 0;  // the job would complete
inline constexpr int kExitFail = 1;      // the job would be failed
inline constexpr int kExitUsage = 2;     // a usage or configuration error

// Runs the command and returns its exit status. The result goes to `out`; usage and
// configuration errors, and the log's warnings and errors, go to standard error.
int Explain(const ExplainOptions& options, std::FILE* out);

// Explain as the executable runs it: standard output carries the result alone (what else
// writes to it during the resolution, such as the script engine's two lines per run, goes
// to standard error), and the stop signals that the service blocks end the command.
int RunExplain(const ExplainOptions& options);

}  // namespace marrick::explain
