#pragma once

#include <cstdint>
#include <string>

#include "logging/job_entry.h"

namespace marrick::zeebe {

// An activated job as the gateway hands it out. Empty or odd field values are passed on as
// they came; the job's handler decides what to make of them.
struct Job {
  int64_t Key = 0;  // identifies the job in the complete and fail commands
  std::string Type;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  int32_t ProcessDefinitionVersion = 0;
  int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON object of texts
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;   // epoch milliseconds when this activation times out
  std::string Variables;  // JSON object
  std::string TenantId;   // the tenant that owns the job; empty from a gateway without tenants
};

// The job's identifiers for its log lines (logging::AboutJob); valid while the job lives.
inline logging::JobRef LogRef(const Job& job) {
  return {.job_key = job.Key,
          .process_instance_key = job.ProcessInstanceKey,
          .element_id = job.ElementId,
          .bpmn_process_id = job.BpmnProcessId};
}

}  // namespace marrick::zeebe
