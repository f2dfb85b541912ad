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

namespace marrick::redis {

// The text of the nil reply: the key or field does not exist. Errors of that kind carry
// ErrorKind::kRedisNil, so callers never compare texts.
inline constexpr std::string_view kNilText = "redis: nil";
inline Error NilError() { return Error(std::string(kNilText), ErrorKind::kRedisNil); }

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Commands queued and sent together when Exec runs.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command given as its words, such as {"HSET", "k", "f", "v"}.
  virtual void Queue(std::vector<std::string> command) = 0;
  // Sends every queued command and returns one reply text per command (integers in
  // decimal, arrays as JSON text); the first failed command's error fails the whole call.
  [[nodiscard]] virtual Result<std::vector<std::string>> Exec() = 0;
};

// The Redis operations of the platform's components, on one node or on a cluster. Safe for
// use from any number of threads at once. A missing key or field fails with NilError().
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
  // expiration: 0 for none; kKeepTTL keeps the key's time to live.
  [[nodiscard]] virtual Result<std::string> Set(std::string_view key, std::string_view value,
                                                std::chrono::nanoseconds expiration) = 0;
  [[nodiscard]] virtual Result<bool> SetNX(std::string_view key, std::string_view value,
                                           std::chrono::nanoseconds expiration) = 0;
  virtual std::unique_ptr<Pipeline> MakeTxPipeline() = 0;
};

inline constexpr std::chrono::nanoseconds kKeepTTL{-1};

}  // namespace marrick::redis
