#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrick::delay {

// A text kept once in the process however many waits hold it: the process id and the
// element id of a job, which thousands of waits share. A handle is one pointer; copying it
// counts a reference, and the text is freed with its last handle, so the pool holds only
// the texts of jobs held now, whatever texts came before. Making a handle looks the text up
// in the pool under its lock; copying, moving and reading take no lock.
class InternedText {
 public:
  InternedText() = default;  // the empty text; holds nothing
  explicit InternedText(std::string_view text);
  InternedText(const InternedText& other) noexcept;
  InternedText(InternedText&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  InternedText& operator=(const InternedText& other) noexcept;
  InternedText& operator=(InternedText&& other) noexcept;
  ~InternedText();

  std::string_view view() const;
  bool empty() const { return node_ == nullptr; }
  friend bool operator==(const InternedText& a, const InternedText& b) {
    return a.node_ == b.node_;
  }
  friend bool operator==(const InternedText& a, std::string_view b) { return a.view() == b; }

  // The texts in the pool now, for tests and the memory figures.
  static size_t PoolSize();

  struct Node;  // the pool's

 private:
  void release() noexcept;

  Node* node_ = nullptr;
};

}  // namespace marrick::delay

template <>
struct fmt::formatter<marrick::delay::InternedText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const marrick::delay::InternedText& text, Context& context) const {
    return fmt::formatter<std::string_view>::format(text.view(), context);
  }
};
