/*
 * Maps job keys to entries through one 64-bit hash: its top bits choose a shard, and its low half
 * chooses the home slot there and stays in the slot. Find, Insert and Erase all search with
 * slotOf, then reach the entry through the place in the slot. Places freed by Erase form a list
 * that takePlace uses up before it takes fresh ones, and erasing the last entry starts the whole
 * table over.
 */
#include "delay/wait_table.h"

#include <stdexcept>
#include <utility>

namespace marrick::delay {

namespace {

constexpr unsigned kShardBits = 8;
// A power of two, as every later size is, so that `& mask` can wrap a probe around the end.
constexpr uint32_t kFirstSlots = 16;

// Job keys count up with a partition's number in their high bits: the hash spreads them.
uint64_t Mix(int64_t key) {
  uint64_t x = static_cast<uint64_t>(key);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

size_t ShardOf(uint64_t hash) {
  return static_cast<size_t>(hash >> (64 - kShardBits));
}

// The low half of the hash, kept in the slot: a slot's home is found without its entry.
uint32_t LowHalf(uint64_t hash) {
  return static_cast<uint32_t>(hash);
}

uint32_t PlaceOf(uint64_t slot) {
  return static_cast<uint32_t>(slot) - 1;
}

// The + 1 keeps a slot nonzero even when both the hash half and the place are 0, since 0 means
// empty. With half 0x12 and place 5 the slot is 0x1200000006.
uint64_t Slot(uint64_t hash, uint32_t place) {
  return static_cast<uint64_t>(LowHalf(hash)) << 32 | (static_cast<uint64_t>(place) + 1);
}

}  // namespace

void ClearJob(WaitEntry& entry) {
  // Wake, state and next_free stay as they are.
  HeldJob& job = entry.job;
  // Moved out and destroyed: a string assigned an empty one keeps its buffer.
  (void)std::exchange(job, HeldJob{.key = job.key,
                                   .process_instance_key = job.process_instance_key,
                                   .process_id = std::move(job.process_id),
                                   .element_id = std::move(job.element_id)});
}

WaitTable::WaitTable() : shards_(size_t{1} << kShardBits) {
  reset();
}

void WaitTable::reset() {
  for (Shard& shard : shards_) {
    // A new shard has mask 0 and no slots, so the constructor's call allocates here too.
    if (shard.mask + 1 != kFirstSlots || !shard.slots) {
      shard.slots = std::make_unique<uint64_t[]>(kFirstSlots);
      shard.mask = kFirstSlots - 1;
    } else {
      std::fill_n(shard.slots.get(), kFirstSlots, 0);
    }
    shard.count = 0;
  }
  if (chunks_.size() > 1) chunks_.resize(1);
  placed_ = 0;
  free_head_ = 0;
  size_ = 0;
}

// Ends only at a match or an empty slot, so a shard must never be full; Insert's load limit sees
// to that.
size_t WaitTable::slotOf(const Shard& shard, uint64_t hash, int64_t key) const {
  const uint32_t low = LowHalf(hash);
  for (size_t i = low & shard.mask;; i = (i + 1) & shard.mask) {
    const uint64_t slot = shard.slots[i];
    if (slot == 0) return size_t{shard.mask} + 1;
    // The stored half spares most reads of the slab, but two keys can share it, so the key itself
    // decides.
    if (static_cast<uint32_t>(slot >> 32) == low && at(PlaceOf(slot)).job.key == key) return i;
  }
}

WaitEntry* WaitTable::Find(int64_t key) {
  const uint64_t hash = Mix(key);
  Shard& shard = shards_[ShardOf(hash)];
  const size_t i = slotOf(shard, hash, key);
  return i > shard.mask ? nullptr : &at(PlaceOf(shard.slots[i]));
}

const WaitEntry* WaitTable::Find(int64_t key) const {
  const uint64_t hash = Mix(key);
  const Shard& shard = shards_[ShardOf(hash)];
  const size_t i = slotOf(shard, hash, key);
  return i > shard.mask ? nullptr : &at(PlaceOf(shard.slots[i]));
}

void WaitTable::grow(Shard& shard) {
  // Wraps to 0 when the shard already has 2^31 slots.
  const uint32_t size = (shard.mask + 1) * 2;
  if (size == 0) throw std::length_error("wait table shard is full");
  auto slots = std::make_unique<uint64_t[]>(size);
  const uint32_t mask = size - 1;
  for (uint32_t i = 0; i <= shard.mask; ++i) {
    const uint64_t slot = shard.slots[i];
    if (slot == 0) continue;
    // The new home comes from the stored half alone, with no entry read. The keys are distinct
    // already, so the first empty slot will do.
    size_t j = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots[j] != 0) j = (j + 1) & mask;
    slots[j] = slot;
  }
  shard.slots = std::move(slots);
  shard.mask = mask;
}

uint32_t WaitTable::takePlace() {
  if (free_head_ != 0) {
    const uint32_t place = free_head_ - 1;
    free_head_ = at(place).next_free;
    return place;
  }
  if (placed_ == chunks_.size() * kChunkEntries) {
    if (placed_ > UINT32_MAX - kChunkEntries) throw std::length_error("wait table is full");
    chunks_.push_back(std::make_unique<WaitEntry[]>(kChunkEntries));
  }
  return placed_++;
}

std::pair<WaitEntry*, bool> WaitTable::Insert(int64_t key) {
  const uint64_t hash = Mix(key);
  Shard& shard = shards_[ShardOf(hash)];
  if (const size_t i = slotOf(shard, hash, key); i <= shard.mask) {
    return {&at(PlaceOf(shard.slots[i])), false};
  }
  // At most three quarters full: probe runs stay short.
  if ((static_cast<size_t>(shard.count) + 1) * 4 > (static_cast<size_t>(shard.mask) + 1) * 3) {
    // For 16 slots the 13th key grows the shard: 13 * 4 = 52 exceeds 48. The home slot below must
    // be computed with the new mask.
    grow(shard);
  }
  // Taken before the index changes: if it throws, no slot points at a missing place.
  const uint32_t place = takePlace();
  size_t i = LowHalf(hash) & shard.mask;
  while (shard.slots[i] != 0) i = (i + 1) & shard.mask;
  shard.slots[i] = Slot(hash, place);
  ++shard.count;
  ++size_;
  WaitEntry& entry = at(place);
  entry.job.key = key;
  entry.state = WaitState::kResolving;
  entry.next_free = 0;
  return {&entry, true};
}

void WaitTable::Erase(int64_t key) {
  const uint64_t hash = Mix(key);
  Shard& shard = shards_[ShardOf(hash)];
  size_t hole = slotOf(shard, hash, key);
  if (hole > shard.mask) return;
  const uint32_t place = PlaceOf(shard.slots[hole]);
  // Backward shift: each slot after the hole in its probe run moves into the hole when the
  // hole lies between its home and itself, so no run is broken and no tombstone is left.
  shard.slots[hole] = 0;
  for (size_t j = (hole + 1) & shard.mask; shard.slots[j] != 0; j = (j + 1) & shard.mask) {
    const size_t home = static_cast<uint32_t>(shard.slots[j] >> 32) & shard.mask;
    // Distances are taken modulo the size. With 16 slots and the hole at 15, a slot at 0 with home
    // 14 moves (2 >= 1), while one with home 0 stays (0 < 1).
    if (((j - home) & shard.mask) >= ((j - hole) & shard.mask)) {
      shard.slots[hole] = shard.slots[j];
      shard.slots[j] = 0;
      hole = j;
    }
  }
  --shard.count;
  --size_;
  WaitEntry& entry = at(place);
  (void)std::exchange(entry.job, HeldJob{});
  entry.wake = {};
  entry.state = WaitState::kFree;
  entry.next_free = free_head_;
  free_head_ = place + 1;
  // Comes last, as it discards the free list and may release the chunk that holds `entry`.
  if (size_ == 0) reset();
}

size_t WaitTable::BytesHeld() const {
  // Memory the jobs own outside their entries is not counted.
  size_t bytes = chunks_.size() * kChunkEntries * sizeof(WaitEntry);
  for (const Shard& shard : shards_) bytes += (size_t{shard.mask} + 1) * sizeof(uint64_t);
  return bytes;
}

}  // namespace marrick::delay
