#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "delay/held_job.h"

namespace marrick::delay {

// Where a job held by the wait set is on its road (wait_set.h).
enum class WaitState : uint8_t { kFree, kResolving, kWaiting, kCompleting, kHandedBack };

// One job held by the wait set.
struct WaitEntry {
  // In every state but kFree: job.key is the entry's key, and the job's identifiers (JobIds)
  // are there for the lines about it, from its admission until the key leaves.
  HeldJob job;
  std::chrono::steady_clock::time_point wake{};  // while waiting
  WaitState state = WaitState::kFree;
  uint32_t next_free = 0;  // while free: the next free place + 1; 0: none
};

// Releases what the entry's job holds (its variables' memory, which an assignment would
// keep), keeping its key and its identifiers.
void ClearJob(WaitEntry& entry);

// The wait set's entries by job key, for a million of them at about a hundred and forty
// bytes each (measured in docs/performance.md): the entries sit in a slab of fixed chunks,
// with no allocation per entry and no pointer besides, and a flat index maps each key to
// its place. The index is split into 256 shards by the key's hash, each an open-addressing
// table of 8-byte slots that doubles on its own when three quarters full: a growth rehashes
// one shard, a 256th of the keys, so the owner's lock is never held for a rehash of them
// all. Entries never move, so a place can be read chunk by chunk with the owner's lock
// released between chunks. Once the table is empty, its memory beyond the first chunk goes
// back; while it holds any entry, its slab keeps the most it ever held.
//
// Not safe for concurrent use: the wait set guards it with its lock.
class WaitTable {
 public:
  static constexpr size_t kChunkEntries = 1024;

  WaitTable();
  WaitTable(const WaitTable&) = delete;
  WaitTable& operator=(const WaitTable&) = delete;

  // The key's entry; null when it has none.
  WaitEntry* Find(int64_t key);
  const WaitEntry* Find(int64_t key) const;
  // The key's entry, made (kResolving, its job holding the key alone) when it had none;
  // whether it was made.
  std::pair<WaitEntry*, bool> Insert(int64_t key);
  // The key's entry goes: its job is released and its place used again. Nothing when it has
  // none.
  void Erase(int64_t key);

  size_t size() const { return size_; }

  // The places, a chunk at a time; entries in state kFree are not held.
  size_t chunks() const { return chunks_.size(); }
  std::span<WaitEntry> chunk(size_t i) { return {chunks_[i].get(), kChunkEntries}; }
  std::span<const WaitEntry> chunk(size_t i) const { return {chunks_[i].get(), kChunkEntries}; }

  // The bytes the table holds: its chunks and its index.
  size_t BytesHeld() const;

 private:
  struct Shard {
    std::unique_ptr<uint64_t[]> slots;  // 0: empty; else the key's hash << 32 | place + 1
    uint32_t mask = 0;
    uint32_t count = 0;
  };

  WaitEntry& at(uint32_t place) { return chunks_[place / kChunkEntries][place % kChunkEntries]; }
  const WaitEntry& at(uint32_t place) const {
    return chunks_[place / kChunkEntries][place % kChunkEntries];
  }
  // The slot of the key in its shard; the shard's mask + 1 when it has none.
  size_t slotOf(const Shard& shard, uint64_t hash, int64_t key) const;
  void grow(Shard& shard);
  uint32_t takePlace();
  void reset();

  std::vector<Shard> shards_;
  std::vector<std::unique_ptr<WaitEntry[]>> chunks_;
  uint32_t placed_ = 0;     // places handed out at least once: the slab's high-water mark
  uint32_t free_head_ = 0;  // the first free place + 1; 0: none below placed_
  size_t size_ = 0;
};

}  // namespace marrick::delay
