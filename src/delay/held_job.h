#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "delay/interned_text.h"
#include "logging/job_entry.h"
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

// The identifiers of a job that its log lines carry (logging::AboutJob), kept by the stages
// that log about the job where its HeldJob is out of reach: a time-out move in flight, the
// wait set's entry of a job not yet waiting or being completed, the hand-back. Copying one
// counts two references; its texts are the held job's own.
struct JobIds {
  int64_t key = 0;
  int64_t process_instance_key = 0;
  InternedText process_id;
  InternedText element_id;
};

// Interns the job's texts.
inline JobIds IdsOf(const zeebe::Job& job) {
  return JobIds{.key = job.Key,
                .process_instance_key = job.ProcessInstanceKey,
                .process_id = InternedText(job.BpmnProcessId),
                .element_id = InternedText(job.ElementId)};
}

inline JobIds IdsOf(const HeldJob& job) {
  return JobIds{.key = job.key,
                .process_instance_key = job.process_instance_key,
                .process_id = job.process_id,
                .element_id = job.element_id};
}

// Moves the texts out instead of counting references: for a job about to go.
inline JobIds TakeIds(HeldJob& job) {
  return JobIds{.key = job.key,
                .process_instance_key = job.process_instance_key,
                .process_id = std::move(job.process_id),
                .element_id = std::move(job.element_id)};
}

// The job's identifiers for a line about it; valid while the job (or the ids) live.
inline logging::JobRef LogRef(const HeldJob& job) {
  return {.job_key = job.key,
          .process_instance_key = job.process_instance_key,
          .element_id = job.element_id.view(),
          .bpmn_process_id = job.process_id.view()};
}

inline logging::JobRef LogRef(const JobIds& job) {
  return {.job_key = job.key,
          .process_instance_key = job.process_instance_key,
          .element_id = job.element_id.view(),
          .bpmn_process_id = job.process_id.view()};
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
