#include "delay/delay_exec.h"

#include <thread>

#include "delay/delay_time.h"
#include "delay/resolution.h"
#include "flow/job_envelope.h"
#include "flow/script/script_engine.h"
#include "logging/job_entry.h"
#include "logging/line_format.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

constexpr int64_t kDefaultMaxDelayHours = 24000;
constexpr int kDefaultMaxWaitingJobs = 100000;
constexpr auto kStopBudget = std::chrono::seconds(10);

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::steady_clock;

SteadyTime Earlier(SteadyTime a, SteadyTime b) {
  return a < b ? a : b;
}

int64_t UnixMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMs() {
  return UnixMs(std::chrono::system_clock::now());
}

std::chrono::milliseconds HeartbeatPeriodOf(const DelayExecSettings& settings) {
  return settings.HeartbeatPeriod.count() > 0 ? settings.HeartbeatPeriod
                                              : Heartbeat::kDefaultPeriod;
}

JobTimeoutPolicy TimeoutPolicyOf(const DelayExecSettings& settings) {
  JobTimeoutPolicy policy{.enabled = settings.UpdateJobTimeout};
  if (settings.JobTimeoutMargin.count() > 0) policy.margin = settings.JobTimeoutMargin;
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
      holder_{.id = store_ ? std::optional<std::string>(store_->instance_id()) : std::nullopt,
              .host = HeartbeatText()},
      wailList_([this](HeldJob job) { completion_.Complete(std::move(job)); }),
      records_(wailList_, store_.get(), *ZbcClient, TimeoutPolicyOf(settings_), drops_),
      completion_(*ZbcClient, settings_.Completion,
                  [this](HeldJob& job, bool completion, Completion::Outcome outcome) {
                    ended(job, completion, outcome);
                  }),
      admission_(wailList_, store_.get(), records_, drops_),
      hand_back_(*ZbcClient) {}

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
  records_.Start();
  if (heartbeat_) {
    heartbeat_->OnFoundGone([this] { records_.Reassert(); });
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

std::vector<WaitListRow> DelayExec::ListWaits(const WaitListQuery& query) const {
  return delay::ListWaits(wailList_, query, holder_);
}

metrics::WaitsDue DelayExec::CountWaitsDue() const {
  return delay::CountWaitsDue(wailList_);
}

void DelayExec::handleJobNew(zeebe::JobClient& /*client*/, zeebe::Job job) {
  if (stopping_) {
    // Received before the stop, started after it began: it goes back unresolved.
    hand_back_.One(IdsOf(job));
    return;
  }
  auto admitted = admission_.Take(job);
  if (!admitted) return;
  // The key is in the wait set from here; every way out below leaves it to the wait, to
  // the completion or to failJob, an exception included.
  const auto resolving = metrics::JobResolving();
  HeldJob held = Hold(job);
  try {
    const Decision& decision = admitted->decision;
    if (decision.act == Decision::Act::kWait) {
      // A recorded wake-up: nothing is resolved again; the completion carries the variables.
      auto variables = flow::EncodeVariables(job);
      if (!variables) return failJob(held, variables.error());
      held.variables = std::move(*variables);
      held.wake_ms = decision.wake_ms;
      held.recorded = true;
      const TimePoint wake{std::chrono::milliseconds(decision.wake_ms)};
      if (logging::Enabled(logging::Level::kDebug)) {
        logging::AboutJob(LogRef(held))
            .Debugf("key={}, 接管延时任务, 预计延时结束时间: {}", job.Key,
                    logging::FormatRfc3339(wake));
      }
      const auto remaining =
          std::max(RemainingTime(wake, clock_.Now()), std::chrono::nanoseconds(0));
      return beginWait(std::move(held), steady_clock::now() + remaining, decision.write,
                       std::move(admitted->found));
    }
    auto resolution = Resolve(context_, job, maxDelay_);
    // The wait counts from here, before any Redis call.
    const SteadyTime resolved_at = steady_clock::now();
    if (!resolution) return failJob(held, resolution.error());
    held.variables = std::move(resolution->job.variables);
    const auto remaining = std::max(resolution->wake_up.remaining, std::chrono::nanoseconds(0));
    // A wake-up already past counts from now, for the lateness of its completion.
    held.wake_ms = std::max(UnixMs(resolution->wake_up.wake), NowMs());
    beginWait(std::move(held), resolved_at + remaining, decision.write, std::move(admitted->found));
  } catch (...) {
    // The last line, for an exception out of a resolution step or out of the wait set.
    try {
      held = Hold(job);
      failJob(held, Error(ExceptionText(std::current_exception())));
    } catch (...) {
    }
  }
}

void DelayExec::beginWait(HeldJob job, SteadyTime wake, Decision::Write write, std::string found) {
  // A job due at once writes no record and moves no time-out: it completes now.
  const bool ahead = wake > steady_clock::now();
  if (ahead && store_ && write != Decision::Write::kNone) job.recorded = true;
  const WaitRecord began = RecordOf(job);
  switch (wailList_.Wait(std::move(job), wake)) {
    case WaitSet::WaitOutcome::kWaiting:
      if (ahead) records_.Began(began, write, std::move(found));
      return;
    case WaitSet::WaitOutcome::kHandedBack:
      return;
    case WaitSet::WaitOutcome::kStopping:
      // The worker began stopping after the waiting jobs were handed back: this job waits
      // at shutdown too, so it is handed back the same way. The job did not move in.
      return hand_back_.One(TakeIds(job));
  }
}

void DelayExec::failJob(const HeldJob& job, const Error& error) {
  logging::AboutJob(LogRef(job)).Errorf("流程 [{}] {}", job.process_id, error.text());
  // A resolution cut short by the stop is handed back, not failed.
  if (!error.Is(ErrorKind::kCanceled)) metrics::JobFailed(error.text());
  // The key leaves before the engine hears of the failure: the engine offers the job again
  // as soon as it is failed, and the copy must find it free.
  if (wailList_.Release(job.key)) return;  // handed back already
  if (stopping_) return hand_back_.One(IdsOf(job));
  completion_.Fail(job, error.text());
}

void DelayExec::ended(HeldJob& job, bool completion, Completion::Outcome outcome) {
  switch (outcome) {
    case Completion::Outcome::kDelivered:
      if (!completion) return records_.Failed(job);
      // The key stays held until the tombstone is written (the store reports it): a copy of
      // the job handed out before the completion is dropped as held until then, and finds
      // the tombstone after.
      if (records_.Completed(job)) return;
      break;
    case Completion::Outcome::kElsewhere:
    case Completion::Outcome::kRefused:
      // The record stays: a copy activated now, after its wake-up, completes the job at once.
      break;
    case Completion::Outcome::kHandedBack:
      hand_back_.One(IdsOf(job));
      break;
  }
  if (completion) wailList_.Finish(job.key);
}

void DelayExec::failWaitingJobs() {
  // Completions given up first (their wake-up is past), the waits due soon by wake-up, those
  // still resolving, those that ended after the stop began and those never started, then
  // the waits due later.
  std::vector<JobIds> first = completion_.Stop();
  for (const JobIds& job : first) wailList_.Finish(job.key);
  WaitSet::HandedBack waits = wailList_.HandBack(steady_clock::now() + HandBack::kSoon);
  first.insert(first.end(), std::make_move_iterator(waits.first.begin()),
               std::make_move_iterator(waits.first.end()));
  if (worker_) {
    for (const zeebe::Job& job : worker_->TakeUnstarted()) hand_back_.One(IdsOf(job));
  }
  hand_back_.Batch(std::move(first), std::move(waits.later));
}

bool DelayExec::Stop(SteadyTime until) {
  if (!started_ || stopped_) return true;
  stopped_ = true;
  stopping_ = true;
  records_.Stop();  // a job handed back needs no time-out moved
  hand_back_.Begin(until - std::chrono::milliseconds(1500), std::chrono::milliseconds(0));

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

  // 2. Resolutions in progress are cut short; their jobs come back through the hand-back,
  // or with the batch when they are still in the wait set. A moment for the routines to
  // end, so that the jobs they received but never started are known; a routine stuck beyond
  // it is handed back as resolving.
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
    hand_back_.Begin(until - std::chrono::milliseconds(1500), backoff);
  }

  // 5. One batch hands back every job held; what remains after it keeps little.
  failWaitingJobs();

  // 6. Completions in flight end, or are cancelled and handed back.
  bool clean = completion_.Join(until - std::chrono::milliseconds(1000));
  if (!clean) {
    completion_.Cancel();
    clean = completion_.Join(until - std::chrono::milliseconds(500));
  }
  clean = records_.Join(until - std::chrono::milliseconds(500)) && clean;
  clean = hand_back_.Join(until - std::chrono::milliseconds(200)) && clean;

  // 7. The waits are dropped, the routines and the writer get what remains.
  wailList_.Stop();
  clean = awaitClosed(until) && clean;
  if (store_) clean = store_->StopWriter(until) && clean;
  hand_back_.Summarize();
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
