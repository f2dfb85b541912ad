/*
 * Ties the waits held in memory to their stored records and to the time-outs of their jobs. Began
 * hands a write to the store, whose writer later reports it through written, which moves the
 * time-out, or through lost, which compares the record found with the wait and has follow drop it,
 * reschedule it or write again. Between these calls a wait may end, so the wait set is asked again
 * by key before anything is done for it.
 */
#include "delay/record_keeper.h"

#include "logging/job_entry.h"
#include "metrics/metrics.h"

namespace marrick::delay {

void Drops::Note(const logging::JobRef& job, bool completed) {
  ++count_;
  if (completed) {
    logging::AboutJob(job).Debugf("key={}, 任务已完成", job.job_key);
  } else {
    logging::AboutJob(job).Debugf("key={}, 任务处于延时中", job.job_key);
  }
  metrics::JobDropped();
}

RecordKeeper::RecordKeeper(WaitSet& set, DeadlineStore* store, zeebe::JobClient& client,
                           JobTimeoutPolicy policy, Drops& drops)
    : set_(set),
      store_(store),
      drops_(drops),
      timeouts_(client, policy,
                [this](int64_t key, int64_t deadline_ms) { set_.MoveDeadline(key, deadline_ms); }) {
}

void RecordKeeper::Start() {
  if (store_ == nullptr) return;
  store_->StartWriter([this](int64_t key, RecordRead found) { lost(key, std::move(found)); },
                      [this](int64_t key) { written(key); },
                      [this](int64_t key) { set_.Finish(key); });
}

void RecordKeeper::Stop() {
  timeouts_.Stop();
}

bool RecordKeeper::Join(std::chrono::steady_clock::time_point until) {
  return timeouts_.Join(until);
}

void RecordKeeper::moveTimeout(int64_t key) {
  // The claim succeeds only while the job waits, its wake-up lies ahead and its time-out was not
  // already claimed for that same wake-up. Repeated reports for one key therefore send one move,
  // while a rescheduled wait can claim another.
  if (auto wait = set_.ClaimTimeoutMove(key)) {
    timeouts_.Move(std::move(wait->job), wait->record.wake_ms);
  }
}

void RecordKeeper::Began(const WaitRecord& wait, Decision::Write write, std::string found) {
  if (store_ == nullptr || write == Decision::Write::kNone) return moveTimeout(wait.key);
  // The time-out moves once the record is written (written, or lost and settled).
  if (write == Decision::Write::kReplace) {
    store_->TakeOver(wait, std::move(found));
  } else {
    store_->Create(wait);
  }
}

void RecordKeeper::HeldElsewhere(JobIds job, int64_t wake_ms) {
  timeouts_.Move(std::move(job), wake_ms);
}

bool RecordKeeper::Completed(const HeldJob& job) {
  // False means that no tombstone is owed, so the writer will not call Finish for this key and it
  // need not stay in the set.
  return store_ != nullptr && job.recorded && store_->Completed(RecordOf(job));
}

void RecordKeeper::Failed(const HeldJob& job) {
  if (store_ != nullptr && job.recorded) store_->Gone(job.key);
}

void RecordKeeper::Reassert() {
  if (store_ == nullptr) return;
  // Recorded returns copies, so the writes are queued without holding the wait set's lock.
  for (const WaitRecord& wait : set_.Recorded()) store_->Create(wait);
}

void RecordKeeper::written(int64_t key) {
  moveTimeout(key);
}

Holder RecordKeeper::holderOf(const Seen& seen) {
  if (seen.kind != Seen::Kind::kOwn || seen.holder.empty()) return Holder::kNobody;
  if (seen.holder == store_->instance_id()) return Holder::kSelf;
  const std::string holders[] = {seen.holder};
  auto alive = store_->Alive(holders);
  // When the store cannot tell, the holder is kUnknown rather than dead, which leaves that case
  // for Follow to decide.
  return alive ? HolderOf((*alive)[0]) : Holder::kUnknown;
}

void RecordKeeper::lost(int64_t key, RecordRead found) {
  auto wait = set_.RecordOf(key);
  if (!wait) return;  // its wait is over already
  const Seen seen =
      See(found, wait->record.process_instance_key, wait->record.element_instance_key);
  follow(*wait, seen, Follow(seen, holderOf(seen), wait->record.wake_ms));
}

void RecordKeeper::follow(const WaitingJob& waiting, const Seen& found, const Decision& decision) {
  const WaitRecord& wait = waiting.record;
  switch (decision.act) {
    case Decision::Act::kDropCompleted:
      // DropWait is false when the wait has ended meanwhile, so a drop is counted only if this
      // call removed the key.
      if (set_.DropWait(wait.key)) drops_.Note(LogRef(waiting.job), /*completed=*/true);
      return;
    case Decision::Act::kDropHeld:
      if (set_.DropWait(wait.key)) {
        drops_.Note(LogRef(waiting.job), /*completed=*/false);
        HeldElsewhere(waiting.job, decision.wake_ms);
      }
      return;
    case Decision::Act::kResolve:  // not a decision of Follow
    case Decision::Act::kWait:
      break;
  }
  WaitRecord now = wait;
  if (decision.wake_ms != wait.wake_ms) {
    // A wait that ended meanwhile must not be written back as a record, hence the return.
    // Otherwise the copy takes the new wake-up, as `wait` still carries the old one.
    if (!set_.Reschedule(wait.key, decision.wake_ms)) return;
    now.wake_ms = decision.wake_ms;
  }
  switch (decision.write) {
    case Decision::Write::kNone:
      // With no write there is no call of written to follow, so the time-out has to move here.
      return moveTimeout(wait.key);
    case Decision::Write::kCreate:
      return store_->Create(now);
    case Decision::Write::kReplace:
      return store_->TakeOver(now, found.text);
  }
}

}  // namespace marrick::delay
