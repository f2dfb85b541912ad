#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace marrick::logging {

// A log hook target, read and printed but without effect in this service.
using LogHook = std::string;
inline bool IsGorm(const LogHook& hook) {
  return hook == "gorm";
}
inline bool IsMongo(const LogHook& hook) {
  return hook == "mongo";
}

// The "Log" section of the configuration. Keys are the field names.
struct LogConfig {
  int Level = 0;             // most verbose level written, 0 (panic) to 6 (trace)
  std::string Format;        // "json" for JSON lines, anything else for text
  std::string Output;        // "stdout", "stderr" or "file"
  std::string OutputFile;    // path of the log file when Output is "file"
  int MaxAge = 0;            // minutes rotated files are kept
  int RotationTime = 0;      // minutes between rotations
  int64_t RotationSize = 0;  // bytes after which the file is rotated
  uint64_t RotationCount = 0;
  // The hook settings are read and printed, without effect in this service.
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  LogHook Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"Level", &LogConfig::Level}, json::Field{"Format", &LogConfig::Format},
      json::Field{"Output", &LogConfig::Output}, json::Field{"OutputFile", &LogConfig::OutputFile},
      json::Field{"MaxAge", &LogConfig::MaxAge},
      json::Field{"RotationTime", &LogConfig::RotationTime},
      json::Field{"RotationSize", &LogConfig::RotationSize},
      json::Field{"RotationCount", &LogConfig::RotationCount},
      json::Field{"EnableHook", &LogConfig::EnableHook},
      json::Field{"HookLevels", &LogConfig::HookLevels}, json::Field{"Hook", &LogConfig::Hook},
      json::Field{"HookMaxThread", &LogConfig::HookMaxThread},
      json::Field{"HookMaxBuffer", &LogConfig::HookMaxBuffer});
};

}  // namespace marrick::logging
