/*
 * Raises a periodic signal on the interpreter's thread and, in its handler, jumps out of a script
 * that has overrun. Arm creates the timer for the calling thread, with the Guard's address as the
 * signal's payload, and stores the deadline in that Guard. The handler reads the Guard back and
 * either returns or jumps to it. Disarm stops the ticks but keeps the timer for the next Arm.
 */
#include "flow/script/backstop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace marrick::flow::script {
namespace {

// A real-time signal of the process's own, well above the ones the C library reserves.
int BackstopSignal() {
  return SIGRTMIN + 7;
}

void OnBackstopSignal(int, siginfo_t* info, void*) {
  if (!t_abandonable) return;
  auto* guard = static_cast<Guard*>(info->si_value.sival_ptr);
  if (guard == nullptr || !guard->active) return;
  const bool interrupted =
      guard->interrupted != nullptr && guard->interrupted->load(std::memory_order_relaxed);
  if (!interrupted && MonotonicNowNs() < guard->hard_deadline_ns) return;
  // Cleared here because Guarded returns straight away after a jump, without resetting either
  // flag.
  guard->active = 0;
  t_abandonable = 0;
  // Also restores the signal mask that sigsetjmp saved; otherwise the signal would stay blocked
  // after the jump and no later tick would arrive.
  siglongjmp(guard->jump, kJumpBackstop);
}

Status InstallHandler() {
  static std::once_flag once;
  // Keeps the result of the one attempt: after a failed sigaction each later call reports the same
  // error without trying again.
  static int error = 0;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBackstopSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(BackstopSignal(), &action, nullptr) != 0) error = errno;
  });
  if (error != 0)
    return Fail(fmt::format("script time limit: sigaction: {}", std::strerror(error)));
  return {};
}

timespec ToTimespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

constinit thread_local volatile sig_atomic_t t_abandonable [[gnu::tls_model("initial-exec")]] = 0;

int64_t MonotonicNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

BackstopTimer::~BackstopTimer() {
  if (thread_ != 0) timer_delete(timer_);
}

Status BackstopTimer::Arm(int64_t at_ns) {
  pid_t self = gettid();
  if (thread_ != self) {
    if (auto installed = InstallHandler(); !installed) return installed;
    if (thread_ != 0) timer_delete(timer_);
    // Zeroed before timer_create, so that after a failure there the destructor does not delete the
    // old timer a second time.
    thread_ = 0;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = BackstopSignal();
    event.sigev_value.sival_ptr = guard_;
    event._sigev_un._tid = self;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      return Fail(fmt::format("script time limit: timer_create: {}", std::strerror(errno)));
    }
    thread_ = self;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, BackstopSignal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  guard_->hard_deadline_ns = at_ns;
  const int64_t first = std::min(at_ns, MonotonicNowNs() + tick_ns_);
  itimerspec when{.it_interval = ToTimespec(tick_ns_), .it_value = ToTimespec(first)};
  if (timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) {
    return Fail(fmt::format("script time limit: timer_settime: {}", std::strerror(errno)));
  }
  armed_ = true;
  return {};
}

void BackstopTimer::Disarm() {
  if (!armed_) return;
  itimerspec off{};
  timer_settime(timer_, 0, &off, nullptr);
  armed_ = false;
}

}  // namespace marrick::flow::script
