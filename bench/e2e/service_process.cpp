/*
 * Runs a child process and reads its memory and CPU time from /proc. The methods share pid_: a
 * positive value is a child whose end has not been seen, and running(), WaitExit and Kill set it
 * to -1 when they are done with it. Signals and waits check it first, so a later stop or the
 * destructor does nothing.
 */
#include "service_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "redis/child_process.h"

namespace marrick::bench {

Result<ServiceProcess> ServiceProcess::Start(const std::vector<std::string>& argv,
                                             const std::string& output_path) {
  auto pid = testing::Spawn(argv, output_path);
  if (!pid) return Fail(pid.error());
  return ServiceProcess(*pid, output_path);
}

// The source gives up its pid, so its own destructor finds -1 and leaves the child running.
ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_path_(std::move(other.output_path_)),
      started_(other.started_),
      exit_status_(other.exit_status_) {}

ServiceProcess::~ServiceProcess() {
  Kill();
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  if (auto status = testing::ExitedStatus(pid_)) {
    exit_status_ = *status;
    pid_ = -1;
    return false;
  }
  return true;
}

int64_t ServiceProcess::RssBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB, and stoll skips the padding before it: 2048 kB gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::chrono::microseconds ServiceProcess::CpuTime() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')': state is field 3,
  // utime and stime are fields 14 and 15.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  static const int64_t ticks = sysconf(_SC_CLK_TCK);
  // At 100 ticks per second, 150 user and 50 system ticks give 200 * 1000000 / 100 = 2000000 µs.
  return std::chrono::microseconds((utime + stime) * 1'000'000 / ticks);
}

bool ServiceProcess::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int quiet = 0;
  auto last = CpuTime();
  while (quiet < 3) {
    if (std::chrono::steady_clock::now() >= deadline || !running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = CpuTime();
    // One busy window starts the count again. At 100 ticks per second the time moves in 10 ms
    // steps, so a single new tick makes a window busy.
    quiet = now - last < std::chrono::milliseconds(2) ? quiet + 1 : 0;
    last = now;
  }
  return true;
}

int ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  Terminate();
  return WaitExit(timeout);
}

void ServiceProcess::Terminate() {
  // The check matters: kill with pid -1 would signal every process the caller has permission to
  // signal.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto status = testing::WaitExit(pid_, timeout);
  pid_ = -1;
  // When the wait yields no status, -1 is stored, so exit_status() holds a value and not nullopt.
  exit_status_ = status ? *status : -1;
  return *exit_status_;
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)testing::WaitExit(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

std::string ServiceProcess::OutputTail() const {
  return testing::Tail(output_path_);
}

}  // namespace marrick::bench
