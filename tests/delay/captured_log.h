#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace marrick::delay {

// The process's log lines from construction on (debug level), for tests that count what
// was logged; the default output comes back at destruction.
class CapturedLog final : public logging::Sink {
 public:
  static std::shared_ptr<CapturedLog> Install() {
    auto log = std::make_shared<CapturedLog>();
    logging::SetOutput(log);
    logging::SetLevel(static_cast<uint32_t>(logging::Level::kDebug));
    return log;
  }
  static void Uninstall() { logging::SetOutput(logging::StderrSink()); }

  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    text_ += line;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Lines holding `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

}  // namespace marrick::delay
