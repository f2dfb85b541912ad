#pragma once

// The N soonest of any number of recorded waits, kept in a heap of N while they stream by,
// so that listing the soonest of a million records holds N in memory.

#include <cstdint>

#include "base/soonest.h"
#include "waits/wait_reader.h"

namespace marrick::waits {

struct SoonerWait {
  bool operator()(const RecordedWait& a, const RecordedWait& b) const { return Sooner(a, b); }
};
struct JobKeyOf {
  int64_t operator()(const RecordedWait& wait) const { return wait.job_key; }
};

using SoonestWaits = Soonest<RecordedWait, SoonerWait, JobKeyOf>;

}  // namespace marrick::waits
