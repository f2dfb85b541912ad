#pragma once

// The service configuration: one file named on the command line, read once at start-up into
// the process-wide record C(), with environment overrides of the keys the file sets.

#include <cstdio>
#include <span>
#include <string>

#include "admin/config.h"
#include "api/config.h"
#include "json/json.h"
#include "logging/config.h"
#include "redis/config.h"
#include "zeebe/config.h"

namespace marrick::shell {

struct Config {
  std::string RunMode;       // reported at start-up; "debug" makes IsDebugMode true
  bool PrintConfig = false;  // print the loaded configuration as JSON at start-up
  std::string FlowTypeName;  // the job type the delay worker serves
  int MaxDelayInHour = 0;    // longest delay a job may ask for; below 1 means 24000
  logging::LogConfig Log;
  zeebe::ZeebeConfig Zeebe;
  redis::RedisConfig Redis;
  api::Config API;
  // Zero means the default, applied where each is used.
  int MaxWaitingJobs = 0;        // jobs waiting at once; 0 means 100000
  int ScriptTimeoutMs = 0;       // time limit of one script run; 0 means 5000
  int ScriptMemoryMB = 0;        // heap limit of one script interpreter; 0 means 64
  std::string ScriptModulesDir;  // where require() loads files from; empty: none
  // Waiting jobs' wake-up times kept in Redis, so that a wait survives restarts and crashes
  // and one instance holds each job (docs/delays.md).
  bool DurableDeadlines = true;
  // The deadline records' key prefix: environments that share one Redis keep apart by it.
  std::string DeadlineKeyPrefix = "marrick:";
  // How often an instance renews its heartbeat; it expires after three missed renewals.
  int DeadlineHeartbeatMs = 10000;
  // Every wait that does not end at once moves its job's time-out (UpdateJobTimeout) to the
  // wake-up plus JobTimeoutMarginMs: the engine neither hands it out again while it waits,
  // nor keeps it past its wake-up when its holder crashed.
  bool UpdateJobTimeout = true;
  int JobTimeoutMarginMs = 2000;
  admin::AdminConfig Admin;  // the admin listener; off unless Admin.Address is set

  // True when RunMode is exactly "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"RunMode", &Config::RunMode}, json::Field{"PrintConfig", &Config::PrintConfig},
      json::Field{"FlowTypeName", &Config::FlowTypeName},
      json::Field{"MaxDelayInHour", &Config::MaxDelayInHour}, json::Field{"Log", &Config::Log},
      json::Field{"Zeebe", &Config::Zeebe}, json::Field{"Redis", &Config::Redis},
      json::Field{"API", &Config::API}, json::Field{"MaxWaitingJobs", &Config::MaxWaitingJobs},
      json::Field{"ScriptTimeoutMs", &Config::ScriptTimeoutMs},
      json::Field{"ScriptMemoryMB", &Config::ScriptMemoryMB},
      json::Field{"ScriptModulesDir", &Config::ScriptModulesDir},
      json::Field{"DurableDeadlines", &Config::DurableDeadlines},
      json::Field{"DeadlineKeyPrefix", &Config::DeadlineKeyPrefix},
      json::Field{"DeadlineHeartbeatMs", &Config::DeadlineHeartbeatMs},
      json::Field{"UpdateJobTimeout", &Config::UpdateJobTimeout},
      json::Field{"JobTimeoutMarginMs", &Config::JobTimeoutMarginMs},
      json::Field{"Admin", &Config::Admin});
};

// The process-wide configuration: all zero values until MustLoad has run, read-only after.
const Config& C();

// Loads the configuration from the given paths into C(), once per process: later calls
// return at once whatever they are given. On any failure it writes the dated fatal line to
// standard error and ends the process with status 1.
void MustLoad(std::span<const std::string> paths);

// Writes C() as indented JSON and a newline to standard output when PrintConfig is set,
// with the Redis password masked.
void PrintWithJSON();
// The same for a given record and stream (PrintConfig still decides).
void PrintWithJSON(const Config& config, std::FILE* out);

// What replaces a non-empty Redis password in printed configuration.
inline constexpr std::string_view kPasswordMask = "******";

// The record as PrintWithJSON writes it (without the newline), whatever PrintConfig says.
[[nodiscard]] Result<std::string> MaskedJson(const Config& config);

}  // namespace marrick::shell
