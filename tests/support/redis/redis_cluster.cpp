/*
 * Builds a cluster from separate redis-server processes and moves slots between its nodes for
 * tests. Launch starts the nodes, lets redis-cli join them, then waits in WaitUntilConsistent.
 * Questions and changes go through Checked, which turns error replies into failures. A slot move
 * runs in a fixed order: BeginSlotMigration marks both ends, MigrateKeys carries the keys over,
 * FinishSlotMigration assigns the slot and waits for agreement; MoveSlot does the whole sequence.
 */
#include "redis/redis_cluster.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "redis/child_process.h"

namespace marrick::testing {
namespace {

using namespace std::chrono_literals;
using redis::Reply;

// "start-end:port ..." of a CLUSTER SLOTS reply, sorted by start; equal texts mean equal maps.
Result<std::string> SlotMapText(const Reply& reply) {
  if (reply.type != Reply::Type::kArray) return Fail("CLUSTER SLOTS: not an array");
  std::vector<std::tuple<int64_t, int64_t, int64_t>> ranges;
  for (const auto& range : reply.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) {
      return Fail("CLUSTER SLOTS: bad range");
    }
    // The third element is the master, with its port second. Replicas come after it and are left
    // out, so a difference in how nodes list them does not count.
    ranges.emplace_back(range.elements[0].integer, range.elements[1].integer,
                        range.elements[2].elements[1].integer);
  }
  std::sort(ranges.begin(), ranges.end());
  std::string text;
  for (auto [start, end, port] : ranges) text += fmt::format("{}-{}:{} ", start, end, port);
  return text;
}

}  // namespace

Result<std::unique_ptr<RedisCluster>> RedisCluster::Launch(RedisClusterOptions options) {
  std::unique_ptr<RedisCluster> cluster(new RedisCluster(options));
  const int nodes = kNodes * (options.replicas ? 2 : 1);
  for (int i = 0; i < nodes; ++i) {
    auto node = RedisServer::Launch({.password = options.password,
                                     .cluster = true,
                                     .cluster_node_timeout_ms = options.node_timeout_ms});
    if (!node) return Fail(node.error());
    cluster->nodes_.push_back(std::move(*node));
  }
  std::vector<std::string> argv{"redis-cli", "--cluster", "create"};
  for (const auto& address : cluster->addresses()) argv.push_back(address);
  argv.insert(argv.end(), {"--cluster-replicas", options.replicas ? "1" : "0", "--cluster-yes"});
  if (!options.password.empty())
    argv.insert(argv.end(), {"-a", options.password, "--no-auth-warning"});
  std::string log = cluster->node(0).dir() + "/cluster-create.log";
  auto status = Run(argv, log, 60s);
  if (!status) return Fail(status.error());
  if (*status != 0) {
    return Fail(fmt::format("redis-cli --cluster create exited with {}: {}", *status, Tail(log)));
  }
  // redis-cli can finish before every node has learned the final state through gossip.
  if (auto ok = cluster->WaitUntilConsistent(); !ok) return Fail(ok.error());
  return cluster;
}

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) out.push_back(node->address());
  return out;
}

// Gives 0 when no node runs; the command then sent to node 0 brings the failure to the caller.
int RedisCluster::AnyRunning() const {
  for (int i = 0; i < size(); ++i) {
    if (nodes_[i]->running()) return i;
  }
  return 0;
}

// An error reply becomes a failure that names the node and the command; a node number out of range
// makes at() throw.
Result<Reply> RedisCluster::Checked(int node, const redis::Command& command) const {
  auto reply = nodes_.at(node)->Command(command);
  if (!reply) return Fail(reply.error());
  if (reply->IsError()) {
    return Fail(fmt::format("node {}: {}: {}", node, fmt::join(command, " "), reply->text));
  }
  return reply;
}

Result<std::string> RedisCluster::NodeId(int i) const {
  auto reply = Checked(i, {"CLUSTER", "MYID"});
  if (!reply) return Fail(reply.error());
  return reply->text;
}

Result<int> RedisCluster::KeySlot(const std::string& key) const {
  auto reply = Checked(AnyRunning(), {"CLUSTER", "KEYSLOT", key});
  if (!reply) return Fail(reply.error());
  return static_cast<int>(reply->integer);
}

// Takes the slot map of one running node and finds the range that holds the slot, both ends
// included. The master's port is enough to name the node, as they all share one loopback address.
Result<int> RedisCluster::OwnerOf(int slot) const {
  auto reply = Checked(AnyRunning(), {"CLUSTER", "SLOTS"});
  if (!reply) return Fail(reply.error());
  for (const auto& range : reply->elements) {
    if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
      int64_t port = range.elements[2].elements[1].integer;
      for (int i = 0; i < size(); ++i) {
        if (nodes_[i]->port() == port) return i;
      }
    }
  }
  return Fail(fmt::format("slot {} has no owner", slot));
}

