#include "delay/delay_exec.h"

#include <thread>

#include "delay/delay_time.h"
#include "delay/resolution.h"
#include "flow/job_envelope.h"
#include "flow/script/script_engine.h"
#include "logging/line_format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

constexpr int64_t kDefaultMaxDelayHours = 24000;
constexpr int kDefaultMaxWaitingJobs = 100000;
constexpr int32_t kHandBackRetries = 3;
constexpr std::string_view kHandBackMessage = "延时节点停止工作";
constexpr auto kStopBudget = std::chrono::seconds(10);

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

// The wall-clock deadline for a gateway call that must end by `until`.
zeebe::Deadline WallDeadline(SteadyTime until) {
  auto left = until - steady_clock::now();
  if (left < steady_clock::duration::zero()) left = {};
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

SteadyTime Earlier(SteadyTime a, SteadyTime b) {
  return a < b ? a : b;
}

int64_t UnixMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::milliseconds HeartbeatPeriodOf(const DelayExecSettings& settings) {
  return settings.HeartbeatPeriod.count() > 0 ? settings.HeartbeatPeriod
                                              : Heartbeat::kDefaultPeriod;
}

JobTimeoutPolicy TimeoutPolicyOf(const DelayExecSettings& settings, bool records) {
  JobTimeoutPolicy policy{.enabled = settings.UpdateJobTimeout};
  if (settings.JobTimeoutMargin.count() > 0) policy.margin = settings.JobTimeoutMargin;
  if (records) {
    // A job whose holder crashed comes back at its wake-up plus the margin; by then the
    // holder's heartbeat must have expired, or the copy would be dropped as held and come
    // back only a whole job time-out later.
    policy.margin = std::max(
        policy.margin, Heartbeat::Expiry(HeartbeatPeriodOf(settings)) + std::chrono::seconds(1));
  }
  return policy;
}

std::string ExceptionText(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string("任务处理异常:") + e.what();
  } catch (...) {
    return "任务处理异常:unknown exception";
  }
}

}  // namespace

DelayExec::DelayExec(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redis::Client> redis,
                     std::shared_ptr<api::Client> api, std::shared_ptr<flow::ScriptEngine> scripts,
                     DelayExecSettings settings, const Clock& clock)
    : ZbcClient(std::move(zbc)),
      RedisClient(std::move(redis)),
      APIClient(std::move(api)),
      scripts_(std::move(scripts)),
      settings_(std::move(settings)),
      clock_(clock),
      maxDelay_(std::chrono::hours(settings_.MaxDelayInHour < 1 ? kDefaultMaxDelayHours
                                                                : std::min(settings_.MaxDelayInHour,
                                                                           kLargestMaxDelayHours))),
      max_waiting_(settings_.MaxWaitingJobs < 1 ? kDefaultMaxWaitingJobs
                                                : settings_.MaxWaitingJobs),
      context_{.api = APIClient.get(), .scripts = scripts_.get(), .clock = &clock_},
      store_(settings_.DurableDeadlines && RedisClient
                 ? std::make_unique<DeadlineStore>(
                       RedisClient, DeadlineKeys(settings_.DeadlineKeyPrefix.empty()
                                                     ? std::string(DeadlineKeys::kDefaultPrefix)
                                                     : settings_.DeadlineKeyPrefix))
                 : nullptr),
      heartbeat_(store_ ? std::make_unique<Heartbeat>(
                              RedisClient, store_->keys().Heartbeat(store_->instance_id()),
                              HeartbeatPeriodOf(settings_))
                        : nullptr),
      wailList_([this](HeldJob job) { completion_.Complete(std::move(job)); }),
      timeouts_(
          *ZbcClient, TimeoutPolicyOf(settings_, store_ != nullptr),
          [this](int64_t key, int64_t deadline_ms) { wailList_.MoveDeadline(key, deadline_ms); }),
      completion_(*ZbcClient, wailList_, store_.get(), settings_.Completion,
                  [this](int64_t key) { failBack(key); }),
      admission_(wailList_, store_.get()) {}

