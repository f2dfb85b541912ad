#pragma once

// What a job's deadline record means for the job: the rules that admission and the record
// keeper share, as pure functions of the record, the holder's liveness and the time. The
// code that reads the inputs from Redis and the code that carries the decision out live
// elsewhere (admission.h, record_keeper.h).
//
// Redis is a hint here, never a gate: a record tells a copy of a job when its wait ends and
// whether another live instance already waits for it. The engine refuses a second
// completion of a job, so a wait kept on a guess costs at most a refused command, while a
// wait dropped on a guess could end late. Hence:
//   - nothing known (an error reply, no answer) reads as no record: the job waits from memory;
//   - a copy activated at or after its recorded wake-up completes at once, whoever holds it;
//   - a holder never drops a wait because of a record written after its own.

#include <cstdint>
#include <string>

#include "delay/deadline_record.h"

namespace marrick::delay {

// A record as the job it is read for sees it.
struct Seen {
  enum class Kind {
    kUnknown,    // Redis did not say
    kNone,       // no record
    kForeign,    // another job's (another engine cluster, an earlier run) or no record at all
    kCompleted,  // this job's tombstone: it was completed
    kOwn,        // this job's wait
  };
  Kind kind = Kind::kUnknown;
  int64_t wake_ms = 0;  // kOwn: the recorded wake-up
  std::string holder;   // kOwn: the holding instance's id; empty: nobody
  std::string text;     // kForeign, kOwn: the record as read, for a conditional replacement
};
Seen See(const RecordRead& read, int64_t process_instance_key, int64_t element_instance_key);

// The instance a record names, as far as its heartbeat tells.
enum class Holder { kNobody, kSelf, kAlive, kDead, kUnknown };

// Another instance's holder state from its heartbeat.
inline Holder HolderOf(Liveness liveness) {
  switch (liveness) {
    case Liveness::kAlive:
      return Holder::kAlive;
    case Liveness::kDead:
      return Holder::kDead;
    case Liveness::kUnknown:
      break;
  }
  return Holder::kUnknown;
}

struct Decision {
  enum class Act {
    kResolve,        // resolve the job as new
    kWait,           // wait for wake_ms (at once when it has passed), without resolving
    kDropHeld,       // another live instance waits for it: drop this one; its time-out
                     // moves to wake_ms (this activation is the engine's current one)
    kDropCompleted,  // a tombstone: the job was completed; drop this one
  };
  enum class Write {
    kNone,     // no record is owed: the one there is this wait's, or nothing is known
    kCreate,   // written only where there is none (SET NX)
    kReplace,  // replaces the record read (Seen::text), only while it still reads so
  };
  Act act = Act::kResolve;
  int64_t wake_ms = 0;
  Write write = Write::kCreate;

  bool operator==(const Decision&) const = default;
};

// Admission: a job not held here, activated at `now_ms`, whose record reads `record`.
// `holder` matters only for a job's own record with a wake-up still ahead.
Decision Admit(const Seen& record, Holder holder, int64_t now_ms);

// A start write of a wait for `wake_ms` lost to `found` (a record written meanwhile, by a
// copy elsewhere or before Redis answered again; or nothing, or nothing known).
Decision Follow(const Seen& found, Holder holder, int64_t wake_ms);

// Whether the record is the job's own and names another instance, whose liveness the rules
// then ask for.
inline bool NamesAnother(const Seen& seen, const std::string& self) {
  return seen.kind == Seen::Kind::kOwn && !seen.holder.empty() && seen.holder != self;
}

}  // namespace marrick::delay
