#include "delay/hand_back.h"

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

using std::chrono::steady_clock;

// The wall-clock deadline for a gateway call that must end by `until`.
zeebe::Deadline WallDeadline(steady_clock::time_point until) {
  auto left = until - steady_clock::now();
  if (left < steady_clock::duration::zero()) left = {};
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

}  // namespace

void HandBack::Begin(steady_clock::time_point until, std::chrono::milliseconds retry_backoff) {
  std::lock_guard lock(mutex_);
  until_ = until;
  retry_backoff_ = retry_backoff;
}

void HandBack::failed(int64_t key, const Error& error) {
  logging::Debugf("结束时发送失败请求出错: key={}, msg={}", key, error.text());
  std::lock_guard lock(mutex_);
  ++failures_;
  if (!first_failure_) first_failure_.emplace(key, error.text());
}

void HandBack::One(int64_t key) {
  steady_clock::time_point until;
  std::chrono::milliseconds backoff;
  {
    std::lock_guard lock(mutex_);
    if (!batch_sent_) {
      early_.push_back(key);
      return;
    }
    if (!sent_.insert(key).second) return;
    until = until_;
    backoff = retry_backoff_;
    ++in_flight_;
  }
  metrics::JobHandedBack();
  logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", key);
  client_.SendAsync(zeebe::FailCommand{.key = key,
                                       .retries = kRetries,
                                       .message = std::string(kMessage),
                                       .retry_backoff = backoff},
                    WallDeadline(until), [this, key](Status sent) {
                      if (!sent) failed(key, sent.error());
                      std::lock_guard lock(mutex_);
                      if (--in_flight_ == 0) idle_.notify_all();
                    });
}

void HandBack::Batch(std::vector<int64_t> first, std::vector<int64_t> later) {
  zeebe::FailCommand command{.retries = kRetries, .message = std::string(kMessage)};
  steady_clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    batch_sent_ = true;
    first.insert(first.end(), early_.begin(), early_.end());
    early_.clear();
    until = until_;
    command.retry_backoff = retry_backoff_;
    sent_.reserve(sent_.size() + first.size() + later.size());
    auto sent_already = [&](int64_t key) { return !sent_.insert(key).second; };
    std::erase_if(first, sent_already);
    std::erase_if(later, sent_already);
  }
  send(first, command, until);
  const auto least = command.retry_backoff;
  const size_t per_slice = (later.size() + kLaterSlices - 1) / kLaterSlices;
  for (size_t slice = 0, begin = 0; begin < later.size(); ++slice, begin += per_slice) {
    command.retry_backoff = std::max<std::chrono::milliseconds>(
        least, kLaterBackOff + std::chrono::milliseconds(kLaterSpread) * slice / kLaterSlices);
    send(std::span(later).subspan(begin, std::min(per_slice, later.size() - begin)), command,
         until);
  }
}

void HandBack::send(std::span<const int64_t> keys, const zeebe::FailCommand& command,
                    steady_clock::time_point until) {
  for (size_t i = 0; i < keys.size(); ++i) metrics::JobHandedBack();
  if (logging::Enabled(logging::Level::kDebug)) {
    for (int64_t key : keys) logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", key);
  }
  if (keys.empty()) return;
  auto statuses = client_.FailJobs(keys, command, WallDeadline(until));
  // Summed up here and added at once: past the budget most of a million can fail.
  size_t failures = 0;
  std::optional<std::pair<int64_t, std::string>> first;
  const bool debug = logging::Enabled(logging::Level::kDebug);
  for (size_t i = 0; i < statuses.size() && i < keys.size(); ++i) {
    if (statuses[i]) continue;
    if (debug) {
      logging::Debugf("结束时发送失败请求出错: key={}, msg={}", keys[i],
                      statuses[i].error().text());
    }
    if (failures++ == 0) first.emplace(keys[i], statuses[i].error().text());
  }
  if (failures == 0) return;
  std::lock_guard lock(mutex_);
  failures_ += failures;
  if (!first_failure_) first_failure_ = std::move(first);
}

bool HandBack::Join(steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [&] { return in_flight_ == 0; });
}

void HandBack::Summarize() {
  std::lock_guard lock(mutex_);
  if (failures_ == 0) return;
  logging::Warnf("结束时发送失败请求出错: count={}, key={}, msg={}", failures_,
                 first_failure_->first, first_failure_->second);
}

}  // namespace marrick::delay
