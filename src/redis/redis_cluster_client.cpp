/*
 * Routes commands to the masters of a cluster and keeps the slot map that decides where they go.
 * Send, SendPipeline and SendTransaction first call ReloadIfWanted, then turn a key into a slot,
 * the slot into an address with MasterFor, and the address into a pool with PoolFor. Redirections
 * and failures correct the map or set reload_wanted_, which a later command acts on. mutex_ guards
 * the map and the pools and is not held during network exchanges; reload_mutex_ is, for the length
 * of a reload, and is taken before mutex_ when both are needed.
 */
#include "redis/redis_cluster_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <thread>

#include "redis/key_slot.h"

namespace marrick::redis {
namespace {

struct Redirection {
  bool moved;  // else ASK
  int slot;
  std::string address;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381". A node that does not know the
// address to announce leaves the host out (":6381"); it is then the host the command went to.
std::optional<Redirection> ParseRedirection(std::string_view text, const std::string& sent_to) {
  Redirection r;
  if (text.starts_with("MOVED ")) {
    r.moved = true;
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.moved = false;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + blank, r.slot);
  // The whole word must be a number, so "39x9" is rejected, and the range check keeps a bad slot
  // from reaching SlotMap::Assign through NoteMoved.
  if (ec != std::errc() || end != text.data() + blank || r.slot < 0 || r.slot >= kSlotCount) {
    return std::nullopt;
  }
  std::string_view address = text.substr(blank + 1);
  // "?:6381" becomes ":6381" and is then treated as an address without a host.
  if (address.starts_with("?:")) address.remove_prefix(1);
  if (!address.starts_with(":")) {
    r.address = std::string(address);
    return r;
  }
  auto sent = SplitAddress(sent_to);
  // A dummy host makes ":6381" splittable. If the command went to "node-a:7000", the result joins
  // "node-a" with 6381.
  auto port = SplitAddress(fmt::format("host{}", address));
  if (!sent || !port) return std::nullopt;
  r.address = JoinAddress(sent->first, port->second);
  return r;
}

// The second argument must already be in upper case, because only the first is converted.
bool EqualsUpper(std::string_view word, std::string_view upper) {
  return std::ranges::equal(
      word, upper, [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// A cluster has database 0 alone.
ConnectOptions WithoutDatabase(ConnectOptions options) {
  options.db = 0;
  return options;
}

// The slot of a command's key: its second word, or for a script (EVAL script numkeys key
// ...) its first key.
int SlotOf(const Command& command) {
  // A script with "0" keys falls through to the slot of its second word, the script text; having
  // no keys, it can run on whichever master that gives.
  if (command.size() > 3 &&
      (EqualsUpper(command[0], "EVAL") || EqualsUpper(command[0], "EVALSHA")) &&
      command[2] != "0") {
    return KeySlot(command[3]);
  }
  // A lone word such as PING yields -1, which MasterFor takes as "the first master will do".
  return command.size() > 1 ? KeySlot(command[1]) : -1;
}

}  // namespace

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, ConnectOptions connect,
                                       PoolOptions pool)
    : seeds_(std::move(seeds)), connect_(WithoutDatabase(std::move(connect))), pool_(pool) {}

Status RedisClusterClient::Close() {
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(std::string(kClosedText));
    closed_ = true;
    // The pools are copied so that closing them does not hold mutex_. With closed_ already set,
    // PoolFor cannot add another one behind the copy.
    pools = pools_;
  }
  for (auto& [address, pool] : pools) (void)pool->Close();
  return {};
}

Result<std::shared_ptr<ConnectionPool>> RedisClusterClient::PoolFor(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(std::string(kClosedText));
  // A new address gets an empty entry that the next line fills under the same lock, so two threads
  // cannot make two pools for one node. Constructing a pool dials nothing, which keeps the lock
  // short.
  auto& pool = pools_[address];
  if (!pool) pool = std::make_shared<ConnectionPool>(address, connect_, pool_);
  return pool;
}

Status RedisClusterClient::ReloadSlots() {
  std::lock_guard reload(reload_mutex_);
  return ReloadLocked();
}

Status RedisClusterClient::ReloadLocked() {
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mutex_);
    nodes = slots_.masters();
  }
  for (const auto& seed : seeds_) {
    // Seeds that are already known as masters are not asked twice.
    if (std::find(nodes.begin(), nodes.end(), seed) == nodes.end()) nodes.push_back(seed);
  }
  Error last("redis: no cluster node to ask for the slot map");
  for (const auto& node : nodes) {
    auto pool = PoolFor(node);
    // PoolFor fails only once the client is closed, so trying further nodes would be pointless.
    if (!pool) return Fail(pool.error());
    auto reply = (*pool)->Do({"CLUSTER", "SLOTS"});
    if (!reply) {
      last = reply.error();
      continue;
    }
    auto host = SplitAddress(node);
    if (!host) return Fail(host.error());
    auto map = SlotMap::FromClusterSlots(*reply, host->first);
    if (!map) {
      last = map.error();
      continue;
    }
    // The lock is taken only now, after the exchange, so other commands keep using the old map
    // while a node is being asked.
    std::lock_guard lock(mutex_);
    slots_ = std::move(*map);
    return {};
  }
  return Fail(last);
}

void RedisClusterClient::ReloadIfWanted() {
  if (!reload_wanted_.load()) return;
  // Whoever reads the map now does it for everyone; the others go on with the map they have.
  std::unique_lock reload(reload_mutex_, std::try_to_lock);
  if (!reload.owns_lock()) return;
  // The flag is cleared before the reading, not after it, so that a request raised by another
  // thread meanwhile is not lost. A failed reading sets it again.
  reload_wanted_ = false;
  if (!ReloadLocked()) reload_wanted_ = true;
}

Result<std::string> RedisClusterClient::MasterFor(int slot) {
  // The second round looks up the slot in the map that the first round loaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail(std::string(kClosedText));
      if (!slots_.empty()) {
        // The reference points into slots_, so the address is copied into the result while the
        // lock is still held.
        const std::string& master = slot < 0 ? slots_.masters().front() : slots_.MasterOf(slot);
        if (!master.empty()) return master;
        reload_wanted_ = true;
        return Fail(fmt::format("redis: no cluster node serves slot {}", slot));
      }
    }
    // mutex_ has been released by now, because ReloadLocked takes it itself. Threads that queue
    // here check the map again, so one successful reading serves them all.
    std::lock_guard reload(reload_mutex_);
    bool still_empty;
    {
      std::lock_guard lock(mutex_);
      still_empty = slots_.empty();
    }
    if (still_empty) {
      if (auto loaded = ReloadLocked(); !loaded) return Fail(loaded.error());
    }
  }
  return Fail("redis: no cluster slot map");
}

