/*
 * Turns a CLUSTER SLOTS reply into a slot-to-master table and keeps it current as slots move. Each
 * address is stored once in masters_, and owner_ holds an index into it per slot; FromClusterSlots
 * and Assign both get their indices from IndexOf. Addresses are only appended, so indices already
 * in owner_ stay valid.
 */
#include "redis/slot_map.h"

#include <fmt/format.h>

#include <algorithm>

#include "redis/connection.h"

namespace marrick::redis {
namespace {

// MasterOf returns a reference, so the empty answer needs an object that outlives the call.
const std::string kNone;

}  // namespace

Result<SlotMap> SlotMap::FromClusterSlots(const Reply& reply, std::string_view queried_host) {
  auto bad = [](std::string_view why) {
    return Fail(fmt::format("redis: unexpected CLUSTER SLOTS reply: {}", why));
  };
  if (reply.IsError()) return Fail(reply.text);
  if (reply.type != Reply::Type::kArray) return bad("not an array");
  SlotMap map;
  for (const auto& range : reply.elements) {
    // [start, end, [host, port, id, ...] of the master, replicas...]
    if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
        range.elements[0].type != Reply::Type::kInteger ||
        range.elements[1].type != Reply::Type::kInteger ||
        range.elements[2].type != Reply::Type::kArray || range.elements[2].elements.size() < 2 ||
        range.elements[2].elements[1].type != Reply::Type::kInteger) {
      return bad("malformed slot range");
    }
    int64_t start = range.elements[0].integer;
    int64_t end = range.elements[1].integer;
    // Has to come before the fill below, which writes through unchecked iterators.
    if (start < 0 || end >= kSlotCount || start > end) return bad("slot out of range");
    std::string host = range.elements[2].elements[0].text;
    if (host.empty() || host == "?") host = std::string(queried_host);
    int index =
        map.IndexOf(JoinAddress(host, static_cast<int>(range.elements[2].elements[1].integer)));
    // Both ends are inclusive, hence the + 1: a range from 0 to 5460 sets 5461 entries. A later
    // range overwrites an earlier one it overlaps.
    std::fill(map.owner_.begin() + start, map.owner_.begin() + end + 1, index);
  }
  if (map.masters_.empty()) return bad("no slot is served");
  return map;
}

const std::string& SlotMap::MasterOf(int slot) const {
  // at() throws std::out_of_range for a slot outside the table.
  int index = owner_.at(slot);
  return index < 0 ? kNone : masters_[index];
}

void SlotMap::Assign(int slot, const std::string& address) {
  owner_.at(slot) = IndexOf(address);
}

int SlotMap::IndexOf(const std::string& address) {
  auto it = std::find(masters_.begin(), masters_.end(), address);
  if (it != masters_.end()) return static_cast<int>(it - masters_.begin());
  masters_.push_back(address);
  return static_cast<int>(masters_.size() - 1);
}

}  // namespace marrick::redis
