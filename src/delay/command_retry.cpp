/*
 * Sends job commands and repeats them after transient failures. Send makes the first attempt
 * through run; a retry is parked in pending_ under an id, the timer calls due with that id, and
 * due posts the next run to the pool. Whoever takes an entry out of pending_ under mutex_ finishes
 * it, the pool task or Stop, so the two can't both end it. Callbacks run in end without mutex_
 * held.
 */
#include "delay/command_retry.h"

#include <asio/post.hpp>

#include "logging/logger.h"
#include "zeebe/rpc_error.h"

namespace marrick::delay {

namespace {

constexpr int kRetryThreads = 2;

}  // namespace

CommandRetry::CommandRetry(RetryPolicy policy, OnEnd on_end)
    : policy_(policy),
      on_end_(std::move(on_end)),
      random_(std::random_device{}()),
      timers_([this](int64_t id) { due(id); }),
      pool_(kRetryThreads) {}

CommandRetry::~CommandRetry() {
  // The pool is joined last, so tasks already posted finish while the members they use still
  // exist.
  Stop();
  timers_.Stop();
  pool_.join();
}

void CommandRetry::Start() {
  timers_.Start();
}

std::vector<int64_t> CommandRetry::Stop() {
  std::vector<Retrying> given_up;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties pending_, so run can't park a command that Stop would
    // miss.
    stopping_ = true;
    for (auto& [id, p] : pending_) given_up.push_back(std::move(p));
    pending_.clear();
  }
  timers_.Stop();
  std::vector<int64_t> keys;
  for (Retrying& p : given_up) {
    keys.push_back(p.key);
    end(p, End::kGivenUp, Fail("rpc error: code = Canceled desc = the worker is stopping",
                              ErrorKind::kCanceled));
  }
  return keys;
}

bool CommandRetry::Join(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [&] { return running_ == 0; });
}

size_t CommandRetry::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void CommandRetry::Send(Command command, int64_t key, int64_t activation_deadline_ms,
                        Attempt attempt, Sent sent) {
  const auto now = std::chrono::system_clock::now();
  auto window_end =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(activation_deadline_ms));
  // An activation already 1 s past its deadline gets a window of now + 300 s by default.
  if (window_end <= now) window_end = now + policy_.expired_window;
  run(Retrying{.command = command,
              .key = key,
              .window_end = window_end,
              .backoff = policy_.first_backoff,
              .attempt = std::move(attempt),
              .sent = std::move(sent)});
}

void CommandRetry::run(Retrying p) {
  const auto now = std::chrono::system_clock::now();
  auto deadline = std::min(now + policy_.attempt_timeout, p.window_end);
  Status status = p.attempt(deadline);
  if (status) return end(p, End::kDelivered, std::move(status));
  if (!zeebe::IsTransient(status.error())) return end(p, End::kRefused, std::move(status));
  const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(jittered(p.backoff));
  // Gives up now rather than pause past the window: with 90 ms left and a 100 ms pause, there is
  // no next attempt.
  if (std::chrono::system_clock::now() + next >= p.window_end) return end(p, End::kGivenUp, std::move(status));
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Fall through to end outside the lock.
      id = -1;
    } else {
      id = next_id_++;
      // The current pause is already computed, so this sets the following one; by default they run
      // 100, 200, 400 ms and on up to 5000, before jitter.
      p.backoff = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(
                               p.backoff * policy_.factor),
                           policy_.max_backoff);
      pending_.emplace(id, std::move(p));
    }
  }
  if (id < 0) return end(p, End::kGivenUp, std::move(status));
  // Added after the entry is in pending_, or due could fire first and drop the id.
  timers_.Add(id, std::chrono::steady_clock::now() + next);
}

void CommandRetry::due(int64_t id) {
  // On the timer thread: the attempt itself goes to the pool.
  std::lock_guard lock(mutex_);
  if (!pending_.contains(id) || stopping_) return;
  // Counted before posting, so Join also waits for a task still queued.
  ++running_;
  asio::post(pool_, [this, id] {
    std::optional<Retrying> p;
    {
      std::lock_guard lock(mutex_);
      // Stop may have taken the entry since due looked; then there is nothing to run.
      if (auto it = pending_.find(id); it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
      }
    }
    try {
      if (p) run(std::move(*p));
    } catch (const std::exception& e) {
      logging::Errorf("重发任务命令出错: err={}", e.what());
    } catch (...) {
      logging::Errorf("重发任务命令出错");
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
}

void CommandRetry::end(Retrying& p, End end, Status last) {
  const Command command = p.command;
  const int64_t key = p.key;
  Status copy = last;
  p.sent(std::move(last));
  if (on_end_) on_end_(command, key, end, copy);
}

std::chrono::milliseconds CommandRetry::jittered(std::chrono::milliseconds backoff) {
  // With jitter 0.2 a 100 ms backoff becomes 80 to 120 ms.
  std::uniform_real_distribution<double> scale(1 - policy_.jitter, 1 + policy_.jitter);
  double factor;
  {
    std::lock_guard lock(mutex_);
    factor = scale(random_);
  }
  return std::chrono::milliseconds(int64_t(double(backoff.count()) * factor));
}

}  // namespace marrick::delay
