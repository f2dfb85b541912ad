/*
 * Moves each command between three holders guarded by one mutex: submit puts it in queued_, pump
 * moves it to flying_ and sends it, and decide either ends it or parks it in retrying_, from where
 * due queues it again. Calls to the client, the timers and on_end_ are made with the mutex
 * released, since answers and timer callbacks take it themselves. A shutdown goes Stop, Cancel,
 * Join.
 */
#include "delay/completion.h"

#include <fmt/format.h>

#include "delay/pump_guard.h"
#include "logging/job_entry.h"
#include "metrics/metrics.h"
#include "zeebe/rpc_error.h"

namespace marrick::delay {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

Error StoppingError() {
  return Error("rpc error: code = Canceled desc = the worker is stopping", ErrorKind::kCanceled);
}

}  // namespace

Completion::Completion(zeebe::JobClient& client, CompletionPolicy policy, OnEnd on_end)
    : client_(client),
      policy_(policy),
      on_end_(std::move(on_end)),
      random_(std::random_device{}()),
      timers_([this](int64_t id) { due(id); }) {}

// Stop comes before Cancel so that a canceled answer finds stopping_ set and ends as handed back;
// the other way round, decide could take it for a refusal.
Completion::~Completion() {
  Stop();
  Cancel();
  Join(std::chrono::steady_clock::now() + policy_.attempt_timeout);
}

void Completion::Start() {
  timers_.Start();
}

void Completion::Complete(HeldJob job) {
  submit(Command{.complete = true, .job = std::move(job)});
}

void Completion::Fail(HeldJob job, std::string message) {
  submit(Command{.complete = false, .job = std::move(job), .message = std::move(message)});
}

void Completion::submit(Command command) {
  const auto now = std::chrono::system_clock::now();
  // Counted from the later of the activation deadline and now. With past_deadline at 60 s, a
  // deadline 30 s ahead gives a window of 90 s, and one already 5 s past still gives the full 60
  // s.
  command.window_end =
      std::max(SystemTime(std::chrono::milliseconds(command.job.activation_deadline_ms)), now) +
      policy_.past_deadline;
  command.backoff = policy_.first_backoff;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      command.id = next_id_++;
      queued_.push_back(std::move(command));
      queued = true;
    }
  }
  // After the stop began, the job goes back like the waiting ones.
  if (!queued) return end(command, Outcome::kHandedBack, Status(marrick::Fail(StoppingError())));
  pump();
}

void Completion::pump() {
  const PumpGuard<Completion> guard;
  // A nested call may return at once because the outer loop looks at queued_ again after each send
  // and so picks up what was queued meanwhile.
  if (guard.nested()) return;
  for (;;) {
    uint64_t id;
    const Command* flying;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty() || flying_.size() >= policy_.max_in_flight) break;
      id = queued_.front().id;
      flying =
          &flying_.emplace(id, Flying{.command = std::move(queued_.front())}).first->second.command;
      queued_.pop_front();
    }
    // Built outside the lock: until its answer, which comes after the send, nothing but
    // this pump reads a command in flight (Cancel reads only its call), and the node that
    // holds it does not move.
    const Command& command = *flying;
    const zeebe::Deadline deadline =
        std::min(std::chrono::system_clock::now() + policy_.attempt_timeout, command.window_end);
    zeebe::JobCommand request;
    if (command.complete) {
      request = zeebe::CompleteCommand{.key = command.job.key, .variables = command.job.variables};
    } else {
      request = zeebe::FailCommand{.key = command.job.key,
                                   .retries = zeebe::OneRetryFewer(command.job.retries),
                                   .message = command.message};
    }
    auto call = client_.SendAsync(std::move(request), deadline,
                                  [this, id](Status status) { answered(id, std::move(status)); });
    if (!call) continue;
    std::lock_guard lock(mutex_);
    // The answer may have come before SendAsync returned and the entry be erased, so it is looked
    // up by id; the pointer taken above could dangle by now.
    if (auto it = flying_.find(id); it != flying_.end()) it->second.call = std::move(call);
  }
}

void Completion::answered(uint64_t id, Status status) {
  // On a thread of the gateway client: nothing here blocks, and nothing is thrown out. The
  // command counts as in flight until its answer is dealt with, whichever way that ends, so
  // that Join means its end has run too.
  struct Landed {
    Completion& c;
    uint64_t id;
    ~Landed() {
      // Notified with the mutex held: a waiting Join cannot return, and its caller destroy idle_,
      // until the notification is done.
      std::lock_guard lock(c.mutex_);
      c.flying_.erase(id);
      if (c.flying_.empty()) c.idle_.notify_all();
    }
  };
  try {
    Command command;
    {
      std::lock_guard lock(mutex_);
      auto it = flying_.find(id);
      if (it == flying_.end()) return;
      // Only the command is taken out; the emptied entry stays in flying_, which keeps Join
      // waiting until Landed erases it, also when decide or pump throws.
      command = std::move(it->second.command);
    }
    // The next commands go out while this one still counts as in flight: once it has
    // landed, Join may return and this object be gone.
    Landed landed{*this, id};
    decide(std::move(command), std::move(status));
    pump();
  } catch (const std::exception& e) {
    logging::Errorf("任务命令处理出错: err={}", e.what());
  } catch (...) {
    logging::Errorf("任务命令处理出错");
  }
}

