#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace marrick::testing {

// Starts argv[0] (looked up in PATH) with standard output and error appended to output_path.
// The child is killed when the thread that started it ends, so a crashed test leaves no
// server behind.
[[nodiscard]] Result<pid_t> Spawn(const std::vector<std::string>& argv,
                                  const std::string& output_path);

// Waits for the child to exit and returns its exit status (128 + signal number when a signal
// ended it). Sends SIGKILL once the time-out has passed.
[[nodiscard]] Result<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);

// The exit status if the child has exited (it is then reaped), nothing if it still runs.
[[nodiscard]] std::optional<int> ExitedStatus(pid_t pid);

// Runs a program to its end.
[[nodiscard]] Result<int> Run(const std::vector<std::string>& argv, const std::string& output_path,
                              std::chrono::milliseconds timeout);

// The last lines of a file, for failure messages.
std::string Tail(const std::string& path, size_t max_bytes = 2000);

}  // namespace marrick::testing