void RedisClusterClient::NoteMoved(int slot, const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    // The single slot is corrected at once, so commands for it go to the right node even before
    // the full reload.
    slots_.Assign(slot, address);
  }
  reload_wanted_ = true;
}

Result<Reply> RedisClusterClient::SendTo(const std::string& address, const Command& command,
                                         bool asking) {
  auto pool = PoolFor(address);
  if (!pool) return Fail(pool.error());
  if (!asking) return (*pool)->Do(command);
  // ASKING holds only for the next command on the same connection, so both must travel in one
  // DoAll.
  const Command asking_first[] = {{"ASKING"}, command};
  auto replies = (*pool)->DoAll(asking_first);
  if (!replies) return Fail(replies.error());
  // If ASKING itself was refused, its error is returned; otherwise the reply to the command is.
  return std::move((*replies)[(*replies)[0].IsError() ? 0 : 1]);
}

Result<Reply> RedisClusterClient::Send(const Command& command) {
  ReloadIfWanted();
  int slot = SlotOf(command);
  auto address = MasterFor(slot);
  if (!address) return Fail(address.error());
  bool asking = false;
  // With kMaxRedirections at 5, a command is sent at most six times, and the sixth reply is
  // returned whatever it says.
  for (int redirections = 0;; ++redirections) {
    auto reply = SendTo(*address, command, asking);
    if (!reply) {
      reload_wanted_ = true;
      return reply;
    }
    if (!reply->IsError() || redirections == kMaxRedirections) return reply;
    if (reply->text.starts_with("TRYAGAIN")) {
      // The pauses grow from 10 to 50 ms, 150 ms in total at most. Address and asking stay as they
      // are, so a retry after ASK sends ASKING again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (redirections + 1)));
      continue;
    }
    // CLUSTERDOWN is no redirection, so the reply is returned below and only later commands profit
    // from the reload.
    if (reply->text.starts_with("CLUSTERDOWN")) reload_wanted_ = true;
    auto redirection = ParseRedirection(reply->text, *address);
    if (!redirection) return reply;
    if (redirection->moved) NoteMoved(redirection->slot, redirection->address);
    // A MOVED that follows an ASK switches ASKING off again.
    asking = !redirection->moved;
    *address = redirection->address;
  }
}

Result<std::vector<std::string>> RedisClusterClient::ScanNodes() {
  // If another thread is already reading the map, this waits for it and then reads once more,
  // unlike ReloadIfWanted, which would skip.
  if (auto loaded = ReloadSlots(); !loaded) return Fail(loaded.error());
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(std::string(kClosedText));
  return slots_.masters();
}

Result<Reply> RedisClusterClient::SendToNode(const std::string& address, const Command& command) {
  auto pool = PoolFor(address);
  if (!pool) return Fail(pool.error());
  auto reply = (*pool)->Do(command);
  if (!reply) reload_wanted_ = true;
  return reply;
}

Result<int64_t> RedisClusterClient::SendCount(std::string_view name,
                                              const std::vector<std::string>& keys) {
  std::map<int, std::vector<std::string>> by_slot;
  // Keys with the same hash tag, such as "{a}1" and "{a}2", end up in one group and so in one
  // command.
  for (const auto& key : keys) by_slot[KeySlot(key)].push_back(key);
  // No keys at all also takes this way, leaving that case to the base class.
  if (by_slot.size() <= 1) return CommandClient::SendCount(name, keys);
  int64_t total = 0;
  for (const auto& [slot, slot_keys] : by_slot) {
    auto count = CommandClient::SendCount(name, slot_keys);
    if (!count) return count;
    total += *count;
  }
  return total;
}

