/*
 * Turns a deadline record into its one-line text and back, and builds the Redis keys. The parser
 * picks the form by the number of blank-separated fields, so formatter and parser must change
 * together, and a holder must contain no blank.
 */
#include "delay/deadline_record.h"

#include <charconv>
#include <vector>

namespace marrick::delay {

namespace {

constexpr std::string_view kCompleted = "done";

// Empty fields are kept: a record with an empty holder, "5  7 8", yields "5", "", "7" and "8",
// still four fields.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t blank = text.find(' ');
    fields.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    text.remove_prefix(blank + 1);
  }
}

// The whole text must be a number in range. "12x" fails although out has been set to 12 by then,
// so out counts only when this returns true.
bool Integer(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string FormatDeadlineRecord(const DeadlineRecord& record) {
  const std::string instance = std::to_string(record.process_instance_key) + " " +
                               std::to_string(record.element_instance_key);
  // Tested before legacy, so a tombstone is written with both instance keys whatever that flag
  // says.
  if (record.completed) return std::string(kCompleted) + " " + instance;
  if (record.legacy) return std::to_string(record.wake_ms) + " " + record.holder;
  return std::to_string(record.wake_ms) + " " + record.holder + " " + instance;
}

std::optional<DeadlineRecord> ParseDeadlineRecord(std::string_view text) {
  const auto fields = Fields(text);
  DeadlineRecord record;
  // One bad number rejects the whole text, so a half-filled record is not returned.
  switch (fields.size()) {
    case 2:
      record.legacy = true;
      if (!Integer(fields[0], record.wake_ms)) return std::nullopt;
      record.holder = fields[1];
      return record;
    case 3:
      record.completed = true;
      if (fields[0] != kCompleted || !Integer(fields[1], record.process_instance_key) ||
          !Integer(fields[2], record.element_instance_key)) {
        return std::nullopt;
      }
      return record;
    case 4:
      if (!Integer(fields[0], record.wake_ms) || !Integer(fields[2], record.process_instance_key) ||
          !Integer(fields[3], record.element_instance_key)) {
        return std::nullopt;
      }
      record.holder = fields[1];
      return record;
    default:
      return std::nullopt;
  }
}

std::string DeadlineKeys::Record(int64_t job_key) const {
  return prefix_ + "deadline:" + std::to_string(job_key);
}

std::string DeadlineKeys::Heartbeat(std::string_view instance_id) const {
  return prefix_ + "instance:" + std::string(instance_id);
}

}  // namespace marrick::delay
