#include "delay/decision.h"

namespace marrick::delay {

Seen See(const RecordRead& read, int64_t process_instance_key, int64_t element_instance_key) {
  if (!read.known) return Seen{.kind = Seen::Kind::kUnknown};
  if (!read.text) return Seen{.kind = Seen::Kind::kNone};
  auto record = ParseDeadlineRecord(*read.text);
  if (!record || !record->IsFor(process_instance_key, element_instance_key)) {
    return Seen{.kind = Seen::Kind::kForeign, .text = *read.text};
  }
  if (record->completed) return Seen{.kind = Seen::Kind::kCompleted};
  return Seen{.kind = Seen::Kind::kOwn,
              .wake_ms = record->wake_ms,
              .holder = std::move(record->holder),
              .text = *read.text};
}

namespace {

using Act = Decision::Act;
using Write = Decision::Write;

// A job's own record, for a wait that follows its wake-up `wake_ms`.
Decision FollowOwn(Holder holder, int64_t wake_ms) {
  switch (holder) {
    case Holder::kSelf:
      return {Act::kWait, wake_ms, Write::kNone};
    case Holder::kNobody:
    case Holder::kDead:
      return {Act::kWait, wake_ms, Write::kReplace};  // taken over
    case Holder::kAlive:
      return {Act::kDropHeld, wake_ms, Write::kNone};
    case Holder::kUnknown:
      // Perhaps held elsewhere: waited for here too, from memory; the record is left alone.
      return {Act::kWait, wake_ms, Write::kNone};
  }
  return {Act::kWait, wake_ms, Write::kNone};
}

}  // namespace

Decision Admit(const Seen& record, Holder holder, int64_t now_ms) {
  switch (record.kind) {
    case Seen::Kind::kUnknown:
    case Seen::Kind::kNone:
      return {Act::kResolve, 0, Write::kCreate};
    case Seen::Kind::kForeign:
      return {Act::kResolve, 0, Write::kReplace};
    case Seen::Kind::kCompleted:
      return {Act::kDropCompleted, 0, Write::kNone};
    case Seen::Kind::kOwn:
      // Due: whoever holds it, this copy completes it; the engine refuses a second completion.
      if (record.wake_ms <= now_ms) return {Act::kWait, record.wake_ms, Write::kNone};
      return FollowOwn(holder, record.wake_ms);
  }
  return {Act::kResolve, 0, Write::kCreate};
}

Decision Follow(const Seen& found, Holder holder, int64_t wake_ms) {
  switch (found.kind) {
    case Seen::Kind::kUnknown:
    case Seen::Kind::kNone:
      // Vanished, or not read: written again (where there is none) once Redis answers.
      return {Act::kWait, wake_ms, Write::kCreate};
    case Seen::Kind::kForeign:
      return {Act::kWait, wake_ms, Write::kReplace};
    case Seen::Kind::kCompleted:
      return {Act::kDropCompleted, 0, Write::kNone};
    case Seen::Kind::kOwn:
      break;
  }
  if (found.wake_ms < wake_ms) {
    // An earlier period of the job: the wait began there, and ends then.
    return FollowOwn(holder, found.wake_ms);
  }
  // Written after this wait began (a copy that found no record, as after Redis lost its
  // data), or the same wake-up: this wait keeps its time, and its record replaces that one.
  if (holder == Holder::kSelf && found.wake_ms == wake_ms)
    return {Act::kWait, wake_ms, Write::kNone};
  return {Act::kWait, wake_ms, Write::kReplace};
}

}  // namespace marrick::delay
