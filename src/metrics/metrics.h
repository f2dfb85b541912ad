#pragma once

// The service's metrics and the progress stamps behind its probes. Every function here is
// one call placed at the point where the thing happens (a job completed, a gateway call
// answered), safe from any thread, and costs one relaxed atomic load while collection is
// off: nothing is collected until Enable runs, which the admin listener does at start-up.
// Collection stays on for the rest of the process.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace marrick::metrics {

namespace detail {
extern std::atomic<bool> enabled;
}  // namespace detail

// Whether metrics are being collected.
inline bool Enabled() {
  return detail::enabled.load(std::memory_order_relaxed);
}

// Creates the registry and every metric, then turns collection on. Idempotent. Call before
// the components start, so that nothing they do goes uncounted.
void Enable();

// The whole exposition in the Prometheus text format (version 0.0.4): the service's metrics
// and the process metrics read from /proc/self. Empty while collection is off.
std::string Scrape();

// ---- Jobs -------------------------------------------------------------------------------

// Jobs that arrived with one response to an activation request (one batch).
void JobsActivated(size_t count);
// The gateway accepted the completion of a job. A job that waited passes its wake-up (unix
// ms; for one due when it was resolved, the moment its delay was worked out; for one taken
// over after its recorded wake-up, that wake-up): the time from then to now goes into the
// lateness histogram.
void JobCompleted(int64_t wake_ms = 0);
// The gateway answered a completion with NOT_FOUND: the job was completed elsewhere (a copy
// in another instance), or is gone with its process instance. Not an error.
void JobCompletedElsewhere();
// The job was failed back with this error text (the envelope's report). The text's stage
// prefix decides the `kind` label; see ClassifyFailure.
void JobFailed(std::string_view error_text);
// The job was handed back at shutdown.
void JobHandedBack();
// A re-activation of a job that is already held was dropped.
void JobDropped();

// Counts a job as resolving while the returned scope lives (the job's configuration is
// being worked out on a handler routine).
class ResolvingScope {
 public:
  ResolvingScope();
  ~ResolvingScope();
  ResolvingScope(const ResolvingScope&) = delete;
  ResolvingScope& operator=(const ResolvingScope&) = delete;

 private:
  bool counted_;
};
[[nodiscard]] inline ResolvingScope JobResolving() {
  return {};
}

// The bound on jobs held at once, and how to read the number held (resolving, waiting or
// completing), read at each scrape. A null function stops the reading; the owner of what
// the function reads must clear it before that goes away.
void SetMaxWaitingJobs(size_t max);
void WatchHeldJobs(std::function<size_t()> held);

// How soon the waits held end, for the gauge marrick_waits_due{within=...}: each wait
// counts once, in the first bucket its remaining time fits (at most 1 minute, 1 hour,
// 1 day, or later); the buckets are not cumulative. A wait already due, or whose completion
// is under way, counts in the first.
struct WaitsDue {
  static constexpr size_t kBuckets = 4;
  static constexpr std::string_view kWithin[kBuckets] = {"1m", "1h", "1d", "later"};
  std::array<uint64_t, kBuckets> counts{};

  void Add(std::chrono::nanoseconds remaining) {
    using namespace std::chrono_literals;
    const size_t bucket = remaining <= 1min ? 0 : remaining <= 1h ? 1 : remaining <= 24h ? 2 : 3;
    ++counts[bucket];
  }
};
// How to count the waits held, at each scrape. A null function stops the counting (the
// gauge keeps its last values); the owner of what the function reads must clear it before
// that goes away.
void WatchWaitsDue(std::function<WaitsDue()> count);

// ---- Failure kinds ----------------------------------------------------------------------

// Why a job was failed, for the `kind` label of marrick_jobs_failed_total.
enum class FailureKind { kConfiguration, kTemplateScript, kPlatformLookup, kDelayRule, kGateway };
std::string_view FailureKindName(FailureKind kind);
// Classifies the text the job envelope fails a job with. The envelope's texts begin with
// the fixed text of the stage that failed ("变量替换错误," for the configuration walk,
// "处理结果错误," for the delay handler, "发请求错误," for the completion), and look-ups of
// platform records fail with texts that begin "项目[": the stage is read from there,
// which keeps the envelope's instrumentation one call.
FailureKind ClassifyFailure(std::string_view text);

