#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "redis/reply.h"

struct redisReader;
struct redisReply;

namespace marrick::redis {

// Decodes a server's replies from the bytes it sent, with the reader and the conversion the
// connections use: a stream of replies can be checked without a socket.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds bytes received from the server.
  [[nodiscard]] Status Feed(std::string_view bytes);
  // The next complete reply; nullopt while more bytes are needed. A protocol error leaves the
  // stream out of step for good: every later call fails too.
  [[nodiscard]] Result<std::optional<Reply>> Next();

 private:
  redisReader* reader_;
};

// The most elements a reply array may announce. hiredis allocates room for the announced
// count before any element arrives, so a server (or a stream out of step) announcing 2^31
// elements would have 16 GB allocated at once; the replies this service reads (a token, a
// slot map, a pipeline's answers) hold a handful. An array above it is a protocol error.
inline constexpr int kMaxReplyElements = 1 << 20;

// Gives a hiredis reader (a connection's own, or ReplyReader's) the bound above.
void BoundReader(redisReader* reader);
// The text of a reader's error; names the bound when that was hit.
std::string ReaderError(const redisReader* reader);

// A reply tree of hiredis as our Reply. hiredis bounds the nesting of arrays (seven levels),
// which bounds this recursion.
Reply FromHiredis(const redisReply& r);

}  // namespace marrick::redis
