// The rules of what a job's record means, as tables: admission's and a lost write's.

#include "delay/decision.h"

#include <gtest/gtest.h>

namespace marrick::delay {
namespace {

using Act = Decision::Act;
using Write = Decision::Write;

// A fixed time in place of the clock keeps the rows repeatable. Offsets such as kNow - 1 and kNow
// + 5 put a wake-up just on either side of it.
constexpr int64_t kNow = 1'000'000;

// Builds a record that belongs to the job itself. The holder's state is a separate column in the
// tables, so a row must keep the two in step by hand: "me" goes with kSelf, an empty name with
// kNobody, and another name with kAlive, kDead or kUnknown.
Seen Own(int64_t wake_ms, std::string holder = "other") {
  return Seen{
      .kind = Seen::Kind::kOwn, .wake_ms = wake_ms, .holder = std::move(holder), .text = "t"};
}

TEST(DecisionTest, ARecordIsSeenForItsJob) {
  // Entry i here is paired with entry i of the kinds below, and the loop takes its bound from this
  // array, so a new read needs its kind at the same position.
  const RecordRead reads[] = {
      RecordRead::Unknown(),       RecordRead::None(),           RecordRead::Text("5 h 7 8"),
      RecordRead::Text("5 h 7 9"),  // another element instance: another job's
      RecordRead::Text("garbage"), RecordRead::Text("done 7 8"),
      RecordRead::Text("5 h"),  // the earlier form counts as the job's own
  };
  // Text that cannot be parsed counts as foreign, not as absent. The difference matters at
  // admission, where a foreign record leads to kReplace and a missing one to kCreate.
  const Seen::Kind kinds[] = {Seen::Kind::kUnknown, Seen::Kind::kNone,    Seen::Kind::kOwn,
                              Seen::Kind::kForeign, Seen::Kind::kForeign, Seen::Kind::kCompleted,
                              Seen::Kind::kOwn};
  for (size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    const Seen seen = See(reads[i], 7, 8);
    EXPECT_EQ(seen.kind, kinds[i]);
    // Only an own record is checked for its parts: "5 h 7 8" gives wake-up 5 and holder "h", and
    // the text must come back exactly as read, in the earlier form too.
    if (seen.kind == Seen::Kind::kOwn) {
      EXPECT_EQ(seen.wake_ms, 5);
      EXPECT_EQ(seen.holder, "h");
      EXPECT_EQ(seen.text, *reads[i].text);
    }
  }
  EXPECT_TRUE(NamesAnother(Own(5, "h"), "me"));
  EXPECT_FALSE(NamesAnother(Own(5, "me"), "me"));
  // An empty holder means that nobody holds the job, so it does not count as another instance.
  EXPECT_FALSE(NamesAnother(Own(5, ""), "me"));
}

TEST(DecisionTest, Admission) {
  struct Case {
    std::string name;
    Seen record;
    Holder holder;
    // Compared as a whole, so the time counts in rows that drop the job as well: kDropHeld carries
    // the recorded wake-up, while kResolve and kDropCompleted carry 0.
    Decision decision;
  };
  // The holder matters only while the wake-up is still ahead. At kNow - 1 a live holder does not
  // stop the wait, but at kNow + 5 it causes a drop. A dead or absent holder has its record
  // replaced, whereas an unknown one keeps it, since it may be alive.
  const Case cases[] = {
      {"nothing known: resolved, waits from memory",
       {.kind = Seen::Kind::kUnknown},
       Holder::kNobody,
       {Act::kResolve, 0, Write::kCreate}},
      {"no record",
       {.kind = Seen::Kind::kNone},
       Holder::kNobody,
       {Act::kResolve, 0, Write::kCreate}},
      {"another job's",
       {.kind = Seen::Kind::kForeign, .text = "x"},
       Holder::kNobody,
       {Act::kResolve, 0, Write::kReplace}},
      {"completed",
       {.kind = Seen::Kind::kCompleted},
       Holder::kNobody,
       {Act::kDropCompleted, 0, Write::kNone}},
      {"due, held by a live instance: completed at once",
       Own(kNow - 1),
       Holder::kAlive,
       {Act::kWait, kNow - 1, Write::kNone}},
      {"due now", Own(kNow), Holder::kUnknown, {Act::kWait, kNow, Write::kNone}},
      {"ahead, held here",
       Own(kNow + 5, "me"),
       Holder::kSelf,
       {Act::kWait, kNow + 5, Write::kNone}},
      {"ahead, held by nobody",
       Own(kNow + 5, ""),
       Holder::kNobody,
       {Act::kWait, kNow + 5, Write::kReplace}},
      {"ahead, holder dead: taken over",
       Own(kNow + 5),
       Holder::kDead,
       {Act::kWait, kNow + 5, Write::kReplace}},
      {"ahead, holder alive: dropped",
       Own(kNow + 5),
       Holder::kAlive,
       {Act::kDropHeld, kNow + 5, Write::kNone}},
      {"ahead, holder unknown: waits too, record left alone",
       Own(kNow + 5),
       Holder::kUnknown,
       {Act::kWait, kNow + 5, Write::kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Admit(c.record, c.holder, kNow), c.decision);
  }
}

// A start write of a wait for kNow + 100 lost to what was found.
TEST(DecisionTest, ALostWriteIsFollowedButAHolderNeverDropsForALaterRecord) {
  constexpr int64_t kWake = kNow + 100;
  struct Case {
    std::string name;
    Seen found;
    Holder holder;
    Decision decision;
  };
  // The earlier wake-up wins. With kWake at 1'000'100, a record for 1'000'160 or for the same time
  // under another name is replaced and the wait stays as it was, even if that holder lives. A
  // record for 1'000'040 is followed: dropped if its holder is alive, otherwise waited for at that
  // time, and rewritten only if the holder is dead.
  const Case cases[] = {
      {"not read: written again later",
       {.kind = Seen::Kind::kUnknown},
       Holder::kNobody,
       {Act::kWait, kWake, Write::kCreate}},
      {"vanished",
       {.kind = Seen::Kind::kNone},
       Holder::kNobody,
       {Act::kWait, kWake, Write::kCreate}},
      {"another job's",
       {.kind = Seen::Kind::kForeign, .text = "x"},
       Holder::kNobody,
       {Act::kWait, kWake, Write::kReplace}},
      {"completed meanwhile",
       {.kind = Seen::Kind::kCompleted},
       Holder::kNobody,
       {Act::kDropCompleted, 0, Write::kNone}},
      {"this wait's own, written before",
       Own(kWake, "me"),
       Holder::kSelf,
       {Act::kWait, kWake, Write::kNone}},
      {"a later copy's (Redis lost its data), holder alive",
       Own(kWake + 60, "b"),
       Holder::kAlive,
       {Act::kWait, kWake, Write::kReplace}},
      {"a take-over of the same wake-up, holder alive",
       Own(kWake),
       Holder::kAlive,
       {Act::kWait, kWake, Write::kReplace}},
      {"an earlier period, holder alive",
       Own(kWake - 60),
       Holder::kAlive,
       {Act::kDropHeld, kWake - 60, Write::kNone}},
      {"an earlier period, holder dead",
       Own(kWake - 60),
       Holder::kDead,
       {Act::kWait, kWake - 60, Write::kReplace}},
      {"an earlier period, holder unknown",
       Own(kWake - 60),
       Holder::kUnknown,
       {Act::kWait, kWake - 60, Write::kNone}},
      {"an earlier period of this instance",
       Own(kWake - 60, "me"),
       Holder::kSelf,
       {Act::kWait, kWake - 60, Write::kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is this wait's own wake-up, not the current time that Admit takes, so the
    // outcome depends on which wake-up is earlier and not on whether one is due.
    EXPECT_EQ(Follow(c.found, c.holder, kWake), c.decision);
  }
}

}  // namespace
}  // namespace marrick::delay
