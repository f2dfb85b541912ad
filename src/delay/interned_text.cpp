#include "delay/interned_text.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_set>

namespace marrick::delay {

// A text and the handles that hold it, in one allocation: the characters follow the node.
struct InternedText::Node {
  std::atomic<uint32_t> refs{1};
  uint32_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size}; }
};

namespace {

using Node = InternedText::Node;

struct ByText {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  size_t operator()(const Node* node) const { return (*this)(node->view()); }
  bool operator()(const Node* a, const Node* b) const { return a == b; }
  bool operator()(std::string_view a, const Node* b) const { return a == b->view(); }
  bool operator()(const Node* a, std::string_view b) const { return a->view() == b; }
};

struct Pool {
  std::mutex mutex;
  std::unordered_set<Node*, ByText, ByText> nodes;  // guarded by mutex
};

// Never destroyed: a handle in a static object may be released after static destructors ran.
Pool& ThePool() {
  static Pool& pool = *new Pool;
  return pool;
}

}  // namespace

InternedText::InternedText(std::string_view text) {
  if (text.empty()) return;
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (auto found = pool.nodes.find(text); found != pool.nodes.end()) {
    // Under the pool's lock a node in the pool has a handle: the last one leaves the pool
    // under the same lock.
    (*found)->refs.fetch_add(1, std::memory_order_relaxed);
    node_ = *found;
    return;
  }
  void* memory = std::malloc(sizeof(Node) + text.size());
  if (memory == nullptr) throw std::bad_alloc();
  Node* node = new (memory) Node;
  node->size = static_cast<uint32_t>(text.size());
  std::memcpy(node + 1, text.data(), text.size());
  try {
    pool.nodes.insert(node);
  } catch (...) {
    node->~Node();
    std::free(memory);
    throw;
  }
  node_ = node;
}

InternedText::InternedText(const InternedText& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

InternedText& InternedText::operator=(const InternedText& other) noexcept {
  if (node_ != other.node_) {
    if (other.node_ != nullptr) other.node_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    node_ = other.node_;
  }
  return *this;
}

InternedText& InternedText::operator=(InternedText&& other) noexcept {
  if (this != &other) {
    release();
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

InternedText::~InternedText() {
  release();
}

void InternedText::release() noexcept {
  Node* node = node_;
  node_ = nullptr;
  if (node == nullptr) return;
  // Another handle stays: no lock. Only what may be the last goes through the pool's lock,
  // where no handle can be made from the pool meanwhile.
  uint32_t refs = node->refs.load(std::memory_order_relaxed);
  while (refs > 1) {
    if (node->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return;
  }
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pool.nodes.erase(node);
  node->~Node();
  std::free(node);
}

std::string_view InternedText::view() const {
  return node_ == nullptr ? std::string_view() : node_->view();
}

size_t InternedText::PoolSize() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  return pool.nodes.size();
}

}  // namespace marrick::delay
