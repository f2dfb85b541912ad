#include "shell/injector.h"

#include "api/client_impl.h"
#include "flow/script/script_engine.h"
#include "redis/new_redis_db.h"
#include "zeebe/new_zeebe.h"

namespace marrick::shell {

namespace {

Result<zeebe::ClientWithCleanup> InitZeebeClient(const zeebe::ZeebeConfig& config) {
  return zeebe::NewZeebe(config);
}

redis::RedisDB InitRedisDB(const redis::RedisConfig& config) {
  return redis::NewRedisDB(config);
}

std::shared_ptr<api::Client> InitAPIClient(const api::Config& config,
                                           std::shared_ptr<redis::Client> redis) {
  return api::NewClient(std::move(redis), config);
}

// Interpreters are built on each handler routine's first script, not ahead of time: four
// prebuilt interpreters would cost an idle service about 20 MB (measured in bench/e2e)
// that it may never use; the first script on a routine pays about 0.2 s once instead.
std::shared_ptr<flow::ScriptEngine> InitScriptEngine(const Config& config) {
  return std::make_shared<flow::ScriptEngine>(ScriptSettingsOf(config));
}

}  // namespace

flow::ScriptSettings ScriptSettingsOf(const Config& config) {
  flow::ScriptSettings settings;
  if (config.ScriptTimeoutMs > 0)
    settings.timeout = std::chrono::milliseconds(config.ScriptTimeoutMs);
  if (config.ScriptMemoryMB > 0) settings.memory_limit = size_t(config.ScriptMemoryMB) << 20;
  settings.modules_dir = config.ScriptModulesDir;
  return settings;
}

Result<BuiltInjector> BuildInjector(const Config& config) {
  auto zeebe = InitZeebeClient(config.Zeebe);
  if (!zeebe) return Fail(zeebe.error());

  redis::RedisDB redis = InitRedisDB(config.Redis);
  if (redis.error) {
    zeebe->cleanup();
    return Fail(*redis.error);
  }

  auto api = InitAPIClient(config.API, redis.client);
  // The deadline records wait on Redis for a quarter second at most, never the token
  // look-ups' ten: a Redis that stalls must not hold up jobs (delay/deadline_store.h).
  std::shared_ptr<redis::CommandClient> deadline_redis;
  if (config.DurableDeadlines) {
    auto opened = redis::OpenRedis(config.Redis, delay::kDeadlineRedisTimeouts);
    if (!opened) {
      redis.cleanFunc();
      zeebe->cleanup();
      return Fail(opened.error());
    }
    deadline_redis = std::move(*opened);
  }
  auto exec = delay::NewDelayExec(
      zeebe->client, deadline_redis, std::move(api), InitScriptEngine(config),
      delay::DelayExecSettings{
          .FlowTypeName = config.FlowTypeName,
          .MaxDelayInHour = config.MaxDelayInHour,
          .MaxWaitingJobs = config.MaxWaitingJobs,
          .DurableDeadlines = config.DurableDeadlines,
          .DeadlineKeyPrefix = config.DeadlineKeyPrefix,
          .HeartbeatPeriod = std::chrono::milliseconds(config.DeadlineHeartbeatMs),
          .UpdateJobTimeout = config.UpdateJobTimeout,
          .JobTimeoutMargin = std::chrono::milliseconds(config.JobTimeoutMarginMs)});
  return BuiltInjector{.injector = Injector{.DelayExecBll = std::move(exec), .Redis = redis.client},
                       .injectorCleanFunc = [redis_clean = redis.cleanFunc, deadline_redis,
                                             zeebe_clean = zeebe->cleanup] {
                         if (deadline_redis) (void)deadline_redis->Close();
                         redis_clean();
                         zeebe_clean();
                       }};
}

}  // namespace marrick::shell
