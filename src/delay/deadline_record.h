#pragma once

// The texts of the deadline records in Redis, and their keys.
//
//   <prefix>deadline:<job key>  a waiting job's record, "<wake-up ms> <holder> <process
//                               instance key> <element instance key>" (the holder is empty
//                               once nobody holds the job), or the tombstone of a completed
//                               job, "done <process instance key> <element instance key>".
//                               The earlier form "<wake-up ms> <holder>" is still read.
//   <prefix>instance:<id>       an instance's heartbeat, "<host name> <pid>".
//
// Every number is a decimal integer; the prefix is a setting ("marrick:" by default), so
// that environments sharing one Redis keep apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrick::delay {

struct DeadlineRecord {
  int64_t wake_ms = 0;  // the wake-up, unix milliseconds (none in a tombstone)
  std::string holder;   // the holding instance's id; empty: none
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  bool completed = false;  // a tombstone: the job was completed
  // Written in the earlier form, which names no instance keys: it cannot be checked against
  // a job and is taken as the job's own for the rest of its life.
  bool legacy = false;

  // Whether the record was written for the job of these instance keys. Job keys start
  // again at the same number when an engine cluster is recreated, so the job key alone
  // does not tell.
  bool IsFor(int64_t process_instance_key, int64_t element_instance_key) const {
    return legacy || (this->process_instance_key == process_instance_key &&
                      this->element_instance_key == element_instance_key);
  }
};

// What Redis answered for one key: a text, nothing, or nothing known (an error reply, or no
// answer at all). An error reply is never taken for "none".
struct RecordRead {
  bool known = false;
  std::optional<std::string> text;  // when known: the value, or nullopt for no key

  static RecordRead Unknown() { return {}; }
  static RecordRead None() { return {.known = true}; }
  static RecordRead Text(std::string text) { return {.known = true, .text = std::move(text)}; }
  bool operator==(const RecordRead&) const = default;
};

// Whether an instance lives, as its heartbeat says; unknown when Redis did not say.
enum class Liveness { kAlive, kDead, kUnknown };

// The record's text and back; nullopt for a text that is no record.
std::string FormatDeadlineRecord(const DeadlineRecord& record);
std::optional<DeadlineRecord> ParseDeadlineRecord(std::string_view text);

// The keys of one deployment.
class DeadlineKeys {
 public:
  static constexpr std::string_view kDefaultPrefix = "marrick:";
  explicit DeadlineKeys(std::string prefix = std::string(kDefaultPrefix))
      : prefix_(std::move(prefix)) {}

  std::string Record(int64_t job_key) const;
  std::string Heartbeat(std::string_view instance_id) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

}  // namespace marrick::delay