DelayExec::~DelayExec() {
  if (started_ && !stopped_) Stop(steady_clock::now() + kStopBudget);
}

Result<std::function<void()>> DelayExec::Start() {
  zeebe::JobWorkerOptions options;
  options.job_type = settings_.FlowTypeName;
  // Waiting jobs do not count as active in the worker; this bound keeps their memory in
  // check instead. The poller asks again at each poll interval, so no wake-up is needed
  // when waits end. Once the stop began, nothing is asked for.
  options.paused = [this] { return stopping_.load() || wailList_.Size() >= max_waiting_; };
  // After the stop began, the jobs of a batch go back unadmitted (handleJobNew).
  options.admit = [this](std::vector<zeebe::Job>& batch) {
    if (!stopping_) admission_.Admit(batch);
  };
  metrics::SetMaxWaitingJobs(max_waiting_);
  wailList_.Start();
  completion_.Start();
  if (store_) {
    store_->StartWriter(
        [this](int64_t key, std::optional<std::string> found) {
          const auto before = wailList_.TimesOf(key);
          const auto wake_ms = admission_.Follow(key, std::move(found));
          // The job follows a recorded wake-up (here, or with a live holder): a time-out
          // moved for the wake-up it had would bring the job back at the wrong time after a
          // crash, and one not moved may now end before the wait.
          if (before && wake_ms &&
              (before->timeout_moved ? *wake_ms != before->wake_ms
                                     : *wake_ms >= before->activation_deadline_ms)) {
            timeouts_.Move(key, *wake_ms);
          }
        },
        [this](int64_t key) {
          wailList_.Confirm(key);
          // The record is written: the job's time-out may move now (see beginWait).
          if (auto times = wailList_.TimesOf(key)) {
            timeouts_.Keep(key, times->activation_deadline_ms, times->wake_ms);
          }
        },
        [this](int64_t key) { wailList_.Finish(key); });
    // A heartbeat that may have expired while this instance lived: the jobs it holds may
    // have been taken over meanwhile. Their completions wait, and their records are read again: each
    // is written anew (SET NX), loses to the record there, and the job follows it.
    heartbeat_->OnLapse(
        [this] {
          auto keys = wailList_.Unconfirm();
          lapsed_.insert(lapsed_.end(), keys.begin(), keys.end());
        },
        [this] {
          for (int64_t key : std::exchange(lapsed_, {})) {
            auto job = wailList_.Waiting(key);
            if (job && job->unconfirmed) store_->Create(*job);
          }
        });
    heartbeat_->Start();
  }
  auto worker = ZbcClient->OpenJobWorker(
      std::move(options),
      [this](zeebe::JobClient& client, zeebe::Job job) { handleJobNew(client, std::move(job)); });
  if (!worker) {
    if (heartbeat_) heartbeat_->Stop(steady_clock::now() + kStopBudget);
    if (store_) store_->StopWriter(steady_clock::now() + kStopBudget);
    completion_.Stop();
    wailList_.Stop();
    return Fail(worker.error());
  }
  worker_ = std::move(*worker);
  started_ = true;
  return std::function<void()>([this] { Stop(steady_clock::now() + kStopBudget); });
}

