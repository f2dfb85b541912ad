#include "delay/admission.h"

#include <algorithm>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

// The steady-clock time of a wake-up given in unix milliseconds.
std::chrono::steady_clock::time_point SteadyAt(int64_t wake_ms) {
  const auto left = std::chrono::system_clock::time_point(std::chrono::milliseconds(wake_ms)) -
                    std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace

void Admission::dropped(int64_t job_key, bool completed) {
  ++dropped_;
  if (completed) {
    logging::Debugf("key={}, 任务已完成", job_key);
  } else {
    logging::Debugf("key={}, 任务处于延时中", job_key);
  }
  metrics::JobDropped();
}

Admission::Reading Admission::read(int64_t process_instance_key, int64_t element_instance_key,
                                   const std::optional<std::string>& text) const {
  if (!text) return {};
  auto record = ParseDeadlineRecord(*text);
  if (!record || !record->IsFor(process_instance_key, element_instance_key)) {
    // Not this job's: replaced when its wait begins.
    return Reading{.admitted = {.replace = *text}};
  }
  if (record->completed) return Reading{.kind = Reading::Kind::kCompleted};
  Reading reading{.kind = Reading::Kind::kResume,
                  .admitted = {.resume = true, .wake_ms = record->wake_ms, .recorded = true}};
  if (record->holder == store_->instance_id()) return reading;
  reading.admitted.replace = *text;
  if (record->holder.empty()) return reading;
  reading.kind = Reading::Kind::kHeldElsewhere;
  reading.holder = record->holder;
  return reading;
}

void Admission::Admit(std::vector<zeebe::Job>& batch) {
  // Copies of jobs held here go first, without asking Redis.
  std::erase_if(batch, [&](const zeebe::Job& job) {
    if (set_.TryAdd(job.Key)) return false;
    dropped(job.Key, /*completed=*/false);
    return true;
  });
  if (batch.empty()) return;

  std::vector<Reading> readings(batch.size());
  if (store_ != nullptr) {
    std::vector<int64_t> keys;
    keys.reserve(batch.size());
    for (const auto& job : batch) keys.push_back(job.Key);
    // Unread, no record is known: the jobs are resolved as new (see the class comment).
    if (auto records = store_->Read(keys)) {
      for (size_t i = 0; i < batch.size(); ++i) {
        readings[i] = read(batch[i].ProcessInstanceKey, batch[i].ElementInstanceKey, (*records)[i]);
      }
    } else {
      for (auto& reading : readings) reading.admitted.unknown = true;
    }
    std::vector<std::string> holders;
    for (const auto& reading : readings) {
      if (reading.kind == Reading::Kind::kHeldElsewhere &&
          std::find(holders.begin(), holders.end(), reading.holder) == holders.end()) {
        holders.push_back(reading.holder);
      }
    }
    if (!holders.empty()) {
      auto alive = store_->Alive(holders);
      for (auto& reading : readings) {
        if (reading.kind != Reading::Kind::kHeldElsewhere) continue;
        if (!alive) {
          // Whether the holder lives is unknown: the wait resumes here, and its record is
          // never replaced on a guess; writing it (SET NX) loses, and the job follows it.
          reading.kind = Reading::Kind::kResume;
          reading.admitted.replace.reset();
          reading.admitted.unknown = true;
          continue;
        }
        const size_t i =
            std::find(holders.begin(), holders.end(), reading.holder) - holders.begin();
        if (!(*alive)[i]) reading.kind = Reading::Kind::kResume;  // taken over
      }
    }
  }

  std::vector<zeebe::Job> kept;
  kept.reserve(batch.size());
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto kind = readings[i].kind;
    if (kind == Reading::Kind::kHeldElsewhere || kind == Reading::Kind::kCompleted) {
      set_.Release(batch[i].Key);
      dropped(batch[i].Key, kind == Reading::Kind::kCompleted);
      continue;
    }
    admitted_[batch[i].Key] = std::move(readings[i].admitted);
    kept.push_back(std::move(batch[i]));
  }
  batch = std::move(kept);
}

std::optional<Admission::Admitted> Admission::Take(const zeebe::Job& job) {
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = admitted_.find(job.Key); it != admitted_.end()) {
        Admitted admitted = std::move(it->second);
        admitted_.erase(it);
        return admitted;
      }
    }
    if (round == 1) break;
    std::vector<zeebe::Job> alone{job};
    Admit(alone);
    if (alone.empty()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> Admission::Follow(int64_t job_key, std::optional<std::string> found) {
  auto waiting = set_.Waiting(job_key);
  if (!waiting || store_ == nullptr) return std::nullopt;  // its wait is over already
  Reading reading = read(waiting->process_instance_key, waiting->element_instance_key, found);
  switch (reading.kind) {
    case Reading::Kind::kNew:
      // The record vanished meanwhile (expired, removed), or is not this job's.
      if (reading.admitted.replace) {
        store_->TakeOver(*waiting, std::move(*reading.admitted.replace));
      } else {
        store_->Create(*waiting);
      }
      return std::nullopt;
    case Reading::Kind::kCompleted:
      if (set_.DropWait(job_key)) dropped(job_key, /*completed=*/true);
      return std::nullopt;
    case Reading::Kind::kHeldElsewhere: {
      const std::string holders[] = {reading.holder};
      auto alive = store_->Alive(holders);
      if (!alive) {
        // Unknown again: asked again once Redis answers (the write loses again).
        store_->Create(*waiting);
        return std::nullopt;
      }
      if ((*alive)[0]) {
        if (!set_.DropWait(job_key)) return std::nullopt;
        dropped(job_key, /*completed=*/false);
        return reading.admitted.wake_ms;
      }
      break;
    }
    case Reading::Kind::kResume:
      break;
  }
  // The job's own record, held by nobody, by a dead instance or by this one: its wake-up
  // counts. Taking it over settles the record (the wait set hears when it is written); an
  // instance that took it over meanwhile wins, and this one follows again.
  const int64_t wake_ms = reading.admitted.wake_ms;
  set_.Reschedule(job_key, SteadyAt(wake_ms), wake_ms);
  waiting->wake_ms = wake_ms;
  if (reading.admitted.replace) {
    store_->TakeOver(*waiting, std::move(*reading.admitted.replace));
  } else {
    set_.Confirm(job_key);  // this instance's own record
  }
  return wake_ms;
}

}  // namespace marrick::delay
