#pragma once

#include <cstdint>

#include "flow/job_envelope.h"

namespace marrick::delay {

class DelayExec;

// The node logic of a delay job, bound to the worker and to one job's key: it reads the
// resolved configuration into a DelayConfig, computes the wake-up time (a local date-time,
// or now plus a period), refuses one beyond the worker's maximum delay, and arranges for
// `done` to be called once the time has come. The key leaves the wait set on every way out.
class DelayHandler final : public flow::Handler {
 public:
  DelayHandler(DelayExec& exec, int64_t job_key) : exec_(exec), jobKey_(job_key) {}

  void Handle(const std::string& project, json::Value config, flow::HandlerDone done) override;

  // Logs the end of a job's wait ("key=<key>,延时结束 time=<now>").
  static void LogWakeUp(int64_t key);

  // Whether the envelope got as far as calling the handler.
  bool called() const { return called_; }

 private:
  DelayExec& exec_;
  const int64_t jobKey_;
  bool called_ = false;
};

}  // namespace marrick::delay
