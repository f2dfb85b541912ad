/*
 * Keeps the soonest waits offered in a heap whose front is the latest of them, the first to give
 * way; Take sorts the heap and hands it over.
 */
#include "waits/soonest_waits.h"

#include <algorithm>
#include <utility>

namespace marrick::waits {

SoonestWaits::SoonestWaits(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

void SoonestWaits::Offer(RecordedWait wait) {
  if (kept_.contains(wait.job_key)) return;
  ++offered_;
  if (heap_.size() == limit_) {
    if (!Sooner(wait, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Sooner);
    // pop_heap has moved the latest wait to the back; its key is needed before pop_back destroys
    // it.
    kept_.erase(heap_.back().job_key);
    heap_.pop_back();
  }
  kept_.insert(wait.job_key);
  heap_.push_back(std::move(wait));
  std::push_heap(heap_.begin(), heap_.end(), Sooner);
}

std::vector<RecordedWait> SoonestWaits::Take() {
  std::sort_heap(heap_.begin(), heap_.end(), Sooner);
  kept_.clear();
  return std::exchange(heap_, {});
}

}  // namespace marrick::waits
