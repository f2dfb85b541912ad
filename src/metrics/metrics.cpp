/*
 * Keeps the service's counters, gauges and histograms in one heap-allocated State, and turns
 * recorded events, progress stamps and on-demand readings into Prometheus text. Enable builds the
 * State once and publishes its pointer before raising the flag; until then the recording functions
 * return without effect and the readers give empty results. Recording calls go through On() and
 * update metric children or atomics directly, while values owned by other components are pulled
 * through registered functions under a mutex when Scrape runs. Loop and gateway stamps bypass the
 * registry: they are plain atomics in steady-clock nanoseconds, written by Progress and
 * GatewayCallCode and read back by ReadLoop and ReadGateway.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "metrics/process_collector.h"

namespace marrick::metrics {

namespace detail {
// Raised by Enable after the state pointer is stored. Enabled() reads it relaxed, so a thread that
// sees true is not thereby promised to see the pointer; On() returns whatever it loads and its
// callers test for null.
std::atomic<bool> enabled{false};
}  // namespace detail

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;
using SteadyClock = std::chrono::steady_clock;

// Steady-clock time, so stamps never jump with the wall clock. They cannot be compared with the
// unix milliseconds that JobCompleted takes.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Converts to the fractional seconds the histograms' bounds are written in: 2,500,000 ns gives
// 0.0025.
double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// Indexed by the numeric value of FailureKind, so the order must match that enum: kDelayRule is 3
// and reads "delay_rule".
constexpr std::array<std::string_view, 5> kFailureKinds = {
    "configuration", "template_script", "platform_lookup", "delay_rule", "gateway"};
// Follows ScriptError without kNone, so each entry sits one below its enum value: kTimeLimit is 1
// and its label is at 0.
constexpr std::array<std::string_view, 3> kScriptErrors = {"time_limit", "memory_limit", "other"};
// The platform services, as the API client names them; anything else counts as "other".
constexpr std::array<std::string_view, 10> kServices = {
    "core", "data-source", "driver", "event", "ext", "flow", "gateway", "spm", "warning", "other"};
// ApiRequest computes the index from the status, so the four classes must stay in ascending order
// with "error" at 4.
constexpr std::array<std::string_view, 5> kStatusClasses = {"2xx", "3xx", "4xx", "5xx", "error"};
// "other" must stay last, because IndexOf returns the last index for a name it does not find.
constexpr std::array<std::string_view, 6> kGatewayMethods = {
    "ActivateJobs", "CompleteJob", "FailJob", "UpdateJobTimeout", "Topology", "other"};
// The position is the numeric gRPC status code, 0 to 16, so entries can be neither reordered nor
// left out.
constexpr std::array<std::string_view, 17> kGrpcCodes = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
constexpr int kCodeCancelled = 1;
constexpr int kCodeDeadlineExceeded = 4;
constexpr int kCodeUnavailable = 14;

// From 1 ms to 1 min: a delay that ends within a millisecond of its time is on time; one a
// minute late points at an overloaded process or gateway.
const Histogram::BucketBoundaries kLatenessBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Scripts stop at their time limit, 5 s by default.
const Histogram::BucketBoundaries kScriptBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
// Requests stop at API.Timeout, 60 s by default.
const Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60};

// The last entry is never compared: it is the fallback, and a name equal to it ends there anyway.
// "driver" in kServices gives 2, an unlisted name gives 9. A fixed result range keeps array
// indexes valid and stops unexpected names from creating new label values.
template <size_t N>
size_t IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == name) return i;
  }
  return N - 1;
}

// Every metric, created once by Enable and never destroyed (it is read by threads that may
// outlive any owner). The label children of fixed label sets are created up front, so a
// count is one atomic add with no look-up.
struct State {
  // Owns the families and their children; the raw pointers below point into it and stay valid as
  // long as it lives. It is declared first, so it exists before the constructor body registers
  // anything.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  ProcessCollector process;

  // These pointers have no initializers: the constructor must assign each of them before Enable
  // publishes the State, since the recording functions dereference them without a check.
  Counter* activated;
  Counter* batches;
  Counter* completed;
  Counter* completed_elsewhere;
  std::array<Counter*, kFailureKinds.size()> failed;
  Counter* handed_back;
  Counter* dropped;
  Gauge* waiting;
  Gauge* resolving_gauge;
  Gauge* max_waiting;
  Histogram* lateness;
  Histogram* script_duration;
  std::array<Counter*, kScriptErrors.size()> script_errors;
  // Service first, then status class: 10 by 5, so 50 series exist at zero from the start.
  std::array<std::array<Counter*, kStatusClasses.size()>, kServices.size()> api_requests;
  std::array<Histogram*, kServices.size()> api_duration;
  // Method first, then gRPC code: 6 by 17, so 102 series.
  std::array<std::array<Counter*, kGrpcCodes.size()>, kGatewayMethods.size()> gateway_calls;
  Counter* redis_errors;
  std::array<Counter*, 3> deadline_round_trips;  // by DeadlineRedisOp
  Gauge* deadline_redis_up;
  Gauge* clock_offset;

  // The live count that ResolvingScope raises and lowers. Scrape copies it into resolving_gauge,
  // so the gauge itself is only as fresh as the last scrape.
  std::atomic<int64_t> resolving{0};

  std::array<Gauge*, WaitsDue::kBuckets> waits_due;

  // Held while a scrape calls the functions, so that clearing one waits for the call.
  std::mutex watch_mutex;
  std::function<size_t()> held;           // guarded by watch_mutex
  std::function<WaitsDue()> count_waits;  // guarded by watch_mutex

  // Indexed by Loop. Both arrays start at zero, which readers take as a loop that has not yet
  // reported a round.
  std::array<std::atomic<int64_t>, kLoopCount> loop_at{};
  std::array<std::atomic<int64_t>, kLoopCount> loop_due{};
  std::atomic<int64_t> gateway_answer{0};
  // Time of the first failure in the current run of failures, not of the latest one; zero while
  // there is none.
  std::atomic<int64_t> gateway_unreachable{0};

  State() {
    using namespace prometheus;
    auto& reg = *registry;
    batches = &BuildCounter()
                   .Name("marrick_job_batches_total")
                   .Help("Activation responses that brought jobs.")
                   .Register(reg)
                   .Add({});
    activated = &BuildCounter()
                     .Name("marrick_jobs_activated_total")
                     .Help("Jobs received from activation requests.")
                     .Register(reg)
                     .Add({});
    completed = &BuildCounter()
                     .Name("marrick_jobs_completed_total")
                     .Help("Jobs whose completion the gateway accepted.")
                     .Register(reg)
                     .Add({});
    completed_elsewhere =
        &BuildCounter()
             .Name("marrick_jobs_completed_elsewhere_total")
             .Help(
                 "Completions the engine answered NOT_FOUND: the job was completed by another "
                 "instance (a copy), or is gone with its process instance.")
             .Register(reg)
             .Add({});
    auto& failed_family = BuildCounter()
                              .Name("marrick_jobs_failed_total")
                              .Help("Jobs failed back to the engine, by the kind of error.")
                              .Register(reg);
    // Registers a child for each kind now, so a kind that has not occurred is exported as 0 and
    // JobFailed needs no label look-up.
    for (size_t i = 0; i < kFailureKinds.size(); ++i) {
      failed[i] = &failed_family.Add({{"kind", std::string(kFailureKinds[i])}});
    }
    handed_back = &BuildCounter()
                       .Name("marrick_jobs_handed_back_total")
                       .Help("Jobs handed back to the engine at shutdown.")
                       .Register(reg)
                       .Add({});
    dropped = &BuildCounter()
                   .Name("marrick_jobs_dropped_total")
                   .Help("Re-activations of jobs already held, dropped.")
                   .Register(reg)
                   .Add({});
    waiting = &BuildGauge()
                   .Name("marrick_jobs_waiting")
                   .Help(
                       "Jobs held that are not resolving: waiting for their wake-up time or "
                       "being completed.")
                   .Register(reg)
                   .Add({});
    resolving_gauge = &BuildGauge()
                           .Name("marrick_jobs_resolving")
                           .Help("Jobs whose configuration is being resolved.")
                           .Register(reg)
                           .Add({});
    max_waiting = &BuildGauge()
                       .Name("marrick_max_waiting_jobs")
                       .Help("Jobs held at most; activation pauses at this many.")
                       .Register(reg)
                       .Add({});
    lateness = &BuildHistogram()
                    .Name("marrick_wakeup_lateness_seconds")
                    .Help("From a job's wake-up time to the gateway's answer to its completion.")
                    .Register(reg)
                    .Add({}, kLatenessBuckets);
    script_duration = &BuildHistogram()
                           .Name("marrick_script_duration_seconds")
                           .Help("Time of one script run.")
                           .Register(reg)
                           .Add({}, kScriptBuckets);
    auto& script_family = BuildCounter()
                              .Name("marrick_script_errors_total")
                              .Help("Script runs that failed, by kind.")
                              .Register(reg);
    for (size_t i = 0; i < kScriptErrors.size(); ++i) {
      script_errors[i] = &script_family.Add({{"kind", std::string(kScriptErrors[i])}});
    }
    auto& api_family = BuildCounter()
                           .Name("marrick_platform_requests_total")
                           .Help("Platform API requests, by service and status class.")
                           .Register(reg);
    auto& api_duration_family = BuildHistogram()
                                    .Name("marrick_platform_request_duration_seconds")
                                    .Help("Time of one platform API request, by service.")
                                    .Register(reg);
    for (size_t s = 0; s < kServices.size(); ++s) {
      for (size_t c = 0; c < kStatusClasses.size(); ++c) {
        api_requests[s][c] = &api_family.Add(
            {{"service", std::string(kServices[s])}, {"status", std::string(kStatusClasses[c])}});
      }
      api_duration[s] =
          &api_duration_family.Add({{"service", std::string(kServices[s])}}, kRequestBuckets);
    }
    auto& gateway_family = BuildCounter()
                               .Name("marrick_gateway_calls_total")
                               .Help("Gateway calls, by method and gRPC status code.")
                               .Register(reg);
    for (size_t m = 0; m < kGatewayMethods.size(); ++m) {
      for (size_t c = 0; c < kGrpcCodes.size(); ++c) {
        gateway_calls[m][c] = &gateway_family.Add(
            {{"method", std::string(kGatewayMethods[m])}, {"code", std::string(kGrpcCodes[c])}});
      }
    }
    redis_errors = &BuildCounter()
                        .Name("marrick_redis_errors_total")
                        .Help("Redis commands that could not be sent or read back.")
                        .Register(reg)
                        .Add({});
    auto& round_trips = BuildCounter()
                            .Name("marrick_deadline_redis_round_trips_total")
                            .Help(
                                "Round trips of the deadline records to Redis, by what they "
                                "carried: the records and heartbeats of a batch (read), the "
                                "writer's pipelines (write), heartbeat renewals (heartbeat).")
                            .Register(reg);
    // In the order of DeadlineRedisOp (read 0, write 1, heartbeat 2), because
    // DeadlineRedisRoundTrip uses the enum value as the index.
    deadline_round_trips = {&round_trips.Add({{"op", "read"}}), &round_trips.Add({{"op", "write"}}),
                            &round_trips.Add({{"op", "heartbeat"}})};
    deadline_redis_up = &BuildGauge()
                             .Name("marrick_deadline_redis_up")
                             .Help(
                                 "1 while the deadline records may ask Redis, 0 while their "
                                 "breaker is open and waits live in memory only.")
                             .Register(reg)
                             .Add({});
    // A gauge starts at 0, which here would mean an open breaker. Starting at 1 reports Redis as
    // usable until DeadlineRedisAvailable says otherwise.
    deadline_redis_up->Set(1);
    auto& due_family = BuildGauge()
                           .Name("marrick_waits_due")
                           .Help(
                               "Waits held by how soon they end: each counts once, in the "
                               "first bucket it fits (due or completing: 1m); not cumulative.")
                           .Register(reg);
    // Label i comes from WaitsDue::kWithin[i] and its value from counts[i], so both must keep the
    // same bucket order.
    for (size_t i = 0; i < WaitsDue::kBuckets; ++i) {
      waits_due[i] = &due_family.Add({{"within", std::string(WaitsDue::kWithin[i])}});
    }
    clock_offset = &BuildGauge()
                        .Name("marrick_clock_offset_seconds")
                        .Help(
                            "Redis's clock minus this instance's, measured at each heartbeat: "
                            "wake-ups are wall-clock times shared between instances.")
                        .Register(reg)
                        .Add({});
  }
};

// Null until Enable stores the State, then never changed again, so a pointer once read stays
// usable for the rest of the process.
std::atomic<State*> state{nullptr};

// The state while collection is on, else null.
State* On() {
  // Tests the cheap relaxed flag first, so calls made while collection is off stop before the
  // acquire load.
  if (!Enabled()) return nullptr;
  return state.load(std::memory_order_acquire);
}

// The platform service noted for this thread's next exchange; the last entry is "other".
thread_local size_t api_service = kServices.size() - 1;

}  // namespace

void Enable() {
  static std::once_flag once;
  // Repeated or concurrent calls build one State. Later callers wait for a running first call, so
  // on return from any of them the metrics exist.
  std::call_once(once, [] {
    // The release store pairs with the acquire load in On(): a thread that gets the pointer also
    // sees the finished constructor's writes. It comes before the flag so that collection is not
    // announced ahead of its state.
    state.store(new State(), std::memory_order_release);
    detail::enabled.store(true, std::memory_order_release);
  });
}

// Refreshes the pulled gauges first and collects the registry afterwards, so the text carries
// values read during this scrape rather than the previous one.
std::string Scrape() {
  State* s = On();
  if (s == nullptr) return {};
  const auto resolving = std::max<int64_t>(s->resolving.load(), 0);
  s->resolving_gauge->Set(static_cast<double>(resolving));
  {
    // The functions run with this mutex held, so neither may call WatchHeldJobs or WatchWaitsDue:
    // the mutex is not recursive. A slow function also delays whoever is trying to clear it.
    std::lock_guard lock(s->watch_mutex);
    if (s->held) {
      // Read at another moment than `resolving`: clamp the difference at zero.
      const auto held = static_cast<int64_t>(s->held());
      // With 10 held and 3 resolving this reports 7. If jobs finished between the two reads and
      // only 2 are held, -1 becomes 0. Without a function the gauge keeps its last value.
      s->waiting->Set(static_cast<double>(std::max<int64_t>(held - resolving, 0)));
    }
    if (s->count_waits) {
      // One call yields all four counts, so the buckets come from the same reading.
      const WaitsDue due = s->count_waits();
      for (size_t i = 0; i < WaitsDue::kBuckets; ++i) {
        s->waits_due[i]->Set(static_cast<double>(due.counts[i]));
      }
    }
  }
  auto families = s->registry->Collect();
  auto process = s->process.Collect();
  // Process metrics are built afresh at each scrape and are not in the registry, so they are
  // appended here; both lists are then serialized as one exposition.
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

void JobsActivated(size_t count) {
  State* s = On();
  // A response without jobs moves neither counter, so activated divided by batches is the mean
  // size of a non-empty batch.
  if (s == nullptr || count == 0) return;
  s->activated->Increment(static_cast<double>(count));
  s->batches->Increment();
}

void JobCompleted(int64_t wake_ms) {
  State* s = On();
  if (s == nullptr) return;
  s->completed->Increment();
  // The completion is already counted; zero, the default argument, means there is no wake-up to
  // measure, so the histogram leaves that job out.
  if (wake_ms <= 0) return;
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Works in microseconds to keep sub-millisecond lateness: a wake-up at 1,000 ms answered at
  // 1,250,000 us gives 0.25 s. An answer before the wake-up time, possible when the wall clock is
  // set back, counts as 0.
  s->lateness->Observe(std::max(0.0, static_cast<double>(now_us - wake_ms * 1000) / 1e6));
}

void JobCompletedElsewhere() {
  if (State* s = On()) s->completed_elsewhere->Increment();
}

void JobFailed(std::string_view error_text) {
  State* s = On();
  if (s == nullptr) return;
  // ClassifyFailure returns one of the enum's values, each of which has a slot in failed, so the
  // index needs no range check.
  s->failed[static_cast<size_t>(ClassifyFailure(error_text))]->Increment();
}

void JobHandedBack() {
  if (State* s = On()) s->handed_back->Increment();
}

void JobDropped() {
  if (State* s = On()) s->dropped->Increment();
}

ResolvingScope::ResolvingScope() : counted_(false) {
  if (State* s = On()) {
    s->resolving.fetch_add(1, std::memory_order_relaxed);
    // Remembers that this scope added one. If collection starts while a scope is alive, its
    // destructor must not subtract a count that was never added.
    counted_ = true;
  }
}

ResolvingScope::~ResolvingScope() {
  // Needs no null check: counted_ is set only after the constructor found the state, and that
  // pointer is never reset.
  if (counted_) state.load(std::memory_order_acquire)->resolving.fetch_sub(1);
}

void SetMaxWaitingJobs(size_t max) {
  if (State* s = On()) s->max_waiting->Set(static_cast<double>(max));
}

// Has no effect while collection is off: the function is discarded, not kept for later, so Enable
// must come first. Passing null blocks until a scrape that is using the old function has finished
// with it; after the return the owner may destroy what it reads.
void WatchHeldJobs(std::function<size_t()> held) {
  State* s = On();
  if (s == nullptr) return;
  std::lock_guard lock(s->watch_mutex);
  s->held = std::move(held);
}

void WatchWaitsDue(std::function<WaitsDue()> count) {
  State* s = On();
  if (s == nullptr) return;
  // The same mutex as for held, so clearing this function also waits for a running scrape to leave
  // it.
  std::lock_guard lock(s->watch_mutex);
  s->count_waits = std::move(count);
}

std::string_view FailureKindName(FailureKind kind) {
  return kFailureKinds[static_cast<size_t>(kind)];
}

// Reads the stage from the prefix, then looks one level deeper for two of the stages. For example
// "变量替换错误,替换模版[a]数据错误,项目[7]" is a platform look-up, while the same text with another cause after
// the marker is a template script failure. Text without a known prefix falls to kConfiguration.
FailureKind ClassifyFailure(std::string_view text) {
  constexpr std::string_view kSend = "发请求错误,";
  constexpr std::string_view kResolve = "变量替换错误,";
  constexpr std::string_view kHandler = "处理结果错误,";
  constexpr std::string_view kHandlerFormat = "格式转换错误";
  constexpr std::string_view kTemplateCause = "]数据错误,";
  constexpr std::string_view kLookup = "项目[";
  if (text.starts_with(kSend)) return FailureKind::kGateway;
  if (text.starts_with(kHandler)) {
    // The delay handler's own failures; a configuration that does not fit the delay
    // record is the configuration's fault, the rest break a delay rule.
    return text.substr(kHandler.size()).starts_with(kHandlerFormat) ? FailureKind::kConfiguration
                                                                    : FailureKind::kDelayRule;
  }
  if (text.starts_with(kResolve)) {
    // "替换模版[<string>]数据错误,<cause>": the first "]数据错误," ends the template text.
    auto at = text.find(kTemplateCause);
    // The npos test must come first: adding the marker's length to npos would wrap round to a
    // small offset. Once the marker is found, the sum is at most the text's length, which substr
    // accepts.
    if (at != std::string_view::npos &&
        text.substr(at + kTemplateCause.size()).starts_with(kLookup)) {
      return FailureKind::kPlatformLookup;
    }
    // Also reached when the marker is absent, so a failed walk that names no template cause counts
    // as a template script failure.
    return FailureKind::kTemplateScript;
  }
  return FailureKind::kConfiguration;
}

void ScriptRun(std::chrono::nanoseconds took, ScriptError error) {
  State* s = On();
  if (s == nullptr) return;
  // Failed runs are timed too, so scripts stopped at their limit show up in the upper buckets.
  s->script_duration->Observe(Seconds(took));
  // kNone has no counter; the subtraction maps kTimeLimit, 1, to slot 0, and is valid only behind
  // this test.
  if (error != ScriptError::kNone) s->script_errors[static_cast<size_t>(error) - 1]->Increment();
}

ScriptError ClassifyScriptError(std::string_view text, bool deadline_kind) {
  // The error kind or the wording is enough. The time limit is tested first, so a text that
  // mentions both limits counts as time_limit.
  if (deadline_kind || text.find("time limit") != std::string_view::npos) {
    return ScriptError::kTimeLimit;
  }
  if (text.find("memory limit") != std::string_view::npos) return ScriptError::kMemoryLimit;
  return ScriptError::kOther;
}

void ApiService(std::string_view service) {
  // Stores an index rather than the view, so the caller's string need not outlive this call.
  if (Enabled()) api_service = IndexOf(kServices, service);
}

void ApiRequest(int status, std::chrono::nanoseconds took) {
  State* s = On();
  if (s == nullptr) return;
  // Takes the note and resets it to "other" in one step, so a later request on this thread that
  // noted no service is not counted under this one.
  const size_t service = std::exchange(api_service, kServices.size() - 1);
  // Integer division picks the class: 404 / 100 - 2 is 2, "4xx". Anything outside 200 to 599,
  // including 0 for no response, goes to 4, "error".
  const size_t status_class =
      status >= 200 && status < 600 ? static_cast<size_t>(status / 100 - 2) : 4;
  s->api_requests[service][status_class]->Increment();
  s->api_duration[service]->Observe(Seconds(took));
}

void GatewayCallCode(std::string_view method, int code) {
  State* s = On();
  if (s == nullptr) return;
  // A code outside the table is counted as UNKNOWN, index 2, which keeps the array access in
  // range.
  const size_t code_index =
      code >= 0 && code < static_cast<int>(kGrpcCodes.size()) ? static_cast<size_t>(code) : 2;
  s->gateway_calls[IndexOf(kGatewayMethods, method)][code_index]->Increment();
  if (code == kCodeCancelled) return;  // our own cancellation says nothing about the gateway
  const int64_t now = NowNs();
  if (code == kCodeUnavailable || code == kCodeDeadlineExceeded) {
    int64_t none = 0;
    // Stores only if the stamp is still zero, so failures at times 100 and 200 leave 100: the
    // stamp tells how long the gateway has been out of reach. When another failure got there
    // first, the exchange fails and nothing more is needed.
    s->gateway_unreachable.compare_exchange_strong(none, now);
  } else {
    // Error codes such as NOT_FOUND land here too, since the gateway had to answer to send them.
    // Clearing the other stamp lets the next failure start a new run.
    s->gateway_answer.store(now);
    s->gateway_unreachable.store(0);
  }
}

void RedisError() {
  if (State* s = On()) s->redis_errors->Increment();
}

void DeadlineRedisRoundTrip(DeadlineRedisOp op) {
  // The enum value is the index, in the order the State constructor fills the array.
  if (State* s = On()) s->deadline_round_trips[static_cast<size_t>(op)]->Increment();
}

void DeadlineRedisAvailable(bool available) {
  if (State* s = On()) s->deadline_redis_up->Set(available ? 1 : 0);
}

void ClockOffset(double seconds) {
  if (State* s = On()) s->clock_offset->Set(seconds);
}

std::string_view LoopName(Loop loop) {
  // Everything but kWakeUp is named "job poller", so a new Loop value needs a case here as well as
  // a larger kLoopCount.
  return loop == Loop::kWakeUp ? "wake-up thread" : "job poller";
}

void Progress(Loop loop, std::chrono::steady_clock::time_point due) {
  State* s = On();
  if (s == nullptr) return;
  const int64_t now = NowNs();
  // time_point::max() becomes INT64_MAX, a due time that does not pass. A due time already behind
  // is raised to now, so a round starting at 500 with due 300 is stored as due 500, not before its
  // own start.
  const int64_t due_ns =
      due == std::chrono::steady_clock::time_point::max()
          ? INT64_MAX
          : std::max(now, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   due.time_since_epoch())
                                                   .count()));
  const auto i = static_cast<size_t>(loop);
  s->loop_due[i].store(due_ns, std::memory_order_relaxed);
  s->loop_at[i].store(now, std::memory_order_relaxed);
}

void Progress(Loop loop, std::chrono::steady_clock::duration round) {
  // Checked here as well as in the other overload, to spare the clock read while collection is
  // off.
  if (!Enabled()) return;
  // The round must be a real span: adding duration::max() to the current time would overflow. A
  // loop that sleeps without limit uses the time_point overload.
  Progress(loop, std::chrono::steady_clock::now() + round);
}

LoopStamp ReadLoop(Loop loop) {
  State* s = On();
  // Zeros while collection is off, the same as for a loop that has not reported, so a reader
  // cannot tell the two apart from the stamp alone.
  if (s == nullptr) return {};
  const auto i = static_cast<size_t>(loop);
  return {.at = s->loop_at[i].load(), .due = s->loop_due[i].load()};
}

GatewayStamp ReadGateway() {
  State* s = On();
  if (s == nullptr) return {};
  // An unreachable of zero means no failure since the last answer, or no calls yet; last_answer
  // tells these apart once the gateway has answered.
  return {.last_answer = s->gateway_answer.load(), .unreachable = s->gateway_unreachable.load()};
}

}  // namespace marrick::metrics
