#pragma once

#include <string>

#include "redis/command_client.h"
#include "redis/connection_pool.h"

namespace marrick::redis {

// The client of one Redis server: every command goes to the one address, on a connection of
// the pool.
class RedisClient final : public CommandClient {
 public:
  RedisClient(std::string address, ConnectOptions connect, PoolOptions pool);

  Status Close() override;

 protected:
  Result<Reply> Send(const Command& command) override;
  Result<std::vector<Reply>> SendPipeline(const std::vector<Command>& commands, bool tx) override;
  Result<std::vector<std::string>> ScanNodes() override;
  Result<Reply> SendToNode(const std::string& address, const Command& command) override;

 private:
  ConnectionPool pool_;
};

}  // namespace marrick::redis
