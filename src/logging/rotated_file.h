#pragma once

// A time-rotated set of log files behind one symbolic link.
//
// Each write goes to the file of the current period: the link path, a dot, and the start of
// the period as YYYYMMDDhhmm on the local wall clock (app.log.202405010800). Within a period a
// file that has reached the size limit is followed by generations ".1", ".2", ... After each
// switch the link is pointed at the new file and old files are purged by age or by count on
// a background thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "errors/error.h"
#include "logging/logger.h"

namespace marrick::logging {

struct RotationOptions {
  std::string link_name;                  // the link; file names are this plus "." and the period
  std::chrono::minutes rotation_time{0};  // period length on the wall clock; <= 0: one minute
  std::chrono::minutes max_age{0};        // > 0: files modified within survive the purge
  int64_t rotation_size = 0;              // > 0: bytes after which a new generation starts
  uint64_t rotation_count = 0;            // > 0: files that survive the purge
};

class RotatedFile final : public Sink {
 public:
  // Fails when both max_age and rotation_count are above 0, or the link name is empty.
  // With both 0 the maximum age is 7 days. No file is opened until the first write.
  [[nodiscard]] static Result<std::shared_ptr<RotatedFile>> New(
      RotationOptions options, const Clock& clock = DefaultClock());

  RotatedFile(const RotatedFile&) = delete;
  RotatedFile& operator=(const RotatedFile&) = delete;
  ~RotatedFile() override;

  // Writes the line to the current file; a failure is reported on standard error and the
  // line is lost.
  void Write(std::string_view line) override;
  // The same, returning the failure instead of reporting it.
  [[nodiscard]] Status WriteLine(std::string_view line);

  // Stops the purge thread and returns once it has stopped. Writes keep working; files are
  // no longer purged. Called by the destructor.
  void Stop();
  // Returns once no purge is pending or running (or the purge thread has stopped).
  void WaitPurged();

  // The path of the file written now; empty before the first successful write.
  std::string CurrentFile() const;

  // The file name of the period containing `t` (link name, ".", YYYYMMDDhhmm).
  std::string PeriodName(Clock::time_point t) const;

 private:
  RotatedFile(RotationOptions options, const Clock& clock);

  Status SwitchFile(const std::string& period);
  void PointLink(const std::string& file);
  void PurgeLoop();
  void Purge();

  const RotationOptions options_;
  const Clock& clock_;

  mutable std::mutex write_mutex_;
  // Guarded by write_mutex_: the open file and where it stands.
  int fd_ = -1;
  std::string period_;  // period name of the open file
  int generation_ = 0;  // 0 for the period name itself, then 1, 2, ...
  std::string path_;
  int64_t size_ = 0;

  std::mutex purge_mutex_;
  std::condition_variable purge_cv_;
  // Guarded by purge_mutex_.
  bool purge_requested_ = false;
  bool purging_ = false;
  bool stopping_ = false;
  std::string current_;  // the file being written, which a purge never deletes
  std::thread purger_;
};

}  // namespace marrick::logging
