/*
 * Applies one LogConfig to the process-wide logger, replacing the sink last, so a refused file set
 * leaves the previous output in place.
 */
#include "logging/new_logger.h"

#include "logging/logger.h"
#include "logging/rotated_file.h"

namespace marrick::logging {

Result<std::function<void()>> NewLogger(const LogConfig& config) {
  SetLevel(static_cast<uint32_t>(config.Level));
  SetFormatter(config.Format);
  if (config.Output == "stdout") {
    SetOutput(StdoutSink());
  } else if (config.Output == "stderr") {
    SetOutput(StderrSink());
  } else if (config.Output == "file" && !config.OutputFile.empty()) {
    // New opens no file, so a path that cannot be written shows up at the first write, not here.
    auto file = RotatedFile::New({
        .link_name = config.OutputFile,
        .rotation_time = std::chrono::minutes(config.RotationTime),
        .max_age = std::chrono::minutes(config.MaxAge),
        .rotation_size = config.RotationSize,
        .rotation_count = config.RotationCount,
    });
    if (!file) return Fail(file.error());
    SetOutput(std::move(*file));
  }
  return [] {};
}

}  // namespace marrick::logging