void DelayExec::handleJobNew(zeebe::JobClient& /*client*/, zeebe::Job job) {
  if (stopping_) {
    // Received before the stop, started after it began: it goes back unresolved.
    failBack(job.Key);
    return;
  }
  auto admitted = admission_.Take(job);
  if (!admitted) return;
  // The key is in the wait set from here; every way out below leaves it to the wait, to
  // the completion or to failJob, an exception included.
  const auto resolving = metrics::JobResolving();
  HeldJob held = Hold(job);
  held.recorded = admitted->recorded;
  held.unconfirmed = admitted->unknown;
  try {
    if (admitted->resume) return resume(job, std::move(held), std::move(*admitted));
    auto resolution = Resolve(context_, job, maxDelay_);
    // The wait counts from here, before any Redis call.
    const SteadyTime resolved_at = steady_clock::now();
    if (!resolution) return failJob(held, resolution.error());
    held.variables = std::move(resolution->job.variables);
    held.wake_ms = UnixMs(resolution->wake_up.wake);
    // Another instance may wait for this job only when it has a wait: a period counts
    // from now, so one of none (or less) is nobody's; a date or a period ahead may be.
    held.unconfirmed =
        held.unconfirmed && (resolution->wake_up.remaining > std::chrono::nanoseconds(0) ||
                             json::EqualFold(resolution->wake_up.config.DelayType, "date"));
    const auto remaining = std::max(resolution->wake_up.remaining, std::chrono::nanoseconds(0));
    metrics::WakeUpAt(job.Key, remaining);
    beginWait(std::move(held), resolved_at + remaining, std::move(admitted->replace));
  } catch (...) {
    // The last line, for an exception out of a resolution step or out of the wait set.
    try {
      held = Hold(job);
      failJob(held, Error(ExceptionText(std::current_exception())));
    } catch (...) {
    }
  }
}

void DelayExec::resume(const zeebe::Job& job, HeldJob held, Admission::Admitted admitted) {
  // The completion carries the variables; nothing else of the job is read again.
  auto variables = flow::EncodeVariables(job);
  if (!variables) return failJob(held, variables.error());
  held.variables = std::move(*variables);
  held.wake_ms = admitted.wake_ms;
  const TimePoint wake{std::chrono::milliseconds(admitted.wake_ms)};
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debugf("key={}, 接管延时任务, 预计延时结束时间: {}", job.Key,
                    logging::FormatRfc3339(wake));
  }
  const auto remaining = RemainingTime(wake, clock_.Now());
  // A take-over after its wake-up is late by the time since the recorded wake-up.
  metrics::WakeUpAt(job.Key, remaining);
  beginWait(std::move(held), steady_clock::now() + std::max(remaining, std::chrono::nanoseconds(0)),
            std::move(admitted.replace));
}

void DelayExec::beginWait(HeldJob job, SteadyTime wake, std::optional<std::string> replace) {
  // The record's write, owed once the wait has begun (its answer may settle the wait). No
  // record for a wake-up already passed (the job completes at once), unless the job waits
  // for its record to be settled.
  std::optional<HeldJob> record;
  if (store_ && (wake > steady_clock::now() || job.unconfirmed) &&
      (replace || !job.recorded || job.unconfirmed)) {
    record = HeldJob{.key = job.key,
                     .process_instance_key = job.process_instance_key,
                     .element_instance_key = job.element_instance_key,
                     .wake_ms = job.wake_ms};
    job.recorded = true;
  }
  const int64_t key = job.key;
  const int64_t deadline_ms = job.activation_deadline_ms;
  const int64_t wake_ms = job.wake_ms;
  switch (wailList_.Wait(std::move(job), wake)) {
    case WaitSet::WaitOutcome::kWaiting:
      // With a record owed, the time-out moves once it is written: a holder that crashes
      // before (its writes owed while Redis stalls) leaves a job with no record, which must
      // come back at its job time-out, not at a wake-up nobody knows of any more.
      if (!record) timeouts_.Keep(key, deadline_ms, wake_ms);
      break;
    case WaitSet::WaitOutcome::kHandedBack:
      break;
    case WaitSet::WaitOutcome::kStopping:
      // The worker began stopping after the waiting jobs were handed back: this job waits
      // at shutdown too, so it is handed back the same way.
      return failBack(key);
  }
  if (!record) return;
  if (replace) {
    store_->TakeOver(*record, std::move(*replace));
  } else {
    store_->Create(*record);
  }
}

