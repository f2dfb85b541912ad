#pragma once

// The N soonest of any number of waits, kept in a heap of N while they stream by, so that
// listing the soonest of a million records holds N in memory.

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "waits/wait_reader.h"

namespace marrick::waits {

class SoonestWaits {
 public:
  // limit of at least 1.
  explicit SoonestWaits(size_t limit);

  // Keeps the wait if it is among the `limit` soonest so far. A job already kept is not
  // kept twice: a scan may hand the same record on twice, and the first reading stands.
  void Offer(RecordedWait wait);
  // Waits offered, a job offered again not counted again while it is kept.
  uint64_t offered() const { return offered_; }
  // The waits kept, soonest first (Sooner); the set is empty after it.
  std::vector<RecordedWait> Take();

 private:
  const size_t limit_;
  std::vector<RecordedWait> heap_;    // a max-heap by Sooner: the latest kept on top
  std::unordered_set<int64_t> kept_;  // the job keys in heap_
  uint64_t offered_ = 0;
};

}  // namespace marrick::waits
