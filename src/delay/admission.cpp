#include "delay/admission.h"

#include <algorithm>

namespace marrick::delay {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Admission::Admit(std::vector<zeebe::Job>& batch) {
  // Copies of jobs held here go first, without asking Redis.
  std::erase_if(batch, [&](const zeebe::Job& job) {
    if (set_.TryAdd(IdsOf(job))) return false;
    drops_.Note(zeebe::LogRef(job), /*completed=*/false);
    return true;
  });
  if (batch.empty()) return;

  // What each record says; unread (no records, or Redis did not answer), nothing is known.
  std::vector<Seen> seen(batch.size());
  std::vector<Holder> holders(batch.size(), Holder::kNobody);
  if (store_ != nullptr) {
    std::vector<int64_t> keys;
    keys.reserve(batch.size());
    for (const auto& job : batch) keys.push_back(job.Key);
    if (auto records = store_->Read(keys)) {
      for (size_t i = 0; i < batch.size(); ++i) {
        seen[i] = See((*records)[i], batch[i].ProcessInstanceKey, batch[i].ElementInstanceKey);
      }
    }
    // A job completed here while Redis was away has its tombstone owed: a copy of it that
    // the engine handed out before the completion is dropped as Redis would tell.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (seen[i].kind == Seen::Kind::kUnknown && store_->OwesTombstone(batch[i].Key)) {
        seen[i] = Seen{.kind = Seen::Kind::kCompleted};
      }
    }
    // The heartbeats of the other instances whose records have a wake-up still ahead.
    const int64_t now_ms = NowMs();
    std::vector<std::string> others;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (seen[i].kind == Seen::Kind::kOwn && seen[i].holder == store_->instance_id()) {
        holders[i] = Holder::kSelf;
      } else if (NamesAnother(seen[i], store_->instance_id()) && seen[i].wake_ms > now_ms) {
        holders[i] = Holder::kUnknown;
        if (std::find(others.begin(), others.end(), seen[i].holder) == others.end()) {
          others.push_back(seen[i].holder);
        }
      }
    }
    if (!others.empty()) {
      if (auto alive = store_->Alive(others)) {
        for (size_t i = 0; i < batch.size(); ++i) {
          if (holders[i] != Holder::kUnknown) continue;
          const size_t at =
              std::find(others.begin(), others.end(), seen[i].holder) - others.begin();
          holders[i] = HolderOf((*alive)[at]);
        }
      }
    }
  }

  const int64_t now_ms = NowMs();
  std::vector<zeebe::Job> kept;
  kept.reserve(batch.size());
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < batch.size(); ++i) {
    const Decision decision = delay::Admit(seen[i], holders[i], now_ms);
    switch (decision.act) {
      case Decision::Act::kDropCompleted:
      case Decision::Act::kDropHeld:
        set_.Release(batch[i].Key);
        drops_.Note(zeebe::LogRef(batch[i]), decision.act == Decision::Act::kDropCompleted);
        if (decision.act == Decision::Act::kDropHeld) {
          records_.HeldElsewhere(IdsOf(batch[i]), decision.wake_ms);
        }
        continue;
      case Decision::Act::kResolve:
      case Decision::Act::kWait:
        break;
    }
    admitted_[batch[i].Key] = Admitted{.decision = decision, .found = std::move(seen[i].text)};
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

}  // namespace marrick::delay
