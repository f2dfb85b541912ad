/*
 * Implements the CommandClient hooks for a single server by passing each of them to one
 * ConnectionPool. Only a transaction needs more work, since its commands must be framed by MULTI
 * and EXEC.
 */
#include "redis/redis_client.h"

namespace marrick::redis {

RedisClient::RedisClient(std::string address, ConnectOptions connect, PoolOptions pool)
    : pool_(std::move(address), std::move(connect), pool) {}

Status RedisClient::Close() {
  return pool_.Close();
}

Result<Reply> RedisClient::Send(const Command& command) {
  return pool_.Do(command);
}

Result<std::vector<std::string>> RedisClient::ScanNodes() {
  return std::vector<std::string>{pool_.address()};
}

// The one server is the only node there is.
Result<Reply> RedisClient::SendToNode(const std::string&, const Command& command) {
  return pool_.Do(command);
}

Result<std::vector<Reply>> RedisClient::SendPipeline(const std::vector<Command>& commands,
                                                     bool tx) {
  if (!tx) return pool_.DoAll(commands);
  std::vector<Command> wrapped;
  wrapped.reserve(commands.size() + 2);
  wrapped.push_back({"MULTI"});
  wrapped.insert(wrapped.end(), commands.begin(), commands.end());
  wrapped.push_back({"EXEC"});
  // The server ties a transaction to its connection, so the frame and the commands go in a single
  // DoAll. Three commands make five words lists and five replies, the first for MULTI and the last
  // for EXEC.
  auto replies = pool_.DoAll(wrapped);
  if (!replies) return Fail(replies.error());
  return TransactionReplies(std::move(*replies));
}

}  // namespace marrick::redis
