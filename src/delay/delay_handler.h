#pragma once

#include <chrono>
#include <cstdint>

#include "flow/job_envelope.h"

namespace marrick::delay {

class DelayExec;

// The node logic of a delay job, bound to the worker and to one job's key: it reads the
// resolved configuration into a DelayConfig, computes the wake-up time (a local date-time,
// or now plus a period), refuses one beyond the worker's maximum delay, and arranges for
// `done` to be called once the time has come.
//
// The handler holds the job's wait-set key from construction until it passes the key on
// (to Finish or WaitUntil) or lets go of it (Release, or its destructor): whichever way the
// handling ends, an exception included, the key leaves the wait set.
class DelayHandler final : public flow::Handler {
 public:
  DelayHandler(DelayExec& exec, int64_t job_key) : exec_(exec), jobKey_(job_key) {}
  ~DelayHandler() override { Release(); }
  DelayHandler(const DelayHandler&) = delete;
  DelayHandler& operator=(const DelayHandler&) = delete;

  // Never throws: an exception while the key is held fails the job with its text.
  void Handle(const std::string& project, json::Value config, flow::HandlerDone done) override;
  void Release() override;
  // Waits for the wake-up that an earlier activation recorded (unix ms); set before the
  // envelope's Resume.
  void ResumeAt(int64_t wake_ms) { resumeAt_ = wake_ms; }
  void Resume(flow::HandlerDone done) override;

  // Logs the end of a job's wait ("key=<key>,延时结束 time=<now>").
  static void LogWakeUp(int64_t key);

  // Whether the handler still holds the key.
  bool holds_key() const { return holds_key_; }

 private:
  void handle(json::Value config, flow::HandlerDone& done);
  void finish(flow::HandlerDone& done, Result<flow::HandlerResult> result);
  // Waits until `wake` (or finishes at once when it has passed); `record`: keep it in Redis.
  void waitUntil(std::chrono::system_clock::time_point wake, flow::HandlerDone& done,
                 bool record);
  template <class Body>
  void guarded(flow::HandlerDone& done, Body body);

  DelayExec& exec_;
  const int64_t jobKey_;
  bool holds_key_ = true;
  int64_t resumeAt_ = 0;
};

}  // namespace marrick::delay
