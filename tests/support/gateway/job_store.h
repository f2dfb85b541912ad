#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "zeebe/gateway.pb.h"

namespace marrick::testing {

enum class JobState { kActivatable, kActivated, kCompleted, kFailed };
// "activatable", "activated", "completed", "failed".
std::string_view JobStateName(JobState state);

// The tenant of the jobs of an engine without multi-tenancy, and of every job created
// without one; requests that name no tenant activate only its jobs.
inline constexpr std::string_view kDefaultTenant = "<default>";

// A job to create. Text fields go to the worker as they are, valid JSON or not.
struct NewJob {
  std::string type;
  int64_t key = 0;  // 0: the next free key
  std::string bpmn_process_id = "process";
  std::string element_id = "task";
  std::string custom_headers = "{}";
  std::string variables = "{}";
  int32_t retries = 3;
  int64_t process_instance_key = 0;  // 0: one of the store's own
  int64_t process_definition_key = 0;
  int32_t process_definition_version = 1;
  int64_t element_instance_key = 0;  // 0: one of the store's own
  std::string tenant_id = std::string(kDefaultTenant);
};

// A job as the store holds it.
struct StoredJob {
  NewJob job;
  JobState state = JobState::kActivatable;
  int32_t retries = 0;       // retries left now
  int activations = 0;       // how often the job was handed out
  std::string worker;        // of the last activation
  std::string first_worker;  // of the first activation: the job's first holder
  int64_t deadline_ms = 0;   // epoch ms when the last activation times out (moved or not)
  // The bytes of variables sent over all its activations.
  int64_t variable_bytes_sent = 0;
  std::string completed_variables;
  int64_t completed_at_ms = 0;   // epoch ms when it was completed
  std::string error_message;     // of the last fail command
  int64_t retry_backoff_ms = 0;  // of the last fail command
  // A failed job with a retry back-off stays out of reach (activated) until then.
  std::chrono::steady_clock::time_point backoff_until{};
};

struct JobCounts {
  size_t activatable = 0;
  size_t activated = 0;
  size_t completed = 0;
  size_t failed = 0;
  // Over all jobs since the store was made: what re-activating waiting jobs costs.
  int64_t activations = 0;
  int64_t variable_bytes_sent = 0;
};

// The gateway's jobs: a hash map by key, a queue of activatable jobs per type and tenant in
// the order they became activatable, and a timer that makes activated jobs activatable again
// when their job time-out runs out (with the same key). Complete and fail accept activatable
// and activated jobs and answer NOT_FOUND for unknown or finished ones. Thread-safe.
class JobStore {
 public:
  JobStore();
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Adds an activatable job and returns its key; fails when the key is taken.
  [[nodiscard]] Result<int64_t> Create(NewJob job);

  // Activates up to request.maxjobstoactivate() jobs of request.type() and of the tenants of
  // request.tenantids() (none: kDefaultTenant), waiting until `until` while there are none;
  // returns at once, taking nothing, once `give_up` is true (the caller has gone).
  std::vector<gateway_protocol::ActivatedJob> Activate(
      const gateway_protocol::ActivateJobsRequest& request,
      std::chrono::steady_clock::time_point until, const std::function<bool()>& give_up);
  // Makes jobs activatable again whose activation never reached a worker.
  void Return(const std::vector<int64_t>& keys);

  // Ends the job as completed with these variables.
  [[nodiscard]] grpc::Status Complete(int64_t key, std::string variables);
  // Retries above 0 make the job activatable again, after `retry_backoff` when that is
  // positive; 0 or below leave it failed.
  [[nodiscard]] grpc::Status Fail(int64_t key, int32_t retries, std::string message,
                                  std::chrono::milliseconds retry_backoff = {});
  // Moves an activated job's time-out to `timeout` from now (negative: now); the time-out it
  // had no longer counts. NOT_FOUND for unknown or finished jobs, FAILED_PRECONDITION for an
  // activatable one, which has no deadline to move.
  [[nodiscard]] grpc::Status UpdateTimeout(int64_t key, std::chrono::milliseconds timeout);

  std::optional<StoredJob> Get(int64_t key) const;
  // Every job, in key order.
  std::vector<StoredJob> All() const;
  JobCounts Counts() const;

  // Activations last this long instead of the time-out the request asks for, so that tests
  // see re-activations in seconds; zero or less: the request's own.
  void SetJobTimeout(std::chrono::milliseconds timeout);

  // Wakes activations that are waiting, so that they look at give_up again.
  void WakeWaiters();
  // Called after each completion and each fail command, outside the store's lock.
  void SetOutcomeListener(std::function<void(const StoredJob&)> listener);

 private:
  struct Timeout {
    std::chrono::steady_clock::time_point due;
    int64_t key;
    // The activation and deadline it belongs to: later activations and moved time-outs
    // have their own.
    int activation;
    int64_t deadline_ms;
    bool operator>(const Timeout& other) const { return due > other.due; }
  };

  void RunTimer();
  // These require mu_. ArmTimeout sets the job's deadline to `timeout` from now and arms the
  // timer for it.
  void ArmTimeout(StoredJob& job, std::chrono::milliseconds timeout);
  std::deque<int64_t>& Queue(const NewJob& job);
  void MakeActivatable(StoredJob& job, bool front);
  void SetState(StoredJob& job, JobState state);
  void Notify(const StoredJob& job);

  mutable std::mutex mu_;
  std::condition_variable activatable_;  // a job became activatable, or WakeWaiters
  std::condition_variable timer_wake_;   // a new time-out, or stop
  // All guarded by mu_.
  std::unordered_map<int64_t, StoredJob> jobs_;
  // Keys per type and tenant (QueueName); keys of jobs that have since been completed
  // or failed are skipped.
  std::unordered_map<std::string, std::deque<int64_t>> queues_;
  std::priority_queue<Timeout, std::vector<Timeout>, std::greater<>> timeouts_;
  JobCounts counts_;
  int64_t next_key_ = 2251799813685249;       // keys look like the engine's
  const int64_t instance_base_;               // of the instance keys given to jobs
  std::chrono::milliseconds job_timeout_{0};  // zero: the request's
  bool stopping_ = false;
  std::function<void(const StoredJob&)> listener_;

  std::thread timer_;
};

}  // namespace marrick::testing
