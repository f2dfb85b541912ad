#pragma once

#include <functional>

#include "errors/error.h"
#include "logging/config.h"

namespace marrick::logging {

// Configures the process-wide logger from the "Log" section: level, format, then output
// ("stdout", "stderr", or "file" with a non-empty OutputFile for the rotated file set; any
// other value leaves the output as it is). Returns the clean-up operation, which does
// nothing: the log file stays open until the process exits so that the last lines of the
// shutdown reach it. Fails only when the rotated file set refuses its options; level and
// format are set by then.
[[nodiscard]] Result<std::function<void()>> NewLogger(const LogConfig& config);

}  // namespace marrick::logging
