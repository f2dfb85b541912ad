#include "delay/delay_exec.h"

#include "delay/delay_handler.h"
#include "delay/delay_time.h"
#include "logging/logger.h"

namespace marrick::delay {

namespace {

constexpr int64_t kDefaultMaxDelayHours = 24000;
constexpr int kDefaultMaxWaitingJobs = 100000;
constexpr int32_t kHandBackRetries = 3;
constexpr std::string_view kHandBackMessage = "延时节点停止工作";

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
      wailList_(settings_.CompletionThreads, &DelayHandler::LogWakeUp) {}

DelayExec::~DelayExec() {
  stop();
}

Result<std::function<void()>> DelayExec::Start() {
  zeebe::JobWorkerOptions options;
  options.job_type = settings_.FlowTypeName;
  // Waiting jobs do not count as active in the worker; this bound keeps their memory in
  // check instead. The poller asks again at each poll interval, so no wake-up is needed
  // when waits end.
  options.paused = [this] { return wailList_.Size() >= max_waiting_; };
  wailList_.Start();
  auto worker = ZbcClient->OpenJobWorker(
      std::move(options),
      [this](zeebe::JobClient& client, zeebe::Job job) { handleJobNew(client, std::move(job)); });
  if (!worker) {
    wailList_.Stop();
    return Fail(worker.error());
  }
  worker_ = std::move(*worker);
  return std::function<void()>([this] { stop(); });
}

void DelayExec::stop() {
  if (!worker_) return;
  // The worker is closed before the waiting jobs are handed back, not after: a poller
  // still running would activate the handed-back jobs again at once and then drop them
  // with the queue. Closing returns quickly, since no handler routine waits out a delay;
  // each resolution in progress ends first and its job then waits or is done.
  worker_->Close();
  worker_->AwaitClose();
  failWaitingJobs();
  // The waits end here: handed-back jobs are never completed, and nothing waits for a delay.
  wailList_.Stop();
  worker_.reset();
}

void DelayExec::handleJobNew(zeebe::JobClient& client, zeebe::Job job) {
  const int64_t key = job.Key;
  if (!wailList_.TryAdd(key)) {
    logging::Debugf("key={}, 任务处于延时中", key);
    return;
  }
  DelayHandler handler(*this, key);
  flow::Flow(context_, client, job, handler);
  // An envelope that failed before it called the handler leaves the key to us.
  if (!handler.called()) wailList_.Finish(key, [](Result<flow::HandlerResult>) {}, {});
}

void DelayExec::failWaitingJobs() {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (int64_t key : wailList_.HandBack()) {
    logging::Debugf("key={}, 由于worker停止工作导致延时任务失败", key);
    failBack(key, deadline);
  }
}

void DelayExec::failBack(int64_t key, zeebe::Deadline deadline) {
  if (auto failed = ZbcClient->FailJob(key, kHandBackRetries, kHandBackMessage, deadline);
      !failed) {
    logging::Warnf("结束时发送失败请求出错: key={}, msg={}", key, failed.error().text());
  }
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
