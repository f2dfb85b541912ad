#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "delay/held_job.h"
#include "errors/error.h"
#include "zeebe/client.h"

namespace marrick::delay {

// The hand-back at the stop: every job this instance still holds goes back to the engine
// with a fail command of three retries ("延时节点停止工作"), so that it is offered again at
// once. One batch carries the jobs known when it goes out, in their order (soonest wake-up
// first), over the client's FailJobs: several connections, many commands in flight, those
// refused for back-pressure sent again within the budget (zeebe/fail_batch.h). A job whose
// handling ends after that (a resolution cut short, a completion given up) goes back on its
// own. Each job goes back once. The failures are summed up in one warning line.
//
// The engine offers jobs again in its own order, not by wake-up, and the other instances take
// a stop's hundred thousand waits on at some ten thousand a second: the waits due soon would
// sit behind the far ones, this stop's or the previous one's in a roll. So the waits due
// after kSoon go back last, in kLaterSlices slices, soonest first, each with a retry back-off
// a step longer than the one before, from kLaterBackOff to kLaterBackOff + kLaterSpread: the
// engine offers them again a slice at a time, out of the way of the waits due soon, and still
// at least half a minute before their wake-ups.
class HandBack {
 public:
  static constexpr int32_t kRetries = 3;
  static constexpr std::string_view kMessage = "延时节点停止工作";
  static constexpr std::chrono::seconds kSoon{60};
  static constexpr std::chrono::seconds kLaterBackOff{5};
  static constexpr std::chrono::seconds kLaterSpread{25};
  static constexpr size_t kLaterSlices = 25;

  // The client must outlive every command's answer.
  explicit HandBack(zeebe::Client& client) : client_(client) {}

  // Every command is sent by `until`. `retry_backoff`: the engine offers the jobs again only
  // after it (zero: at once).
  void Begin(std::chrono::steady_clock::time_point until, std::chrono::milliseconds retry_backoff);
  // One job goes back: with the batch if that has not gone out yet, else on its own.
  void One(JobIds job);
  // The batch: `jobs` in their order, the jobs handed over by One so far, then `later` (the
  // waits due after kSoon, soonest first) in slices with their back-offs. Returns once every
  // command of it was answered or `until` (of Begin) passed.
  void Batch(std::vector<JobIds> jobs, std::vector<JobIds> later);
  // Waits until the jobs handed back on their own were answered, at most until `until`.
  bool Join(std::chrono::steady_clock::time_point until);
  // Writes the one warning line of the failures, if any.
  void Summarize();

 private:
  void failed(const JobIds& job, const Error& error);
  // Sends the batch (each job with its back-off in `backoffs`, or the command's when it is
  // empty) and sums up its failures.
  void send(std::span<const JobIds> jobs, const zeebe::FailCommand& command,
            std::span<const std::chrono::milliseconds> backoffs,
            std::chrono::steady_clock::time_point until);

  zeebe::Client& client_;
  std::mutex mutex_;
  std::condition_variable idle_;  // in_flight_ fell to 0
  // All guarded by mutex_.
  std::chrono::steady_clock::time_point until_;
  std::chrono::milliseconds retry_backoff_{0};
  bool batch_sent_ = false;
  std::vector<JobIds> early_;         // handed over by One before the batch
  std::unordered_set<int64_t> sent_;  // every key sent, once
  int in_flight_ = 0;                 // sent on their own, unanswered
  size_t failures_ = 0;
  std::optional<std::pair<int64_t, std::string>> first_failure_;
};

}  // namespace marrick::delay