void Completion::decide(Command command, Status status) {
  if (status) return end(command, Outcome::kDelivered, status);
  const Error& error = status.error();
  if (error.Is(ErrorKind::kNotFound)) {
    // After a transient failure an earlier attempt may have been carried out.
    return end(command, command.had_transient ? Outcome::kDelivered : Outcome::kElsewhere, status);
  }
  const bool transient = zeebe::IsTransient(error);
  {
    std::unique_lock lock(mutex_);
    // Once stopping, no retry will be made, so a transient failure or a canceled call hands the
    // job back instead of ending as refused. The lock is released before end, whose callback may
    // call Pending, which takes mutex_.
    if (stopping_ && (transient || error.Is(ErrorKind::kCanceled))) {
      lock.unlock();
      return end(command, Outcome::kHandedBack, status);
    }
  }
  if (!transient) return end(command, Outcome::kRefused, status);
  const auto pause = jittered(command.backoff);
  if (std::chrono::system_clock::now() + pause >= command.window_end) {
    return end(command, Outcome::kRefused, status);
  }
  command.had_transient = true;
  // With the default policy the unscaled pauses run 100, 200, 400, 800, 1600, 3200 and then 5000
  // ms; jitter scales each pause but is not fed back into backoff.
  command.backoff = std::min(
      std::chrono::duration_cast<std::chrono::milliseconds>(command.backoff * policy_.factor),
      policy_.max_backoff);
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Ids start at 1, so 0 can mark the stop. The command has not been moved on this branch and
      // can still be ended below.
      id = 0;
    } else {
      id = static_cast<int64_t>(command.id);
      retrying_.emplace(command.id, std::move(command));
    }
  }
  if (id == 0) return end(command, Outcome::kHandedBack, status);
  // Added after the command is in retrying_, so due finds it however short the pause. If Stop
  // empties the map in between, due finds no entry and returns.
  timers_.Add(id, std::chrono::steady_clock::now() + pause);
}

void Completion::due(int64_t id) {
  // On the timer thread: the attempt is queued like a new command and goes out when there
  // is room in flight.
  {
    std::lock_guard lock(mutex_);
    auto it = retrying_.find(static_cast<uint64_t>(id));
    if (it == retrying_.end() || stopping_) return;
    queued_.push_back(std::move(it->second));
    retrying_.erase(it);
  }
  pump();
}

// Logs and counts first and calls on_end_ last, since the receiver gets the job by mutable
// reference and may move from it. Must be called without mutex_ held.
void Completion::end(Command& c, Outcome outcome, const Status& status) {
  const HeldJob& job = c.job;
  const logging::AboutJob about(LogRef(job));
  const std::string error = status ? std::string() : status.error().text();
  switch (outcome) {
    case Outcome::kDelivered:
      if (c.complete) {
        metrics::JobCompleted(job.wake_ms);
        about.Debugf("执行任务 [{}] 成功", job.process_id);
      }
      break;
    case Outcome::kElsewhere:
      if (c.complete) metrics::JobCompletedElsewhere();
      about.Debugf("key={}, 任务已不在引擎中, 可能已由其他实例完成: err={}", job.key, error);
      break;
    case Outcome::kRefused:
      if (c.complete) {
        metrics::JobFailed("发请求错误," + error);
        about.Errorf("流程 [{}] 发请求错误,{}", job.process_id, error);
      } else {
        about.Errorf("流程 [{}] 失败请求错误,fail job {}: {}", job.process_id, job.key, error);
      }
      break;
    case Outcome::kHandedBack:
      break;
  }
  on_end_(c.job, c.complete, outcome);
}

std::vector<JobIds> Completion::Stop() {
  std::vector<Command> given_up;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    stopping_ = true;
    for (auto& command : queued_) given_up.push_back(std::move(command));
    queued_.clear();
    for (auto& [id, command] : retrying_) given_up.push_back(std::move(command));
    retrying_.clear();
  }
  timers_.Stop();
  std::vector<JobIds> jobs;
  jobs.reserve(given_up.size());
  for (Command& command : given_up) jobs.push_back(TakeIds(command.job));
  return jobs;
}

void Completion::Cancel() {
  std::vector<std::shared_ptr<zeebe::AsyncCall>> calls;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, flying] : flying_) {
      // Sharing ownership keeps the call alive for the loop below even if its answer erases the
      // entry meanwhile.
      if (flying.call) calls.push_back(flying.call);
    }
  }
  for (auto& call : calls) call->Cancel();
}

bool Completion::Join(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [&] { return flying_.empty(); });
}

size_t Completion::Pending() const {
  std::lock_guard lock(mutex_);
  return queued_.size() + retrying_.size();
}

// With jitter 0.2 a backoff of 100 ms becomes 80 to 120 ms, fractions cut off. Takes mutex_ for
// random_, so callers must not hold it.
std::chrono::milliseconds Completion::jittered(std::chrono::milliseconds backoff) {
  std::uniform_real_distribution<double> scale(1 - policy_.jitter, 1 + policy_.jitter);
  double factor;
  {
    std::lock_guard lock(mutex_);
    factor = scale(random_);
  }
  return std::chrono::milliseconds(int64_t(double(backoff.count()) * factor));
}

}  // namespace marrick::delay