void DelayExec::failJob(const HeldJob& job, const Error& error) {
  logging::Errorf("流程 [{}] {}", job.process_id, error.text());
  // A resolution cut short by the stop is handed back, not failed.
  if (!error.Is(ErrorKind::kCanceled)) metrics::JobFailed(job.key, error.text());
  // The key leaves before the engine hears of the failure: the engine offers the job again
  // as soon as it is failed, and the copy must find it free.
  if (wailList_.Release(job.key)) return;  // handed back already
  if (stopping_) return failBack(job.key);
  completion_.Fail(job, error.text());
}

void DelayExec::noteHandBackFailure(int64_t key, const Error& error) {
  std::lock_guard lock(hand_back_mutex_);
  ++hand_back_failures_;
  if (!first_failure_) first_failure_.emplace(key, error.text());
}

void DelayExec::failBack(int64_t key) {
  SteadyTime until;
  std::chrono::milliseconds backoff;
  {
    std::lock_guard lock(hand_back_mutex_);
    if (!handed_back_) {
      late_.push_back(key);
      return;
    }
    if (!handed_back_keys_.insert(key).second) return;
    until = until_;
    backoff = retry_backoff_;
    ++late_in_flight_;
  }
  metrics::JobHandedBack(key);
  logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", key);
  ZbcClient->SendAsync(zeebe::FailCommand{.key = key,
                                          .retries = kHandBackRetries,
                                          .message = std::string(kHandBackMessage),
                                          .retry_backoff = backoff},
                       WallDeadline(until), [this, key](Status sent) {
                         if (!sent) noteHandBackFailure(key, sent.error());
                         std::lock_guard lock(hand_back_mutex_);
                         if (--late_in_flight_ == 0) hand_back_cv_.notify_all();
                       });
}

void DelayExec::failWaitingJobs(SteadyTime until) {
  // Completions given up first (their wake-up is past), the waiting jobs by wake-up, those
  // still resolving, then those that ended after the stop began and those never started.
  std::vector<int64_t> keys = completion_.Stop();
  for (int64_t key : wailList_.HandBack()) keys.push_back(key);
  std::vector<int64_t> late;
  std::chrono::milliseconds backoff;
  {
    std::lock_guard lock(hand_back_mutex_);
    handed_back_ = true;
    late = std::move(late_);
    backoff = retry_backoff_;
  }
  for (int64_t key : late) keys.push_back(key);
  if (worker_) {
    for (const zeebe::Job& job : worker_->TakeUnstarted()) keys.push_back(job.Key);
  }
  std::vector<zeebe::FailCommand> commands;
  commands.reserve(keys.size());
  {
    std::lock_guard lock(hand_back_mutex_);
    for (int64_t key : keys) {
      if (!handed_back_keys_.insert(key).second) continue;
      metrics::JobHandedBack(key);
      commands.push_back({.key = key,
                          .retries = kHandBackRetries,
                          .message = std::string(kHandBackMessage),
                          .retry_backoff = backoff});
    }
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    for (const auto& command : commands) {
      logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", command.key);
    }
  }
  if (commands.empty()) return;
  auto statuses = ZbcClient->FailJobs(commands, WallDeadline(until));
  for (size_t i = 0; i < statuses.size() && i < commands.size(); ++i) {
    if (!statuses[i]) {
      logging::Debugf("结束时发送失败请求出错: key={}, msg={}", commands[i].key,
                      statuses[i].error().text());
      noteHandBackFailure(commands[i].key, statuses[i].error());
    }
  }
}