Result<std::vector<Reply>> RedisClusterClient::SendPipeline(const std::vector<Command>& commands,
                                                            bool tx) {
  if (tx) return SendTransaction(commands);
  ReloadIfWanted();
  std::vector<Reply> replies(commands.size());
  // A command that could not go, or whose master did not answer, gets an error reply of
  // that text: the other masters' replies stand.
  auto failed = [&](size_t i, const Error& error) {
    replies[i] = Reply{.type = Reply::Type::kError, .text = error.text()};
  };
  std::map<std::string, std::vector<size_t>> by_master;
  std::optional<Error> no_master;
  for (size_t i = 0; i < commands.size(); ++i) {
    auto master = MasterFor(SlotOf(commands[i]));
    if (!master) {
      failed(i, master.error());
      no_master = master.error();
      continue;
    }
    // Indices are kept so that replies can return to their places: if commands 0 and 2 go to one
    // master and 1 to another, the first batch's second reply lands in replies[2].
    by_master[*master].push_back(i);
  }
  if (by_master.empty() && no_master) return Fail(*no_master);
  size_t unanswered = 0;
  // It stays empty for an empty pipeline, where unanswered and by_master.size() are both 0, so
  // that call returns no replies instead of failing.
  std::optional<Error> last;
  for (const auto& [master, indices] : by_master) {
    std::vector<Command> batch;
    for (size_t i : indices) batch.push_back(commands[i]);
    auto pool = PoolFor(master);
    auto batch_replies =
        pool ? (*pool)->DoAll(batch) : Result<std::vector<Reply>>(Fail(pool.error()));
    if (!batch_replies) {
      reload_wanted_ = true;
      ++unanswered;
      last = batch_replies.error();
      for (size_t i : indices) failed(i, batch_replies.error());
      continue;
    }
    for (size_t j = 0; j < indices.size(); ++j) {
      Reply& reply = (*batch_replies)[j];
      if (reply.IsError()) {
        // A fail-over: the map is read again before the next command.
        if (reply.text.starts_with("CLUSTERDOWN")) reload_wanted_ = true;
        if (reply.text.starts_with("TRYAGAIN") || ParseRedirection(reply.text, master)) {
          // Sent again alone, following the redirection as any command does.
          auto again = Send(commands[indices[j]]);
          if (again) {
            reply = std::move(*again);
          } else {
            reply = Reply{.type = Reply::Type::kError, .text = again.error().text()};
          }
        }
      }
      // The reply may by now be the one from the resend, and it keeps the position of the original
      // command.
      replies[indices[j]] = std::move(reply);
    }
  }
  // Nothing answered at all: the call fails with what went wrong, its kind kept (a time-out).
  if (unanswered == by_master.size() && last) return Fail(*last);
  return replies;
}

Result<std::vector<Reply>> RedisClusterClient::SendTransaction(
    const std::vector<Command>& commands) {
  int slot = -1;
  for (const auto& command : commands) {
    int s = SlotOf(command);
    // Commands without a key fit any slot and do not count; if none has a key, slot stays -1 and
    // the first master is used.
    if (s < 0) continue;
    if (slot >= 0 && s != slot) {
      return Fail("redis: a transaction in a cluster must keep to the keys of one slot");
    }
    slot = s;
  }
  std::vector<Command> wrapped;
  wrapped.reserve(commands.size() + 2);
  wrapped.push_back({"MULTI"});
  wrapped.insert(wrapped.end(), commands.begin(), commands.end());
  wrapped.push_back({"EXEC"});

  ReloadIfWanted();
  for (int redirections = 0;; ++redirections) {
    auto master = MasterFor(slot);
    if (!master) return Fail(master.error());
    auto pool = PoolFor(*master);
    if (!pool) return Fail(pool.error());
    auto replies = (*pool)->DoAll(wrapped);
    if (!replies) {
      reload_wanted_ = true;
      return Fail(replies.error());
    }
    // A command refused with MOVED while queued discarded the transaction, so nothing ran and
    // it can go to the new master whole.
    std::optional<Redirection> moved;
    // Only the first error counts: after a refused command, EXEC answers with an error of its own
    // that says nothing about the new master.
    for (const auto& reply : *replies) {
      if (!reply.IsError()) continue;
      auto r = ParseRedirection(reply.text, *master);
      if (r && r->moved) moved = r;
      break;
    }
    // Only MOVED leads to another round; replies with other errors, ASK and TRYAGAIN included, go
    // to TransactionReplies as they are.
    if (!moved || redirections == kMaxRedirections) return TransactionReplies(std::move(*replies));
    // This updates the map, so MasterFor finds the new master in the next round.
    NoteMoved(moved->slot, moved->address);
  }
}

}  // namespace marrick::redis
