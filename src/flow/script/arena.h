#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace marrick::flow::script {

// The memory of one interpreter: a fixed range of address space, reserved once, from which
// every allocation of the interpreter's heap is served (the heap record included). All of
// the allocator's bookkeeping lives inside the range, so copying the used prefix aside and
// back later returns the heap, byte for byte, to the state it had: that is how every
// evaluation starts from the same fresh interpreter. The range's size is the heap's memory
// limit. Not thread-safe: an arena belongs to one interpreter, used on one thread.
//
// After the snapshot, blocks of 256 KiB and more are mapped separately instead (and count
// against the same limit): the interpreter grows arrays and objects by allocating the
// larger copy before freeing the old one, and without coalescing those old blocks would
// pile up in the arena at several times the live size. Restore() unmaps them all.
class Arena {
 public:
  // Reserves `capacity` bytes of address space; pages are backed only when touched.
  explicit Arena(size_t capacity);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // False when the address space could not be reserved.
  bool ok() const { return base_ != nullptr; }
  size_t capacity() const { return capacity_; }
  // Bytes from the start of the range up to the end of the last block ever carved out.
  size_t used() const;
  // Bytes of the separately mapped blocks.
  size_t mapped() const { return mapped_bytes_; }

  // malloc/realloc/free with C semantics. A request that does not fit returns nullptr,
  // leaves a reallocated block untouched and sets the exhausted flag.
  void* Allocate(size_t size);
  void* Reallocate(void* block, size_t size);
  void Free(void* block);

  // Whether an allocation failed for lack of room since the flag was last cleared.
  bool exhausted() const { return exhausted_; }
  void ClearExhausted() { exhausted_ = false; }

  // Copies the used prefix aside. Restore() copies it back; memory used beyond it since
  // is given back to the system when there is much of it.
  void TakeSnapshot();
  void Restore();
  bool has_snapshot() const { return snapshot_ != nullptr; }
  size_t snapshot_size() const { return snapshot_size_; }

 private:
  struct Header;
  struct MappedBlock;
  Header* header() const;
  void* Carve(unsigned size_class);
  bool Owns(const void* block) const;
  void* MapBlock(size_t size);
  void* RemapBlock(void* block, size_t size);
  void UnmapBlock(void* block);
  void UnmapAll();

  std::byte* base_ = nullptr;
  size_t capacity_ = 0;
  size_t high_water_ = 0;  // highest `used()` since the last restore
  bool exhausted_ = false;
  std::unique_ptr<std::byte[]> snapshot_;
  size_t snapshot_size_ = 0;
  MappedBlock* mapped_ = nullptr;  // separately mapped blocks, linked; only after the snapshot
  size_t mapped_bytes_ = 0;
};

}  // namespace marrick::flow::script
