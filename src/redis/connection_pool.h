#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "redis/connection.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace marrick::redis {

// The connections to one server, shared by any number of threads. Each exchange takes a
// connection of its own: an idle one that still looks alive, else a new one while fewer than
// the pool size are open, else it waits for one to come free (up to the wait time-out).
// Connections are dialled lazily, and a connection whose exchange failed is dropped, so a
// server that went away and came back is reached again by the next exchange.
class ConnectionPool {
 public:
  ConnectionPool(std::string address, ConnectOptions connect, PoolOptions pool);

  // One exchange on one connection: the commands are written together and one reply per
  // command is read back.
  [[nodiscard]] Result<std::vector<Reply>> DoAll(std::span<const Command> commands);
  [[nodiscard]] Result<Reply> Do(const Command& command);

  // Closes the idle connections; busy ones close when their exchange ends. Every exchange
  // after it fails with "redis: client is closed", and so does a second Close.
  [[nodiscard]] Status Close();

  const std::string& address() const { return address_; }
  int size() const { return size_; }

 private:
  [[nodiscard]] Result<std::unique_ptr<Connection>> Acquire();
  void Release(std::unique_ptr<Connection> conn);

  const std::string address_;
  const ConnectOptions connect_;
  const int size_;
  const std::chrono::milliseconds wait_timeout_;

  std::mutex mutex_;
  std::condition_variable freed_;                  // a connection came back or a slot opened
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  int open_ = 0;                                   // idle, busy or being dialled; guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
};

inline constexpr std::string_view kClosedText = "redis: client is closed";

}  // namespace marrick::redis
