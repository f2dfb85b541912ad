#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "delay/deadline_store.h"
#include "delay/decision.h"
#include "delay/record_keeper.h"
#include "delay/wait_set.h"
#include "zeebe/job.h"

namespace marrick::delay {

// The first stage of a job's road: decides, for each activation batch at once, which jobs
// this instance takes on, and how. A copy of a job held here (its key is in the wait set) is
// dropped without asking Redis. For the others, one pipeline reads the records of the whole
// batch, and one more the heartbeats of the other instances they name, if any; the rules of
// decision.h turn each record into a decision. A dropped copy leaves the batch.
class Admission {
 public:
  struct Admitted {
    Decision decision;
    std::string found;  // the record read, for Decision::Write::kReplace
  };

  // `store` may be null: no records, the wait set alone decides.
  Admission(WaitSet& set, DeadlineStore* store, RecordKeeper& records, Drops& drops)
      : set_(set), store_(store), records_(records), drops_(drops) {}

  // Admits a batch: the dropped jobs are removed from it; each job left has its key in the
  // wait set and its decision kept for Take.
  void Admit(std::vector<zeebe::Job>& batch);
  // The decision for a job about to be handled: the one its batch's admission kept, or, for
  // a job whose batch was not admitted, one made now for it alone. Nullopt: dropped.
  std::optional<Admitted> Take(const zeebe::Job& job);

 private:
  WaitSet& set_;
  DeadlineStore* const store_;
  RecordKeeper& records_;
  Drops& drops_;
  std::mutex mutex_;
  std::unordered_map<int64_t, Admitted> admitted_;  // by job key; guarded by mutex_
};

}  // namespace marrick::delay
