#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "redis/command_client.h"
#include "redis/connection_pool.h"
#include "redis/slot_map.h"

namespace marrick::redis {

// The client of a Redis cluster. A command goes to the master that serves the slot of its key
// (the second word; for EVAL and EVALSHA the first key), by the slot map read with CLUSTER SLOTS
// from the first node that answers (known masters first, then the seed addresses). Each master has
// a pool of its own.
//
// Redirections: MOVED records the slot's new master, sends the command there and has the whole
// map read again before a later command; ASK sends ASKING and then the command to the node
// named, once, leaving the map alone; TRYAGAIN (keys of a slot being migrated) tries again
// after a short pause. At most kMaxRedirections of them per command; after that the last
// error reply is the command's error. A node that cannot be reached fails the command and
// has the map read again before a later command.
//
// Keys of several slots: Del and Exists send one command per slot and add up the counts (not
// atomic across slots; a failure returns the first error, after the other slots may have
// been changed). A pipeline sends each master its commands in one write; a master that
// cannot be reached, or a slot no master serves, gives its commands error replies of that
// text while the other masters' replies stand (the call fails only when no master answered),
// and a command answered with a redirection or TRYAGAIN is sent again alone, as any command
// is. A connection failure or CLUSTERDOWN has the map read again before a later command, so
// that after a fail-over the commands reach the new master. A scan (Scan) goes through every
// master of the slot map read when it begins, one after the other. A transaction must
// keep to one slot, as the cluster itself requires; one with keys of several slots is refused
// before anything is sent.
class RedisClusterClient final : public CommandClient {
 public:
  static constexpr int kMaxRedirections = 5;

  // Dials nothing yet: the first command (NewRedisDB's PING) reads the slot map.
  RedisClusterClient(std::vector<std::string> seeds, ConnectOptions connect, PoolOptions pool);

  Status Close() override;

  // Reads the slot map again now.
  [[nodiscard]] Status ReloadSlots();

 protected:
  Result<Reply> Send(const Command& command) override;
  Result<std::vector<Reply>> SendPipeline(const std::vector<Command>& commands, bool tx) override;
  Result<int64_t> SendCount(std::string_view name, const std::vector<std::string>& keys) override;
  // Reads the slot map again, so that a scan visits the masters serving slots now.
  Result<std::vector<std::string>> ScanNodes() override;
  Result<Reply> SendToNode(const std::string& address, const Command& command) override;

 private:
  [[nodiscard]] Result<std::shared_ptr<ConnectionPool>> PoolFor(const std::string& address);
  // The master of the slot, or of any slot for -1; reads the map first if there is none yet.
  [[nodiscard]] Result<std::string> MasterFor(int slot);
  [[nodiscard]] Status ReloadLocked();  // needs reload_mutex_
  void ReloadIfWanted();
  void NoteMoved(int slot, const std::string& address);
  // One attempt at one node, with ASKING first when asking.
  [[nodiscard]] Result<Reply> SendTo(const std::string& address, const Command& command,
                                     bool asking);
  [[nodiscard]] Result<std::vector<Reply>> SendTransaction(const std::vector<Command>& commands);

  const std::vector<std::string> seeds_;
  const ConnectOptions connect_;
  const PoolOptions pool_;

  std::mutex mutex_;
  SlotMap slots_;                                                 // guarded by mutex_
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;  // guarded by mutex_
  bool closed_ = false;                                           // guarded by mutex_

  std::mutex reload_mutex_;  // one reading of the map at a time
  std::atomic<bool> reload_wanted_{false};
};

}  // namespace marrick::redis
