/*
 * Checks how a Config is printed as JSON and how MustLoad fills the one that C() returns. Printed
 * catches PrintWithJSON's output in memory, so a whole document can be compared, with the defaults
 * of fields that were not set. MustLoad works on state shared by the process, so its test needs to
 * run before anything else there has loaded a configuration.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace marrick::shell {
namespace {

namespace fs = std::filesystem;

std::string Printed(const Config& config) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  PrintWithJSON(config, out);
  // The buffer and its size are settled only once the stream is closed, and the caller then has to
  // free the buffer.
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

TEST(PrintWithJSON, IndentedInFieldOrderWithThePasswordMasked) {
  Config config;
  config.PrintConfig = true;
  config.RunMode = "<debug> & co";
  config.Log.Level = 5;
  // A list that is set but empty prints as [], one that is not set as null, like TenantIds.
  config.Log.HookLevels = std::vector<std::string>{};
  config.Log.RotationSize = 1048576;
  config.Redis.Addrs = std::vector<std::string>{"a:1"};
  config.Redis.Password = "secret";
  config.API.Timeout = 60;
  EXPECT_EQ(Printed(config), R"({
 "RunMode": "\u003cdebug\u003e \u0026 co",
 "PrintConfig": true,
 "FlowTypeName": "",
 "MaxDelayInHour": 0,
 "Log": {
  "Level": 5,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 1048576,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": [],
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false,
  "TenantIds": null,
  "WorkerName": "default",
  "MaxMessageSize": 4194304
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a:1"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 60
 },
 "MaxWaitingJobs": 0,
 "ScriptTimeoutMs": 0,
 "ScriptMemoryMB": 0,
 "ScriptModulesDir": "",
 "DurableDeadlines": true,
 "DeadlineKeyPrefix": "marrick:",
 "DeadlineHeartbeatMs": 10000,
 "UpdateJobTimeout": true,
 "JobTimeoutMarginMs": 2000,
 "Admin": {
  "Address": ""
 }
}
)");
  // The mask belongs to the printed text; the object keeps its real password.
  EXPECT_EQ(config.Redis.Password, "secret");

  config.Redis.Password.clear();
  config.Redis.Addrs.reset();
  const std::string empty = Printed(config);
  // An empty password is printed empty, which shows that none is set.
  EXPECT_NE(empty.find("\"Password\": \"\","), std::string::npos);
  EXPECT_NE(empty.find("\"Addrs\": null,"), std::string::npos);

  config.PrintConfig = false;
  EXPECT_EQ(Printed(config), "");
}

TEST(MustLoad, LoadsOnceIntoC) {
  char pattern[] = "/tmp/marrick-mustload-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/first.yaml") << "FlowTypeName: delay\nLog: {Level: 5}\n";
  std::ofstream(dir + "/second.yaml") << "FlowTypeName: other\n";

  EXPECT_EQ(C().FlowTypeName, "");
  const std::string first[] = {dir + "/first.yaml"};
  MustLoad(first);
  EXPECT_EQ(C().FlowTypeName, "delay");
  EXPECT_EQ(C().Log.Level, 5);

  // The second file is valid and names another job type, so an unchanged FlowTypeName shows the
  // call did nothing.
  const std::string second[] = {dir + "/second.yaml"};
  MustLoad(second);
  const std::string missing[] = {dir + "/missing.yaml"};
  MustLoad(missing);  // would exit if it ran
  EXPECT_EQ(C().FlowTypeName, "delay");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marrick::shell
