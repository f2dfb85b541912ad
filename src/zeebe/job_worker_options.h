#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zeebe/job.h"
#include "zeebe/job_client.h"

namespace marrick::zeebe {

// Called on one of the worker's handler routines for each job. The job counts as active
// until the call returns; the client is the one the worker was opened on.
using JobHandler = std::function<void(JobClient& client, Job job)>;

// Called on one of the worker's handler routines with a batch of jobs as one activation
// response brought them, before any of them is handed to the job handler. It may remove
// jobs from the batch: those count as finished and never reach the handler.
using BatchAdmission = std::function<void(std::vector<Job>& batch)>;

// The settings of a job worker; the defaults are those of the delay worker.
struct JobWorkerOptions {
  std::string job_type;
  // Sent with every activation request; empty: the client's (ClientSettings::worker_name).
  std::string worker_name;
  // How long an activated job stays assigned to this worker before the engine may hand it
  // out again.
  std::chrono::milliseconds job_timeout{300000};
  int max_active_jobs = 32;  // also the room of the job queue
  int concurrency = 4;       // handler routines
  std::chrono::milliseconds poll_interval{100};
  // A new activation request goes out only while at most this share of max_active_jobs
  // (rounded to the nearest whole job) is active: 0.3 of 32 is 10.
  double poll_threshold = 0.3;
  std::chrono::milliseconds request_timeout{10000};   // long-poll time sent to the gateway
  std::chrono::milliseconds request_deadline{20000};  // when the worker gives up a request
  std::vector<std::string> fetch_variables;           // empty: all variables
  // The tenants whose jobs to activate; empty: the client's own (ClientSettings::tenant_ids),
  // and when it has none, the engine's default tenant.
  std::vector<std::string> tenant_ids;

  // Unset: every job goes to the handler as it comes.
  BatchAdmission admit;
  // While this returns true the poller sends no activation request; it asks again at the
  // poll interval or when the worker is woken. Called on the poller's routine.
  std::function<bool()> paused;
  // Receives the activation failures the worker prints, each a whole line; unset: standard
  // error.
  std::function<void(std::string_view line)> print_error;
};

}  // namespace marrick::zeebe
