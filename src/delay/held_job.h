#pragma once

#include <cstdint>
#include <string>

#include "zeebe/job.h"

namespace marrick::delay {

// What the delay worker keeps of a job from its admission to its last command: enough to
// complete or fail it, to log it and to recognise its deadline record, without the
// activated job's headers.
struct HeldJob {
  int64_t key = 0;
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  int64_t activation_deadline_ms = 0;  // when this activation times out (epoch ms)
  bool timeout_moved = false;          // the deadline is one this instance moved
  int64_t wake_ms = 0;                 // the wake-up (epoch ms), once known
  int32_t retries = 0;                 // as activated
  bool recorded = false;               // a deadline record exists for the job
  // Whether another instance holds the job was unknown at its admission (Redis did not
  // answer): its completion waits until its record is settled (WaitSet::Confirm).
  bool unconfirmed = false;
  std::string process_id;  // BpmnProcessId, for log lines
  std::string variables;   // the variables' JSON text, as the completion sends them
};

// The job's fields, without variables and wake-up.
inline HeldJob Hold(const zeebe::Job& job) {
  return HeldJob{.key = job.Key,
                 .process_instance_key = job.ProcessInstanceKey,
                 .element_instance_key = job.ElementInstanceKey,
                 .activation_deadline_ms = job.Deadline,
                 .retries = job.Retries,
                 .process_id = job.BpmnProcessId};
}

}  // namespace marrick::delay