Status RedisCluster::WaitUntilConsistent() const {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    std::string first_map;
    // A stopped node stays known to the others, so the full size is expected even while one is
    // down.
    const std::string known = fmt::format("cluster_known_nodes:{}", size());
    bool first = true;
    for (int i = 0; i < size() && ok; ++i) {
      if (!nodes_[i]->running()) continue;
      auto info = Checked(i, {"CLUSTER", "INFO"});
      auto slots = Checked(i, {"CLUSTER", "SLOTS"});
      if (!info || !slots) {
        last = !info ? info.error().text() : slots.error().text();
        ok = false;
        break;
      }
      auto map = SlotMapText(*slots);
      // A malformed reply ends the wait at once; the states handled around it are retried until
      // the deadline.
      if (!map) return Fail(map.error());
      if (info->text.find("cluster_state:ok") == std::string::npos ||
          info->text.find(known) == std::string::npos) {
        last = fmt::format("node {}: {}", i, info->text);
        ok = false;
      } else if (first) {
        first = false;
        first_map = *map;
      } else if (*map != first_map) {
        last = fmt::format("node {} sees {} but node 0 {}", i, *map, first_map);
        ok = false;
      }
    }
    if (ok) return {};
    std::this_thread::sleep_for(20ms);
  }
  return Fail(fmt::format("cluster not consistent: {}", last));
}

// Importing is set before migrating: once the owner is migrating, it sends clients on to `to` with
// ASK for keys it lacks, and `to` must be ready to take them. No key moves yet.
Status RedisCluster::BeginSlotMigration(int slot, int to) {
  auto from = OwnerOf(slot);
  if (!from) return Fail(from.error());
  auto from_id = NodeId(*from);
  auto to_id = NodeId(to);
  if (!from_id || !to_id) return Fail(!from_id ? from_id.error() : to_id.error());
  std::string s = std::to_string(slot);
  if (auto r = Checked(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", *from_id}); !r) {
    return Fail(r.error());
  }
  if (auto r = Checked(*from, {"CLUSTER", "SETSLOT", s, "MIGRATING", *to_id}); !r) {
    return Fail(r.error());
  }
  return {};
}

Status RedisCluster::MigrateKeys(int from, int to, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  // The empty text stands in the place of a single key, which MIGRATE requires when names follow
  // KEYS; 0 is the database and 5000 the time-out in milliseconds.
  redis::Command migrate{"MIGRATE", "127.0.0.1", std::to_string(node(to).port()), "", "0", "5000"};
  if (!options_.password.empty()) migrate.insert(migrate.end(), {"AUTH", options_.password});
  // KEYS takes everything after it as key names, so AUTH has to come before.
  migrate.push_back("KEYS");
  migrate.insert(migrate.end(), keys.begin(), keys.end());
  if (auto r = Checked(from, migrate); !r) return Fail(r.error());
  return {};
}

Status RedisCluster::FinishSlotMigration(int slot, int to) {
  auto from = OwnerOf(slot);
  auto to_id = NodeId(to);
  if (!from || !to_id) return Fail(!from ? from.error() : to_id.error());
  std::string s = std::to_string(slot);
  // The new owner first, then the old one, then the rest, as the cluster's own tools do.
  std::vector<int> order{to};
  if (*from != to) order.push_back(*from);
  // Moving from node 0 to node 2 gives the order 2, 0, 1.
  for (int i = 0; i < kNodes; ++i) {
    if (i != to && i != *from) order.push_back(i);
  }
  for (int i : order) {
    if (auto r = Checked(i, {"CLUSTER", "SETSLOT", s, "NODE", *to_id}); !r) return Fail(r.error());
  }
  return WaitUntilConsistent();
}

Status RedisCluster::MoveSlot(int slot, int to) {
  auto from = OwnerOf(slot);
  if (!from) return Fail(from.error());
  if (*from == to) return {};
  if (auto ok = BeginSlotMigration(slot, to); !ok) return ok;
  // MIGRATE deletes the keys it has moved, so the same query gives the next batch: 250 keys come
  // as 100, 100, 50, and an empty answer ends the loop. The migrating owner creates no new keys in
  // the slot, so the count only falls.
  while (true) {
    auto keys = Checked(*from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "100"});
    if (!keys) return Fail(keys.error());
    if (keys->elements.empty()) break;
    std::vector<std::string> names;
    for (const auto& k : keys->elements) names.push_back(k.text);
    if (auto ok = MigrateKeys(*from, to, names); !ok) return ok;
  }
  return FinishSlotMigration(slot, to);
}

}  // namespace marrick::testing
