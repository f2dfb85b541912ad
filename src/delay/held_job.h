#pragma once

#include <cstdint>
#include <string>

#include "delay/interned_text.h"
#include "zeebe/job.h"

namespace marrick::delay {

// What the delay worker keeps of a job from its admission to its last command: enough to
// complete or fail it, to log it and to write its deadline record, without the activated
// job's headers.
struct HeldJob {
  int64_t key = 0;
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  int64_t activation_deadline_ms = 0;  // when the activation times out (epoch ms), as moved
  int64_t wake_ms = 0;                 // the wake-up (epoch ms), once known
  // The wake-up the job's time-out was moved (or asked to move) for; 0: none. A wait that
  // follows a record to another wake-up moves it again.
  int64_t timeout_wake_ms = 0;
  int32_t retries = 0;      // as activated
  bool recorded = false;    // a deadline record of this wait exists or is owed
  InternedText process_id;  // BpmnProcessId, for log lines
  InternedText element_id;  // ElementId: the job's task in its process
  std::string variables;    // the variables' JSON text, as the completion sends them
};

// The job's fields, without variables and wake-up.
inline HeldJob Hold(const zeebe::Job& job) {
  return HeldJob{.key = job.Key,
                 .process_instance_key = job.ProcessInstanceKey,
                 .element_instance_key = job.ElementInstanceKey,
                 .activation_deadline_ms = job.Deadline,
                 .retries = job.Retries,
                 .process_id = InternedText(job.BpmnProcessId),
                 .element_id = InternedText(job.ElementId)};
}

// What a wait's deadline record is written from.
struct WaitRecord {
  int64_t key = 0;
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  int64_t wake_ms = 0;
};

inline WaitRecord RecordOf(const HeldJob& job) {
  return WaitRecord{.key = job.key,
                    .process_instance_key = job.process_instance_key,
                    .element_instance_key = job.element_instance_key,
                    .wake_ms = job.wake_ms};
}

}  // namespace marrick::delay
