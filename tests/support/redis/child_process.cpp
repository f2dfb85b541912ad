/*
 * Starts child processes with fork and exec and collects their exit statuses. Spawn gives a pid,
 * ExitedStatus polls it without blocking, WaitExit repeats that poll until the child is gone, and
 * Run chains Spawn and WaitExit. The kernel gives out a child's status once, so a pid is spent as
 * soon as its status has been returned.
 */
#include "redis/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace marrick::testing {
namespace {

// Folds a wait status into one number as shells do: exit code 3 stays 3, death by SIGKILL (9)
// becomes 128 + 9 = 137.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& output_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal; a changed parent pid
    // shows this.
    if (getppid() != parent) _exit(127);
    int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::optional<int> ExitedStatus(pid_t pid) {
  int wstatus = 0;
  pid_t r = waitpid(pid, &wstatus, WNOHANG);
  if (r == pid) return StatusOf(wstatus);
  // Nothing is left to reap; without this answer WaitExit would loop for ever.
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

Result<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (true) {
    if (auto status = ExitedStatus(pid)) return *status;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // The loop goes on after the kill, so that the child is also reaped.
      kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<int> Run(const std::vector<std::string>& argv, const std::string& output_path,
                std::chrono::milliseconds timeout) {
  auto pid = Spawn(argv, output_path);
  if (!pid) return Fail(pid.error());
  return WaitExit(*pid, timeout);
}

std::string Tail(const std::string& path, size_t max_bytes) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

}  // namespace marrick::testing
