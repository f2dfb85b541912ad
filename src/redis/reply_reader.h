#pragma once

#include <optional>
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

// A reply tree of hiredis as our Reply. hiredis bounds the nesting of arrays (seven levels),
// which bounds this recursion.
Reply FromHiredis(const redisReply& r);

}  // namespace marrick::redis
