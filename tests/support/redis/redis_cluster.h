#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "redis/redis_server.h"

namespace marrick::testing {

struct RedisClusterOptions {
  std::string password;        // of every node; empty: none
  bool replicas = false;       // a replica for each master
  int node_timeout_ms = 5000;  // how long a master may not answer before its replica takes over
};

// A cluster of three masters on loopback, with a replica each when asked for, made with
// redis-cli --cluster create. Launch returns once every node reports the cluster ok and all
// nodes agree on who serves every slot. The masters are nodes 0 to 2, their replicas (if
// any) 3 to 5.
class RedisCluster {
 public:
  static constexpr int kNodes = 3;  // masters
  static constexpr int kSlots = 16384;

  [[nodiscard]] static Result<std::unique_ptr<RedisCluster>> Launch(
      RedisClusterOptions options = {});

  RedisServer& node(int i) { return *nodes_.at(i); }
  const RedisServer& node(int i) const { return *nodes_.at(i); }
  int size() const { return static_cast<int>(nodes_.size()); }
  // Every node's address, the seed list of a cluster client.
  std::vector<std::string> addresses() const;

  [[nodiscard]] Result<std::string> NodeId(int i) const;
  // The node that serves the slot, as a running node sees it.
  [[nodiscard]] Result<int> OwnerOf(int slot) const;
  // The slot of a key, as the server computes it.
  [[nodiscard]] Result<int> KeySlot(const std::string& key) const;

  // Moves a slot with all its keys to node `to` and tells every node.
  [[nodiscard]] Status MoveSlot(int slot, int to);
  // The steps of a move, for tests that look at a slot while it migrates: mark the slot
  // importing on `to` and migrating on its owner; move some keys; assign the slot to `to` on
  // every node and wait until all agree.
  [[nodiscard]] Status BeginSlotMigration(int slot, int to);
  [[nodiscard]] Status MigrateKeys(int from, int to, const std::vector<std::string>& keys);
  [[nodiscard]] Status FinishSlotMigration(int slot, int to);

  // Waits until every running node reports the cluster ok and all give the same slot map
  // (after a master was stopped: once its replica took over).
  [[nodiscard]] Status WaitUntilConsistent() const;

 private:
  explicit RedisCluster(RedisClusterOptions options) : options_(std::move(options)) {}
  [[nodiscard]] Result<redis::Reply> Checked(int node, const redis::Command& command) const;
  int AnyRunning() const;  // a node still running, for questions any node answers

  RedisClusterOptions options_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace marrick::testing
