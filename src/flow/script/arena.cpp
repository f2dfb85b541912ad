#include "flow/script/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "flow/script/backstop.h"

namespace marrick::flow::script {
namespace {

// Size classes: 16-byte steps up to 128 bytes, then four steps per power of two, so a
// block wastes at most a quarter of its size. No coalescing: the arena is restored after
// every evaluation, so fragmentation never outlives one script.
constexpr size_t kAlign = 16;
constexpr unsigned kSmallClasses = 8;  // 16 .. 128
constexpr unsigned kClassCount = kSmallClasses + 4 * 50;
// Memory used beyond the snapshot that is given back to the system after a restore.
constexpr size_t kTrimThreshold = size_t{4} << 20;
// Blocks this large are mapped on their own once the snapshot is taken.
constexpr size_t kMappedThreshold = size_t{256} << 10;

size_t ClassSize(unsigned c) {
  if (c < kSmallClasses) return (c + 1) * kAlign;
  unsigned k = 7 + (c - kSmallClasses) / 4;  // the block lies in (2^k, 2^(k+1)]
  unsigned step = (c - kSmallClasses) % 4 + 1;
  return (size_t{1} << k) + step * (size_t{1} << (k - 2));
}

unsigned ClassOf(size_t size) {
  if (size <= 128) return size == 0 ? 0 : static_cast<unsigned>((size - 1) / kAlign);
  unsigned k = static_cast<unsigned>(std::bit_width(size - 1) - 1);  // 2^k < size <= 2^(k+1)
  size_t quarter = size_t{1} << (k - 2);
  size_t step = (size - (size_t{1} << k) + quarter - 1) / quarter;  // 1..4
  return kSmallClasses + (k - 7) * 4 + static_cast<unsigned>(step - 1);
}

// Precedes every block; 16 bytes so that payloads stay 16-byte aligned.
struct BlockHeader {
  uint64_t size_class;
  uint64_t unused;
};

BlockHeader* HeaderOf(void* payload) {
  return static_cast<BlockHeader*>(payload) - 1;
}

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

// Precedes the payload of a separately mapped block; 32 bytes keep the payload aligned.
// The list of these blocks and their byte count live outside the arena, so no restore
// repairs them: a jump of the backstop between a system call and the update of the list
// would leave the list naming memory that is gone (the restore then walks it and the
// process dies) or a mapping that nothing names. So every change to a mapping and the
// list runs as one step the backstop cannot cut (OutsideInterpreter); its next tick jumps.
struct Arena::MappedBlock {
  MappedBlock* prev;
  MappedBlock* next;
  size_t length;  // of the whole mapping
  size_t unused;
};

// At offset 0 of the arena, so that it is part of every snapshot.
struct Arena::Header {
  size_t top;                     // offset of the first byte never carved out
  void* free_lists[kClassCount];  // freed blocks per class, linked through their payload
};

Arena::Arena(size_t capacity) {
  capacity = PageRound(std::max(capacity, sizeof(Header) + kAlign));
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<std::byte*>(p);
  capacity_ = capacity;
  Header* h = header();
  h->top = (sizeof(Header) + kAlign - 1) / kAlign * kAlign;
  std::fill(std::begin(h->free_lists), std::end(h->free_lists), nullptr);
  high_water_ = h->top;
}

Arena::~Arena() {
  UnmapAll();
  if (base_ != nullptr) munmap(base_, capacity_);
}

bool Arena::Owns(const void* block) const {
  auto* p = static_cast<const std::byte*>(block);
  return p >= base_ && p < base_ + capacity_;
}

void* Arena::MapBlock(size_t size) {
  OutsideInterpreter uncut;
  size_t length = PageRound(sizeof(MappedBlock) + size);
  if (length > capacity_ - used() - mapped_bytes_) {
    exhausted_ = true;
    return nullptr;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    exhausted_ = true;
    return nullptr;
  }
  auto* block = static_cast<MappedBlock*>(p);
  *block = {nullptr, mapped_, length, 0};
  if (mapped_ != nullptr) mapped_->prev = block;
  mapped_ = block;
  mapped_bytes_ += length;
  return block + 1;
}

void* Arena::RemapBlock(void* payload, size_t size) {
  OutsideInterpreter uncut;
  MappedBlock* block = static_cast<MappedBlock*>(payload) - 1;
  size_t length = PageRound(sizeof(MappedBlock) + size);
  if (length <= block->length) return payload;
  if (length - block->length > capacity_ - used() - mapped_bytes_) {
    exhausted_ = true;
    return nullptr;
  }
  void* p = mremap(block, block->length, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    exhausted_ = true;
    return nullptr;
  }
  auto* moved = static_cast<MappedBlock*>(p);
  mapped_bytes_ += length - moved->length;
  moved->length = length;
  if (moved->prev != nullptr) moved->prev->next = moved;
  if (moved->next != nullptr) moved->next->prev = moved;
  if (mapped_ == block) mapped_ = moved;
  return moved + 1;
}

void Arena::UnmapBlock(void* payload) {
  OutsideInterpreter uncut;
  MappedBlock* block = static_cast<MappedBlock*>(payload) - 1;
  if (block->prev != nullptr) block->prev->next = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  if (mapped_ == block) mapped_ = block->next;
  mapped_bytes_ -= block->length;
  munmap(block, block->length);
}

void Arena::UnmapAll() {
  OutsideInterpreter uncut;
  while (mapped_ != nullptr) {
    MappedBlock* next = mapped_->next;
    munmap(mapped_, mapped_->length);
    mapped_ = next;
  }
  mapped_bytes_ = 0;
}

Arena::Header* Arena::header() const {
  return reinterpret_cast<Header*>(base_);
}

size_t Arena::used() const {
  return header()->top;
}

void* Arena::Carve(unsigned size_class) {
  Header* h = header();
  size_t need = sizeof(BlockHeader) + ClassSize(size_class);
  if (need > capacity_ - h->top - mapped_bytes_) {
    exhausted_ = true;
    return nullptr;
  }
  auto* block = reinterpret_cast<BlockHeader*>(base_ + h->top);
  block->size_class = size_class;
  // The high-water mark (outside the arena) is raised first: a jump between the two
  // stores must not leave memory in use that the next restore would not give back.
  high_water_ = std::max(high_water_, h->top + need);
  h->top += need;
  return block + 1;
}

void* Arena::Allocate(size_t size) {
  if (size > capacity_) {
    exhausted_ = true;
    return nullptr;
  }
  if (size >= kMappedThreshold && has_snapshot()) return MapBlock(size);
  unsigned c = ClassOf(size);
  Header* h = header();
  if (void* p = h->free_lists[c]) {
    h->free_lists[c] = *static_cast<void**>(p);
    return p;
  }
  return Carve(c);
}

void Arena::Free(void* block) {
  if (block == nullptr) return;
  if (!Owns(block)) {
    UnmapBlock(block);
    return;
  }
  Header* h = header();
  BlockHeader* b = HeaderOf(block);
  auto c = static_cast<unsigned>(b->size_class);
  auto* end = reinterpret_cast<std::byte*>(block) + ClassSize(c);
  if (end == base_ + h->top) {
    // The last block carved: hand its room back to the bump pointer.
    h->top = static_cast<size_t>(reinterpret_cast<std::byte*>(b) - base_);
    return;
  }
  *static_cast<void**>(block) = h->free_lists[c];
  h->free_lists[c] = block;
}

void* Arena::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  if (size > capacity_) {
    exhausted_ = true;
    return nullptr;
  }
  if (!Owns(block)) return RemapBlock(block, size);
  BlockHeader* b = HeaderOf(block);
  auto c = static_cast<unsigned>(b->size_class);
  size_t have = ClassSize(c);
  if (size <= have) return block;
  Header* h = header();
  auto* start = reinterpret_cast<std::byte*>(block);
  unsigned wanted = ClassOf(size);
  if (start + have == base_ + h->top && !(size >= kMappedThreshold && has_snapshot())) {
    // The last block carved grows in place when the arena has room.
    size_t grow = ClassSize(wanted) - have;
    if (grow > capacity_ - h->top - mapped_bytes_) {
      exhausted_ = true;
      return nullptr;
    }
    high_water_ = std::max(high_water_, h->top + grow);
    b->size_class = wanted;
    h->top += grow;
    return block;
  }
  void* moved = Allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, have);
  Free(block);
  return moved;
}

void Arena::TakeSnapshot() {
  snapshot_size_ = std::min(PageRound(used()), capacity_);
  snapshot_ = std::make_unique_for_overwrite<std::byte[]>(snapshot_size_);
  std::memcpy(snapshot_.get(), base_, snapshot_size_);
  high_water_ = used();
}

void Arena::Restore() {
  UnmapAll();
  std::memcpy(base_, snapshot_.get(), snapshot_size_);
  size_t dirty = PageRound(high_water_);
  if (dirty > snapshot_size_ + kTrimThreshold) {
    madvise(base_ + snapshot_size_, dirty - snapshot_size_, MADV_DONTNEED);
  }
  high_water_ = used();
  exhausted_ = false;
}

}  // namespace marrick::flow::script
