/*
 * Reads deadline records and holders' heartbeats from Redis in pipelines. Read takes one key
 * straight from the filter or walks a scan, and readStep fetches each step's values, drops what is
 * no pending wait, applies the filter and passes the rest to the callback. HolderLookup answers
 * from a map that Lookup fills, so Lookup has to come before Find for the same waits. The first
 * failure ends a reading, and the counts then hold what was met up to it.
 */
#include "waits/wait_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

namespace marrick::waits {
namespace {

// The job key a record key names: decimal, as DeadlineKeys::Record writes it, and nothing
// else ("007" and "+7" are no job keys).
std::optional<int64_t> JobKeyOf(std::string_view suffix) {
  int64_t key = 0;
  auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), key);
  // from_chars reads "007" to its end as 7, so only printing the number back and comparing refuses
  // it.
  if (ec != std::errc() || end != suffix.data() + suffix.size() || std::to_string(key) != suffix) {
    return std::nullopt;
  }
  return key;
}

// The words that read a value, at most kMaxValueBytes and one more byte, so that a longer
// value shows as one.
redis::Command ReadValue(const std::string& key) {
  // GETRANGE includes its end, so 0 to 255 returns up to 256 bytes, and a text of 256 tells that
  // the value is over the limit.
  return {"GETRANGE", key, "0", std::to_string(kMaxValueBytes)};
}

// The error with what was being read named first; its kind (a time-out, a server out of
// reach) stays.
Error Reading(std::string_view what, const Error& error) {
  return Error(fmt::format("{}: {}", what, error.text()), error.kind());
}

Error Refused(std::string_view key, const redis::Reply& reply) {
  if (reply.IsError()) return Error(fmt::format("reading {}: {}", key, reply.text));
  return Error(fmt::format("reading {}: unexpected reply", key));
}

}  // namespace

// Conditions that are set must all hold; one left unset passes every wait.
bool WaitFilter::Passes(const RecordedWait& wait) const {
  if (job && wait.job_key != *job) return false;
  if (process_instance && (wait.legacy || wait.process_instance_key != *process_instance)) {
    return false;
  }
  return !due_by_ms || wait.wake_ms <= *due_by_ms;
}

WaitReader::WaitReader(redis::Client& redis, delay::DeadlineKeys keys, int scan_count)
    : redis_(redis),
      keys_(std::move(keys)),
      record_prefix_(keys_.prefix() + "deadline:"),
      scan_count_(scan_count) {}

// Unless reading fails, the callback runs once for a single job, even when it has no record, and
// otherwise once per scan step, even for a step without keys.
Status WaitReader::Read(const WaitFilter& filter, const Batch& each) {
  if (filter.job) {
    const std::pair<std::string, int64_t> one[] = {{keys_.Record(*filter.job), *filter.job}};
    return readStep(one, filter, each);
  }
  // Unescaped, a prefix with a character such as * or [ would be taken as a pattern and match
  // other keys.
  const std::string pattern = redis::GlobEscape(record_prefix_) + "*";
  auto scan = redis_.Scan(pattern, scan_count_);
  std::vector<std::pair<std::string, int64_t>> step;
  while (!scan->done()) {
    auto keys = scan->Next();
    if (!keys) return Fail(Reading("scanning " + pattern, keys.error()));
    step.clear();
    for (std::string& key : *keys) {
      // The prefix is tested first because substr throws when the key is shorter than the prefix.
      auto job_key = std::string_view(key).starts_with(record_prefix_)
                         ? JobKeyOf(std::string_view(key).substr(record_prefix_.size()))
                         : std::nullopt;
      if (!job_key) {
        ++counts_.not_records;
        continue;
      }
      step.emplace_back(std::move(key), *job_key);
    }
    if (auto read = readStep(step, filter, each); !read) return read;
  }
  return {};
}

