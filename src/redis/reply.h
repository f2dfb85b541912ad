#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marrick::redis {

// One command as its words, such as {"HSET", "key", "field", "value"}. Words are binary-safe.
using Command = std::vector<std::string>;

// A reply of the server, decoded from the wire. A reply of type kError is the server refusing
// a command ("ERR ...", "WRONGTYPE ...", "MOVED ..."); it is data here, and the client
// operations turn it into an Error.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };

  Type type = Type::kNil;
  std::string text;             // kString, kStatus and kError
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

}  // namespace marrick::redis
