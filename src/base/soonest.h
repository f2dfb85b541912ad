#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace marrick {

// The N soonest of any number of items, kept in a heap of N while they stream by, so that
// the soonest of a million are found holding N in memory. Each item has a key (a job's): an
// item whose key is kept already is not kept again, and the first one offered stands, since
// a scan may hand the same item on twice.
//   Sooner()(a, b)  whether a comes before b: a strict order in which no two keys tie;
//   KeyOf()(item)   the item's key, an int64_t.
template <class T, class Sooner, class KeyOf>
class Soonest {
 public:
  // A limit below 1 keeps one.
  explicit Soonest(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

  // Whether an item would be kept if offered now (its key aside): the caller may skip
  // building the rest of an item that would not.
  bool WouldKeep(const T& item) const {
    return heap_.size() < limit_ || Sooner()(item, heap_.front());
  }
  // Keeps the item if it is among the `limit` soonest so far.
  void Offer(T item) {
    if (kept_.contains(KeyOf()(item))) return;
    ++offered_;
    if (heap_.size() == limit_) {
      if (!Sooner()(item, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), Sooner());
      kept_.erase(KeyOf()(heap_.back()));
      heap_.pop_back();
    }
    kept_.insert(KeyOf()(item));
    heap_.push_back(std::move(item));
    std::push_heap(heap_.begin(), heap_.end(), Sooner());
  }
  // Items offered, a key offered again not counted again while it is kept.
  uint64_t offered() const { return offered_; }
  // The items kept, soonest first; none are kept after it.
  std::vector<T> Take() {
    std::sort_heap(heap_.begin(), heap_.end(), Sooner());
    kept_.clear();
    return std::exchange(heap_, {});
  }

 private:
  const size_t limit_;
  std::vector<T> heap_;               // a max-heap by Sooner: the latest kept on top
  std::unordered_set<int64_t> kept_;  // the keys in heap_
  uint64_t offered_ = 0;
};

}  // namespace marrick