Status WaitReader::readStep(std::span<const std::pair<std::string, int64_t>> keys,
                            const WaitFilter& filter, const Batch& each) {
  std::vector<RecordedWait> waits;
  if (!keys.empty()) {
    auto pipeline = redis_.MakePipeline();
    for (const auto& [key, job_key] : keys) pipeline->Queue(ReadValue(key));
    auto replies = pipeline->Exec();
    // A failed pipeline belongs to no single key, so the first one is named for the whole step.
    if (!replies) return Fail(Reading("reading " + keys[0].first, replies.error()));
    for (size_t i = 0; i < keys.size(); ++i) {
      const redis::Reply& reply = (*replies)[i];
      if (reply.type != redis::Reply::Type::kString) return Fail(Refused(keys[i].first, reply));
      ++counts_.keys;
      // A key gone since the scan named it reads as empty; no record is.
      if (reply.text.empty()) continue;
      // An overlong value arrives cut off, so it is refused by its size and never parsed as a
      // fragment.
      auto record = reply.text.size() > kMaxValueBytes ? std::nullopt
                                                       : delay::ParseDeadlineRecord(reply.text);
      if (!record) {
        ++counts_.not_records;
        continue;
      }
      // This comes before the filter, so tombstones are counted whatever the filter asks for.
      if (record->completed) {
        ++counts_.tombstones;
        continue;
      }
      RecordedWait wait{.job_key = keys[i].second,
                        .wake_ms = record->wake_ms,
                        .holder = std::move(record->holder),
                        .process_instance_key = record->process_instance_key,
                        .element_instance_key = record->element_instance_key,
                        .legacy = record->legacy};
      if (!filter.Passes(wait)) continue;
      ++counts_.waits;
      waits.push_back(std::move(wait));
    }
  }
  return each(waits);
}

HolderLookup::HolderLookup(redis::Client& redis, delay::DeadlineKeys keys, size_t max_kept)
    : redis_(redis), keys_(std::move(keys)), max_kept_(max_kept) {}

Status HolderLookup::Lookup(std::span<const RecordedWait> waits) {
  auto unknown = [&] {
    std::vector<std::string> holders;
    std::unordered_set<std::string_view> seen;
    for (const RecordedWait& wait : waits) {
      if (wait.holder.empty() || known_.contains(wait.holder)) continue;
      if (seen.insert(wait.holder).second) holders.push_back(wait.holder);
    }
    return holders;
  };
  std::vector<std::string> holders = unknown();
  if (holders.empty()) return {};
  // Clearing also forgets holders of these waits that were known, so the list is built again. With
  // 4096 allowed, 4000 kept and 200 new, the map is emptied and every holder of this call is asked
  // for, even if they alone pass the limit.
  if (known_.size() + holders.size() > max_kept_) {
    known_.clear();
    holders = unknown();
  }
  auto pipeline = redis_.MakePipeline();
  for (const std::string& holder : holders) {
    const std::string key = keys_.Heartbeat(holder);
    pipeline->Queue({"EXISTS", key});
    pipeline->Queue(ReadValue(key));
  }
  auto replies = pipeline->Exec();
  if (!replies) {
    return Fail(Reading("reading " + keys_.Heartbeat(holders[0]), replies.error()));
  }
  for (size_t i = 0; i < holders.size(); ++i) {
    // Replies come in the order queued, two per holder: the holder at index 3 has its replies at 6
    // and 7.
    const redis::Reply& exists = (*replies)[2 * i];
    const redis::Reply& value = (*replies)[2 * i + 1];
    if (exists.type != redis::Reply::Type::kInteger) {
      return Fail(Refused(keys_.Heartbeat(holders[i]), exists));
    }
    if (value.type != redis::Reply::Type::kString) {
      return Fail(Refused(keys_.Heartbeat(holders[i]), value));
    }
    // EXISTS decides, since GETRANGE returns an empty text both for a missing key and for an empty
    // value.
    HolderState state{.alive = exists.integer > 0};
    if (state.alive) state.host = value.text.substr(0, kMaxValueBytes);
    known_.insert_or_assign(holders[i], std::move(state));
  }
  return {};
}

// The pointer is good only until the next Lookup, which may clear the map.
const HolderState* HolderLookup::Find(const std::string& holder) const {
  auto found = known_.find(holder);
  return found == known_.end() ? nullptr : &found->second;
}

}  // namespace marrick::waits
