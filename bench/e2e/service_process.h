#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace marrick::bench {

// A service under measurement, run as a child process with its output in a file. It is
// killed when the benchmark driver ends, whatever way it ends.
class ServiceProcess {
 public:
  [[nodiscard]] static Result<ServiceProcess> Start(const std::vector<std::string>& argv,
                                                    const std::string& output_path);
  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ~ServiceProcess();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  bool running();
  // The exit status once the process was seen to end (by running() or a stop); nullopt
  // before, and after a kill.
  std::optional<int> exit_status() const { return exit_status_; }

  // Resident memory (VmRSS) in bytes; 0 once the process is gone.
  int64_t RssBytes() const;
  // User and system CPU time used so far.
  std::chrono::microseconds CpuTime() const;

  // Waits until the process has used less than 2 ms of CPU time in each of three 100 ms
  // windows in a row, so that what it does at start-up or after a load is over. False when
  // that does not happen within the time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // SIGTERM and wait for the exit (SIGKILL after the time-out); the exit status.
  int Stop(std::chrono::milliseconds timeout);
  // Stop in two halves, for a driver that does something else while the process stops:
  // Terminate sends SIGTERM and returns; WaitExit waits for the exit (SIGKILL after the
  // time-out) and returns the exit status, -1 when there is no process.
  void Terminate();
  int WaitExit(std::chrono::milliseconds timeout);
  // SIGKILL: for a service holding many waits, whose orderly stop (handing each one back)
  // is not what is measured.
  void Kill();

  // The last part of the output file, for error messages.
  std::string OutputTail() const;

 private:
  ServiceProcess(pid_t pid, std::string output_path)
      : pid_(pid), output_path_(std::move(output_path)) {}

  pid_t pid_ = -1;
  std::string output_path_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<int> exit_status_;
};

}  // namespace marrick::bench
