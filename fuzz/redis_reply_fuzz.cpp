// The Redis reply reader: bytes from a server, fed in pieces of any size, decode to the same
// replies as fed at once, or fail with an error both ways; never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "redis/reply_reader.h"

using namespace marrick;

namespace {

bool SameReply(const redis::Reply& a, const redis::Reply& b) {
  if (a.type != b.type || a.text != b.text || a.integer != b.integer ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!SameReply(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// Every reply of the stream fed in pieces of `piece` bytes; false on a protocol error.
bool ReadAll(std::string_view bytes, size_t piece, std::vector<redis::Reply>& out) {
  redis::ReplyReader reader;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!reader.Feed(bytes.substr(at, piece))) return false;
    while (true) {
      auto next = reader.Next();
      if (!next) return false;
      if (!next->has_value()) break;
      out.push_back(std::move(**next));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the second reading.
  size_t piece = data[0] % 7 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<redis::Reply> whole, pieces;
  bool whole_ok = ReadAll(bytes, bytes.size() + 1, whole);
  bool pieces_ok = ReadAll(bytes, piece, pieces);
  FUZZ_CHECK(whole_ok == pieces_ok, "whole %s, in pieces of %zu %s\n", whole_ok ? "read" : "failed",
             piece, pieces_ok ? "read" : "failed");
  if (!whole_ok) return 0;
  FUZZ_CHECK(whole.size() == pieces.size());
  for (size_t i = 0; i < whole.size(); ++i) FUZZ_CHECK(SameReply(whole[i], pieces[i]));
  return 0;
}
