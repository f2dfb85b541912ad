#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "redis/options.h"
#include "redis/reply.h"

struct redisContext;

namespace marrick::redis {

// One blocking connection to one server, used by one thread at a time. Once an exchange
// fails (I/O error, time-out, protocol error) the connection is broken for good: the pool
// drops it and dials a new one.
//
// Errors: a server that cannot be reached or that closes the connection gives
// ErrorKind::kUnavailable, a time-out ErrorKind::kDeadlineExceeded. A reply in which the
// server refuses a command is not an error here (Reply::Type::kError).
class Connection {
 public:
  // Connects to "host:port" ("[v6]:port" for IPv6 literals), then authenticates and selects
  // the database as the options say.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Dial(std::string_view address,
                                                                const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply.
  [[nodiscard]] Result<Reply> Do(const Command& command);
  // Sends all commands in one write and reads one reply per command, in order. An empty
  // command (no words) is refused before anything is sent: the server would never answer it.
  [[nodiscard]] Result<std::vector<Reply>> DoAll(std::span<const Command> commands);
  // Reads the next reply without sending anything (a stream such as MONITOR's).
  [[nodiscard]] Result<Reply> Read();

  bool broken() const;
  // False when the server has closed the connection or sent something unasked while it sat
  // idle. Checked without blocking, so a pool never hands out a connection it knows is dead.
  bool LooksAlive() const;
  const std::string& address() const { return address_; }

 private:
  Connection(std::string address, redisContext* context);
  // Records the failure of the exchange that just failed (errno still set) and returns it.
  Error Broke();

  std::string address_;
  redisContext* context_;
  std::optional<Error> failure_;  // the first failed exchange; the connection is dead after it
};

// Splits "host:port" or "[v6]:port"; fails with a clear error on anything else.
[[nodiscard]] Result<std::pair<std::string, int>> SplitAddress(std::string_view address);
// The address of a host and port, brackets added for IPv6 literals.
std::string JoinAddress(std::string_view host, int port);

}  // namespace marrick::redis
