#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "redis/reply.h"

namespace marrick::redis {

// The text of the nil reply: the key or field does not exist. Errors of that kind carry
// ErrorKind::kRedisNil, so callers never compare texts.
inline constexpr std::string_view kNilText = "redis: nil";
inline Error NilError() {
  return Error(std::string(kNilText), ErrorKind::kRedisNil);
}

// Fields and values of HSet and HMSet, in the order sent; a map m converts with
// FieldValues(m.begin(), m.end()).
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Commands queued and sent together when Exec runs. A pipeline belongs to one thread and must
// not outlive the client that made it.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command given as its words, such as {"HSET", "k", "f", "v"}. In a cluster the
  // second word is the key that routes the command (a script's first key for EVAL).
  virtual void Queue(Command command) = 0;
  // Sends every queued command, empties the queue, and returns one reply per command in the
  // order queued. A command the server refused has a reply of type kError and a missing key
  // a kNil reply: neither fails the call. The call fails when the commands could not be sent
  // or read back, and, for a transaction, when the server discarded it (the error of the
  // first command it refused, or the EXEC error). In a cluster, the commands of a master
  // that did not answer get error replies while the others' replies stand; the call fails
  // only when no master answered.
  [[nodiscard]] virtual Result<std::vector<Reply>> Exec() = 0;
};

// The keys that match a pattern, read with SCAN a step at a time: on the one server, or on
// every master of a cluster in turn (the masters that serve a slot when the first step is
// taken, after the slot map was read again). SCAN's own promises hold on each master: a key
// present for the whole scan is returned at least once; a key may be returned more than once
// (while the server resizes its table); keys added or removed meanwhile may or may not be. A
// master that fails over during the scan fails it. A scan belongs to one thread and must not
// outlive the client that made it.
class KeyScan {
 public:
  virtual ~KeyScan() = default;
  // The keys of the next step, as many as the server gave (COUNT is a hint to it; a step may
  // return none while more follow); none once done(). Fails when a node could not be
  // reached or read in time, refused the command (its error reply's text), or answered
  // something that is no SCAN reply; the scan cannot go on after a failure.
  [[nodiscard]] virtual Result<std::vector<std::string>> Next() = 0;
  // Whether every node has been scanned to its end.
  virtual bool done() const = 0;
};

// The Redis operations of the platform's components, on one node or on a cluster. Safe for
// use from any number of threads at once. A missing key or field fails with NilError(); a
// command the server refuses fails with the server's text ("WRONGTYPE ..."); a server that
// cannot be reached fails with ErrorKind::kUnavailable, a time-out with kDeadlineExceeded.
// Nothing is retried except the redirections of a cluster.
//
// Commands sent (key, field and value words are passed unchanged):
//   Del            DEL key ...                  -> number of keys removed
//   Exists         EXISTS key ...               -> number of the given keys that exist
//   Get            GET key                      -> value
//   HDel           HDEL key field ...           -> number of fields removed
//   HGet           HGET key field               -> value
//   HGetAll        HGETALL key                  -> field to value; empty for a missing key
//   HMGet          HMGET key field ...          -> one entry per field, nullopt if missing
//   HMSet          HMSET key field value ...    -> true
//   HSet           HSET key field value ...     -> number of fields added
//   HSetNX         HSETNX key field value       -> whether the field was set
//   Set            SET key value [EX s | PX ms | KEEPTTL]             -> "OK"
//   SetNX          SETNX key value, or SET key value (EX s | PX ms | KEEPTTL) NX
//                                               -> whether the key was set
//   MakePipeline   nothing until Exec; then the queued commands in one write
//   MakeTxPipeline as MakePipeline, wrapped in MULTI and EXEC
//   Ping           PING (a cluster: any master) -> fails unless the server answers PONG
//   Scan           nothing until KeyScan::Next; then SCAN cursor MATCH pattern COUNT count,
//                  on each node in turn (a cluster: CLUSTER SLOTS first)
// Expiration of Set and SetNX: 0 none (SetNX then sends SETNX); kKeepTTL sends KEEPTTL; a
// positive whole number of seconds EX seconds; any other positive duration PX with whole
// milliseconds (at least 1); Set ignores other negative values, SetNX passes them on as PX for
// the server to refuse.
class Client {
 public:
  virtual ~Client() = default;

  [[nodiscard]] virtual Result<int64_t> Del(const std::vector<std::string>& keys) = 0;
  [[nodiscard]] virtual Result<int64_t> Exists(const std::vector<std::string>& keys) = 0;
  [[nodiscard]] virtual Result<std::string> Get(std::string_view key) = 0;
  [[nodiscard]] virtual Result<int64_t> HDel(std::string_view key,
                                             const std::vector<std::string>& fields) = 0;
  [[nodiscard]] virtual Result<std::string> HGet(std::string_view key, std::string_view field) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> HGetAll(
      std::string_view key) = 0;
  [[nodiscard]] virtual Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) = 0;
  [[nodiscard]] virtual Result<bool> HMSet(std::string_view key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Result<int64_t> HSet(std::string_view key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Result<bool> HSetNX(std::string_view key, std::string_view field,
                                            std::string_view value) = 0;
  virtual std::unique_ptr<Pipeline> MakePipeline() = 0;
  [[nodiscard]] virtual Result<std::string> Set(std::string_view key, std::string_view value,
                                                std::chrono::nanoseconds expiration) = 0;
  [[nodiscard]] virtual Result<bool> SetNX(std::string_view key, std::string_view value,
                                           std::chrono::nanoseconds expiration) = 0;
  virtual std::unique_ptr<Pipeline> MakeTxPipeline() = 0;
  // Bounded by the connect and read time-outs of the client's options (and a cluster's
  // slot-map reading when it has none yet).
  [[nodiscard]] virtual Status Ping() = 0;
  // `pattern` is a glob as SCAN's MATCH takes it (GlobEscape quotes a literal part); `count`
  // of at least 1 is the hint of each step. Each step is one command, bounded by the
  // client's time-outs.
  virtual std::unique_ptr<KeyScan> Scan(std::string pattern, int count) = 0;
};

inline constexpr std::chrono::nanoseconds kKeepTTL{-1};

// `text` as a glob pattern that matches it alone: the characters that SCAN's MATCH reads as
// special ("*", "?", "[", "]", "\\") get a backslash before them.
std::string GlobEscape(std::string_view text);

}  // namespace marrick::redis