bool DelayExec::Stop(SteadyTime until) {
  if (!started_ || stopped_) return true;
  stopped_ = true;
  stopping_ = true;
  timeouts_.Stop();  // a job handed back needs no time-out moved
  {
    std::lock_guard lock(hand_back_mutex_);
    until_ = until;
  }

  // 1. Admission closes. Closing the job worker waits for its handler routines, which may
  // sit in a call that cannot be cut, so it runs on a thread of its own; the state it
  // shares outlives this function.
  struct Closing {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
  };
  auto closing = std::make_shared<Closing>();
  std::thread([closing, worker = worker_.get()] {
    worker->Close();
    std::lock_guard lock(closing->mutex);
    closing->done = true;
    closing->done_cv.notify_all();
  }).detach();
  auto awaitClosed = [&](SteadyTime by) {
    std::unique_lock lock(closing->mutex);
    return closing->done_cv.wait_until(lock, by, [&] { return closing->done; });
  };

  // 2. Resolutions in progress are cut short; their jobs come back through failBack, or
  // with the batch when they are still in the wait set. A moment for the routines to end,
  // so that the jobs they received but never started are known; a routine stuck beyond it
  // is handed back as resolving.
  if (APIClient) APIClient->Cancel();
  if (scripts_) scripts_->Interrupt();
  awaitClosed(
      Earlier(steady_clock::now() + std::chrono::seconds(2), until - std::chrono::seconds(6)));

  // 3. The records owed go out before their jobs go back: the next holder must find them.
  if (store_) {
    store_->Flush(
        Earlier(steady_clock::now() + std::chrono::seconds(1), until - std::chrono::seconds(5)));
  }

  // 4. The heartbeat goes before the jobs: a handed-back job can be activated at once, and
  // its next holder must find this instance gone. When its deletion is not answered, the
  // jobs are offered again only once the heartbeat has expired.
  if (heartbeat_ && !heartbeat_->Stop(Earlier(steady_clock::now() + std::chrono::seconds(1),
                                              until - std::chrono::seconds(4)))) {
    const auto backoff = heartbeat_->RemainingLife();
    logging::Warnf("延时实例心跳未能删除, 交还的任务在心跳过期后再分配: backoff={}ms",
                   backoff.count());
    std::lock_guard lock(hand_back_mutex_);
    retry_backoff_ = backoff;
  }

  // 5. One batch hands back every job held; what remains after it keeps little.
  failWaitingJobs(until - std::chrono::milliseconds(1500));

  // 6. Completions in flight end, or are cancelled and handed back.
  bool clean = completion_.Join(until - std::chrono::milliseconds(1000));
  if (!clean) {
    completion_.Cancel();
    clean = completion_.Join(until - std::chrono::milliseconds(500));
  }
  clean = timeouts_.Join(until - std::chrono::milliseconds(500)) && clean;
  {
    std::unique_lock lock(hand_back_mutex_);
    clean = hand_back_cv_.wait_until(lock, until - std::chrono::milliseconds(200), [&] {
      return late_in_flight_ == 0;
    }) && clean;
  }

  // 7. The waits are dropped, the routines and the writer get what remains.
  wailList_.Stop();
  clean = awaitClosed(until) && clean;
  if (store_) clean = store_->StopWriter(until) && clean;
  {
    std::lock_guard lock(hand_back_mutex_);
    if (hand_back_failures_ > 0) {
      logging::Warnf("结束时发送失败请求出错: count={}, key={}, msg={}", hand_back_failures_,
                     first_failure_->first, first_failure_->second);
    }
  }
  if (!clean) {
    logging::Warnf("延时节点停止时仍有任务未结束");
    // A routine still runs in the worker: it must stay, as must this object.
    (void)worker_.release();
  }
  return clean;
}

std::unique_ptr<DelayExec> NewDelayExec(std::shared_ptr<zeebe::Client> zbc,
                                        std::shared_ptr<redis::Client> redis,
                                        std::shared_ptr<api::Client> api,
                                        std::shared_ptr<flow::ScriptEngine> scripts,
                                        DelayExecSettings settings) {
  return std::make_unique<DelayExec>(std::move(zbc), std::move(redis), std::move(api),
                                     std::move(scripts), std::move(settings));
}

}  // namespace marrick::delay
