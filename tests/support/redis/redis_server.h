#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "errors/error.h"
#include "redis/connection.h"
#include "redis/reply.h"

namespace marrick::testing {

struct RedisServerOptions {
  std::string password;  // requirepass; empty: none
  bool cluster = false;  // cluster-enabled; the port plus 10000 (the cluster bus) is free too
  int cluster_node_timeout_ms = 5000;  // how long a node may not answer before it fails over
};

// A redis-server of a test: its own temporary directory, a free loopback port, no
// persistence. Launch returns once the server answers PING; the destructor stops it and
// removes the directory.
class RedisServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RedisServer>> Launch(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  int port() const { return port_; }
  const std::string& password() const { return options_.password; }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Runs one command on a new authenticated connection. A refused command is a reply of
  // type kError, not a failure.
  [[nodiscard]] Result<redis::Reply> Command(const redis::Command& command) const;
  // A connection of its own, authenticated (for MONITOR and the like).
  [[nodiscard]] Result<std::unique_ptr<redis::Connection>> Connect() const;

  // Stops the server and returns once the process is gone (its data with it).
  [[nodiscard]] Status Stop();
  // Starts it again on the same port and returns once it answers.
  [[nodiscard]] Status Start();

  // Stalls the server (SIGSTOP): its connections stay open and nothing answers, as with a
  // server that hangs. Resume (SIGCONT) lets it answer again.
  void Pause() const;
  void Resume() const;

 private:
  RedisServer(RedisServerOptions options, std::string dir, int port);
  [[nodiscard]] Status WaitUntilAnswering();

  RedisServerOptions options_;
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

// A loopback TCP port that nothing listens on right now (and, if asked, whose cluster bus
// port, plus 10000, is free too).
[[nodiscard]] Result<int> FreePort(bool with_cluster_bus = false);

}  // namespace marrick::testing