// ---- Scripts ------------------------------------------------------------------------------

enum class ScriptError { kNone, kTimeLimit, kMemoryLimit, kOther };
void ScriptRun(std::chrono::nanoseconds took, ScriptError error);
ScriptError ClassifyScriptError(std::string_view text, bool deadline_kind);

// Runs `run` (returning a Result) and records its duration and, on failure, its error kind.
template <class Run>
auto TimedScript(Run&& run) {
  if (!Enabled()) return run();
  const auto start = std::chrono::steady_clock::now();
  auto result = run();
  ScriptRun(std::chrono::steady_clock::now() - start,
            result ? ScriptError::kNone
                   : ClassifyScriptError(result.error().text(),
                                         result.error().Is(ErrorKind::kDeadlineExceeded)));
  return result;
}

// ---- Platform API -------------------------------------------------------------------------

// Notes the service of the request about to be made on this thread (the URL is made from
// it); the exchange that follows on the same thread is counted under it.
void ApiService(std::string_view service);
// One exchange: its HTTP status (0 when no response arrived) and its duration.
void ApiRequest(int status, std::chrono::nanoseconds took);

// Runs `send` (returning a Result of a response with an int `status`) and records it.
template <class Send>
auto TimedApiRequest(Send&& send) {
  if (!Enabled()) return send();
  const auto start = std::chrono::steady_clock::now();
  auto response = send();
  ApiRequest(response ? static_cast<int>(response->status) : 0,
             std::chrono::steady_clock::now() - start);
  return response;
}

// ---- Gateway ------------------------------------------------------------------------------

// One gateway call ended with this gRPC status code (0 OK .. 16). Also feeds readiness: an
// answer of any code but UNAVAILABLE, DEADLINE_EXCEEDED and CANCELLED shows the gateway
// reachable, UNAVAILABLE and DEADLINE_EXCEEDED show it unreachable.
void GatewayCallCode(std::string_view method, int code);

// The same, given a grpc::Status (or anything with error_code()), which it returns.
template <class Status>
Status GatewayCall(std::string_view method, Status status) {
  if (Enabled()) GatewayCallCode(method, static_cast<int>(status.error_code()));
  return status;
}

// ---- Redis --------------------------------------------------------------------------------

void RedisError();

// One round trip of the deadline records to Redis.
enum class DeadlineRedisOp { kRead, kWrite, kHeartbeat };
void DeadlineRedisRoundTrip(DeadlineRedisOp op);
// Whether the deadline records may ask Redis (their breaker is closed).
void DeadlineRedisAvailable(bool available);
// Redis's clock minus this instance's, as the last heartbeat measured it.
void ClockOffset(double seconds);

// Counts a failed Result (a command that could not be sent or read back) and returns it.
template <class R>
R RedisResult(R result) {
  if (!result && Enabled()) RedisError();
  return result;
}

// ---- Progress of the service's loops, for the liveness probe ------------------------------

enum class Loop { kWakeUp, kPoller };
inline constexpr size_t kLoopCount = 2;
std::string_view LoopName(Loop loop);

// The loop is at the top of a round now and promises to be back by `due` (never, for
// time_point::max(): it sleeps until someone adds work, which wakes it).
void Progress(Loop loop, std::chrono::steady_clock::time_point due);
// The same with a round that takes at most `round`.
void Progress(Loop loop, std::chrono::steady_clock::duration round);

// What the probes read. Times are steady_clock nanoseconds since its epoch; 0 means never.
struct LoopStamp {
  int64_t at = 0;   // the last round began
  int64_t due = 0;  // the loop promised to be back by then
};
LoopStamp ReadLoop(Loop loop);

struct GatewayStamp {
  int64_t last_answer = 0;  // the last call the gateway answered
  int64_t unreachable = 0;  // first failure to reach it since the last answer; 0: none
};
GatewayStamp ReadGateway();

}  // namespace marrick::metrics
