#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "redis/key_slot.h"
#include "redis/reply.h"

namespace marrick::redis {

// Which master serves each slot of a cluster.
class SlotMap {
 public:
  SlotMap() : owner_(kSlotCount, -1) {}

  // The map from a CLUSTER SLOTS reply. A master listed without an address (empty or "?": it
  // does not know its own) is taken to be on queried_host, the host the reply came from.
  [[nodiscard]] static Result<SlotMap> FromClusterSlots(const Reply& reply,
                                                        std::string_view queried_host);

  // The address of the master of a slot; empty when no node serves it.
  const std::string& MasterOf(int slot) const;
  // Every master address, each once.
  const std::vector<std::string>& masters() const { return masters_; }
  bool empty() const { return masters_.empty(); }

  // Records that a slot is now served by the master at address (after a MOVED redirection).
  void Assign(int slot, const std::string& address);

 private:
  int IndexOf(const std::string& address);

  std::vector<std::string> masters_;
  std::vector<int> owner_;  // per slot an index into masters_, -1 for none
};

}  // namespace marrick::redis
