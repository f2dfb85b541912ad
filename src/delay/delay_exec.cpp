#include "delay/delay_exec.h"

#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "delay/delay_handler.h"
#include "delay/delay_time.h"
#include "flow/script/script_engine.h"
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

// The wall-clock deadline for a gateway call that must end by `until`.
zeebe::Deadline WallDeadline(SteadyTime until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

SteadyTime Earlier(SteadyTime a, SteadyTime b) {
  return a < b ? a : b;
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
      deadlines_(settings_.DurableDeadlines && RedisClient
                     ? std::make_unique<DeadlineStore>(RedisClient, clock_)
                     : nullptr),
      wailList_(settings_.CompletionThreads, &DelayHandler::LogWakeUp),
      retry_(
          settings_.Retry,
          [this](Command command, int64_t key, CommandRetry::End end, const Status& last) {
            commandEnded(command, key, end, last);
          }) {}

DelayExec::~DelayExec() {
  if (started_ && !stopped_) Stop(std::chrono::steady_clock::now() + kStopBudget);
}

Result<std::function<void()>> DelayExec::Start() {
  zeebe::JobWorkerOptions options;
  options.job_type = settings_.FlowTypeName;
  // Waiting jobs do not count as active in the worker; this bound keeps their memory in
  // check instead. The poller asks again at each poll interval, so no wake-up is needed
  // when waits end. Once the stop began, nothing is asked for.
  options.paused = [this] { return stopping_.load() || wailList_.Size() >= max_waiting_; };
  metrics::SetMaxWaitingJobs(max_waiting_);
  wailList_.Start();
  retry_.Start();
  if (deadlines_) deadlines_->StartHeartbeat();
  auto worker = ZbcClient->OpenJobWorker(
      std::move(options),
      [this](zeebe::JobClient& client, zeebe::Job job) { handleJobNew(client, std::move(job)); });
  if (!worker) {
    if (deadlines_) deadlines_->StopHeartbeat(std::chrono::steady_clock::now() + kStopBudget);
    retry_.Stop();
    wailList_.Stop();
    return Fail(worker.error());
  }
  worker_ = std::move(*worker);
  started_ = true;
  return std::function<void()>(
      [this] { Stop(std::chrono::steady_clock::now() + kStopBudget); });
}

void DelayExec::handleJobNew(zeebe::JobClient& client, zeebe::Job job) {
  const int64_t key = job.Key;
  if (stopping_) {
    // Received before the stop, started after it began: it goes back unresolved.
    failBack(key);
    return;
  }
  if (!wailList_.TryAdd(key)) {
    ++copies_dropped_;
    logging::Debugf("key={}, 任务处于延时中", key);
    metrics::JobDropped();
    return;
  }
  // The handler holds the key from here; it leaves the wait set on every way out,
  // an exception included (the handler's destructor lets go of it).
  const auto resolving = metrics::JobResolving();
  DelayHandler handler(*this, key);
  try {
    if (deadlines_) {
      auto claim = deadlines_->ClaimRecord(key);
      if (claim.kind == DeadlineStore::Claim::Kind::kHeldElsewhere) {
        // Another live instance waits for this job: a copy, as within one instance.
        handler.Release();
        ++copies_dropped_;
        logging::Debugf("key={}, 任务处于延时中", key);
        metrics::JobDropped();
        return;
      }
      if (claim.kind == DeadlineStore::Claim::Kind::kTaken) {
        // The wake-up was settled by an earlier activation: no resolution again.
        handler.ResumeAt(claim.wake_ms);
        flow::Resume(client, job, handler, *this);
        return;
      }
    }
    flow::Flow(context_, client, job, handler, *this);
  } catch (...) {
    // The envelope answers for the exceptions it sees; this is the last line, for one out
    // of its own failure report or of Redis. The key goes first, then the job is failed.
    const bool unanswered = handler.holds_key();
    handler.Release();
    if (unanswered) {
      try {
        std::string text = "任务处理异常:unknown exception";
        try {
          throw;
        } catch (const std::exception& e) {
          text = std::string("任务处理异常:") + e.what();
        } catch (...) {
        }
        logging::Errorf("流程 [{}] {}", job.BpmnProcessId, text);
        Send(
            Command::kFail, key, job.Deadline,
            [&client, job, text](zeebe::Deadline deadline) {
              return zeebe::FailJob(deadline, client, job, text);
            },
            [process_id = job.BpmnProcessId](Status failed) {
              if (!failed) {
                logging::Errorf("流程 [{}] 失败请求错误,{}", process_id, failed.error().text());
              }
            });
      } catch (...) {
      }
    }
  }
}

void DelayExec::Send(Command command, int64_t key, int64_t activation_deadline_ms,
                     Attempt attempt, Sent sent) {
  if (command == Command::kFail && stopping_) {
    // A job whose handling ended after the stop began (a resolution cut short, say) goes
    // back like the waiting ones, with its retries untouched.
    failBack(key);
    sent(Status{});
    return;
  }
  retry_.Send(command, key, activation_deadline_ms, std::move(attempt), std::move(sent));
}

void DelayExec::commandEnded(Command command, int64_t key, CommandRetry::End end,
                             const Status& /*last*/) {
  if (!deadlines_) return;
  if (command == Command::kComplete && end == CommandRetry::End::kGivenUp) {
    // Not delivered: the record stays, holder cleared, so that the next activation anywhere
    // completes the job at once. At the stop the deleted heartbeat does the same.
    if (!stopping_) deadlines_->Abandon(key);
    return;
  }
  deadlines_->Remove(key);
}

void DelayExec::failBack(int64_t key) {
  SteadyTime until;
  {
    std::lock_guard lock(hand_back_mutex_);
    if (!handed_back_) {
      late_.push_back(key);
      return;
    }
    if (handed_back_keys_.contains(key)) return;
    handed_back_keys_.insert(key);
    until = until_;
  }
  metrics::JobHandedBack(key);
  logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", key);
  if (auto failed =
          ZbcClient->FailJob(key, kHandBackRetries, kHandBackMessage, WallDeadline(until));
      !failed) {
    logging::Warnf("结束时发送失败请求出错: key={}, msg={}", key, failed.error().text());
  }
}

bool DelayExec::Stop(SteadyTime until) {
  if (!started_ || stopped_) return true;
  stopped_ = true;
  stopping_ = true;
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
  // with the batch when they are still in the wait set.
  if (APIClient) APIClient->Cancel();
  if (scripts_) scripts_->Interrupt();
  // A moment for the routines to end, so that the jobs they received but never started
  // are known; a routine stuck beyond it is handed back as resolving.
  awaitClosed(Earlier(std::chrono::steady_clock::now() + std::chrono::seconds(2),
                      until - std::chrono::seconds(6)));

  // 3. The heartbeat goes before the jobs: a handed-back job can be activated at once, and
  // its next holder must find this instance gone.
  if (deadlines_) {
    deadlines_->StopHeartbeat(Earlier(std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                      until - std::chrono::seconds(4)));
  }

  // 4. One batch: completions given up first (their wake-up is past), the waiting jobs by
  // wake-up, those still resolving, then those that ended after the stop began and those
  // never started.
  std::vector<int64_t> keys = retry_.Stop();
  for (int64_t key : wailList_.HandBack()) keys.push_back(key);
  std::vector<int64_t> late;
  {
    std::lock_guard lock(hand_back_mutex_);
    handed_back_ = true;
    late = std::move(late_);
  }
  for (int64_t key : late) keys.push_back(key);
  if (worker_) {
    for (const zeebe::Job& job : worker_->TakeUnstarted()) keys.push_back(job.Key);
  }
  std::vector<zeebe::JobClient::FailCommand> commands;
  commands.reserve(keys.size());
  {
    std::lock_guard lock(hand_back_mutex_);
    for (int64_t key : keys) {
      if (!handed_back_keys_.insert(key).second) continue;
      metrics::JobHandedBack(key);
      commands.push_back({.key = key,
                          .retries = kHandBackRetries,
                          .message = std::string(kHandBackMessage)});
    }
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    for (const auto& command : commands) {
      logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", command.key);
    }
  }
  if (!commands.empty()) {
    // What follows the batch ends at once unless something hangs, so it keeps little.
    auto statuses =
        ZbcClient->FailJobs(commands, WallDeadline(until - std::chrono::milliseconds(300)));
    for (size_t i = 0; i < statuses.size() && i < commands.size(); ++i) {
      if (!statuses[i]) {
        logging::Warnf("结束时发送失败请求出错: key={}, msg={}", commands[i].key,
                       statuses[i].error().text());
      }
    }
  }

  // 5. The waits are dropped; the routines get what remains of the budget.
  bool clean = wailList_.Stop(until);
  clean = retry_.Join(until) && clean;
  clean = awaitClosed(until) && clean;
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
