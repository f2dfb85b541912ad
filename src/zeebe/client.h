#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "zeebe/job.h"
#include "zeebe/job_client.h"
#include "zeebe/job_worker_options.h"

namespace marrick::zeebe {

class JobWorker;

// One activation request: the fields of the gateway's ActivateJobs call.
struct ActivationRequest {
  std::string type;
  std::string worker;                    // empty: the client's worker name
  std::chrono::milliseconds timeout{0};  // how long the jobs stay assigned to this worker
  int32_t max_jobs = 0;
  std::vector<std::string> fetch_variables;      // empty: all variables
  std::chrono::milliseconds request_timeout{0};  // long-poll time; 0: the gateway's default
  // The tenants whose jobs to activate; empty: the client's own (ClientSettings::tenant_ids),
  // and when it has none, the engine's default tenant.
  std::vector<std::string> tenant_ids;
};

// The answer to one activation request: batches of jobs until the gateway ends the stream.
class JobStream {
 public:
  virtual ~JobStream() = default;
  // The next batch, or nullopt once the stream has ended normally. Blocks until the gateway
  // answers, the request's deadline passes or the stream is cancelled.
  [[nodiscard]] virtual Result<std::optional<std::vector<Job>>> Next() = 0;
  // Ends the request early; Next then fails with a kCanceled error. Safe to call from another
  // thread while Next blocks, and before Next was first called.
  virtual void Cancel() = 0;
};

// What the gateway reports about its cluster; a successful call shows the gateway is there.
struct Topology {
  int32_t ClusterSize = 0;
  int32_t PartitionsCount = 0;
  int32_t ReplicationFactor = 0;
  std::string GatewayVersion;
};

// The connection to the workflow engine's gateway. Safe for concurrent use by the job
// worker's poller, all handler routines and the shutdown sequence. Close it only after every
// job worker opened on it has been closed.
class Client : public JobClient {
 public:
  // Starts one activation request. Fails only when the request cannot be made at all (the
  // client is closed, no access token could be had); gateway errors show in the stream.
  [[nodiscard]] virtual Result<std::unique_ptr<JobStream>> ActivateJobs(
      const ActivationRequest& request, Deadline deadline) = 0;

  [[nodiscard]] virtual Result<Topology> GetTopology(Deadline deadline) = 0;

  // The worker name sent with activation requests that name none (ClientSettings).
  virtual const std::string& WorkerName() const = 0;

  // Releases the connection. Calls made afterwards fail with a kCanceled error; closing a
  // closed client is an error.
  [[nodiscard]] virtual Status Close() = 0;

  // Opens and starts a job worker that activates jobs of options.job_type on this client and
  // hands each to `handler` on the worker's own routines. Fails on settings that cannot work
  // (no job type, no room for jobs, no handler routines). A worker that names no worker
  // takes the client's WorkerName.
  [[nodiscard]] Result<std::unique_ptr<JobWorker>> OpenJobWorker(JobWorkerOptions options,
                                                                 JobHandler handler);
};

}  // namespace marrick::zeebe
