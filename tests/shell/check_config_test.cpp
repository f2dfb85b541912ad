// `marrick check-config` as a function, and the time zone it and the start-up line state.

#include "shell/check_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "shell/time_zone.h"

namespace marrick::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// An environment of the given variables; empty values count as set but empty.
EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the returned lookup owns its variables and stays valid
  // after Env's argument is gone.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Sets TZ for the process (the C library reads local times through it) and restores it.
class ZoneGuard {
 public:
  // Puts the process in one zone for the guard's lifetime; no value means TZ is unset, which is
  // not the same as TZ set to an empty text.
  explicit ZoneGuard(const std::optional<std::string>& tz) {
    // The old value is copied into a string before setenv or unsetenv runs, because the pointer
    // getenv returns may not survive either call.
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (tz) {
      setenv("TZ", tz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it has already read; tzset makes it read TZ again, so the
    // change takes effect at once.
    tzset();
  }
  ~ZoneGuard() {
    // A TZ that was unset before must be unset again: an empty one would select UTC instead of the
    // system's zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2024-07-01T00:00:00Z: summer in the north.
const auto kJuly = std::chrono::system_clock::time_point(std::chrono::seconds(1719792000));

// The offsets are those of kJuly, hence summer time: Berlin is +02:00 CEST and New York -04:00
// EDT. A leading colon or the zoneinfo directory is dropped from the name. CST-8 is a POSIX rule,
// whose sign counts westwards, so -8 means +08:00. An empty TZ is reported as UTC.
TEST(TimeZoneTest, NamesTheZoneAndItsOffset) {
  struct Case {
    std::string tz;
    std::string name, offset, abbreviation;
  } cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai", "+08:00", "CST"},
      {":Europe/Berlin", "Europe/Berlin", "+02:00", "CEST"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata", "+05:30", "IST"},
      {"America/New_York", "America/New_York", "-04:00", "EDT"},
      {"CST-8", "CST-8", "+08:00", "CST"},
      {"UTC", "UTC", "+00:00", "UTC"},
      {"", "UTC", "+00:00", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // GetEnv reads the real environment, so the case's zone has to be set in the process; the
    // guard ends with each round and puts the old zone back.
    ZoneGuard guard(c.tz);
    auto zone = DescribeTimeZone(GetEnv, kJuly);
    ASSERT_TRUE(zone) << zone.error().text();
    EXPECT_EQ(zone->name, c.name);
    EXPECT_EQ(zone->source, "TZ");
    EXPECT_EQ(zone->offset, c.offset);
    EXPECT_EQ(zone->abbreviation, c.abbreviation);
  }
}

TEST(TimeZoneTest, AZoneThatDoesNotExistIsAnErrorNotUtc) {
  ZoneGuard guard("Europe/Berln");
  auto zone = DescribeTimeZone(GetEnv, kJuly);
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().text(),
            "TZ names no time zone: \"Europe/Berln\" (no file /usr/share/zoneinfo/Europe/Berln, "
            "and not a POSIX rule); local times would be read as UTC");
  // The zone directory may be elsewhere.
  auto moved = DescribeTimeZone(Env({{"TZ", "Asia/Tokyo"}, {"TZDIR", "/nonexistent"}}), kJuly);
  // The guard still holds Europe/Berln, yet the message names Asia/Tokyo under /nonexistent: both
  // the zone and TZDIR are taken from the lookup that was passed in.
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().text(), HasSubstr("no file /nonexistent/Asia/Tokyo"));
}

TEST(TimeZoneTest, WithoutTzTheSystemsZoneIsUsed) {
  ZoneGuard guard(std::nullopt);
  auto zone = DescribeTimeZone(GetEnv, kJuly);
  ASSERT_TRUE(zone) << zone.error().text();
  // What an unset TZ means depends on the machine, so the expectation follows whether
  // /etc/localtime is there. Its zone can be anything, and only a non-empty name is asked for.
  if (fs::exists("/etc/localtime")) {
    EXPECT_EQ(zone->source, "/etc/localtime");
    EXPECT_FALSE(zone->name.empty());
  } else {
    EXPECT_EQ(zone->source, "default");
    EXPECT_EQ(zone->name, "UTC");
  }
}

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/marrick-check-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the text
    // is on disk before Check reads it.
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Runs the check with the working directory dir_; out_ and err_ get what it printed.
  int Check(const std::string& conf, std::map<std::string, std::string> env = {}) {
    // A fixed default zone keeps the printed time zone line the same on every machine; a case that
    // brings its own TZ keeps it.
    if (!env.contains("TZ")) env["TZ"] = "Asia/Shanghai";
    // The zone goes into the process as well as into the lookup, so that local times and the TZ
    // the check reads agree.
    ZoneGuard guard(env["TZ"]);
    // open_memstream allocates the buffer and settles pointer and size only on flush or close.
    // Hence the order below: close, copy, then free.
    std::FILE* out = open_memstream(&out_buffer_, &out_size_);
    std::FILE* err = open_memstream(&err_buffer_, &err_size_);
    const int status = CheckConfig(conf, dir_, Env(env), out, err);
    std::fclose(out);
    std::fclose(err);
    // assign replaces the previous text, so a test can call Check twice and see only the second
    // run's output.
    out_.assign(out_buffer_, out_size_);
    err_.assign(err_buffer_, err_size_);
    std::free(out_buffer_);
    std::free(err_buffer_);
    return status;
  }

  std::string dir_;
  std::string out_, err_;

 private:
  char* out_buffer_ = nullptr;
  char* err_buffer_ = nullptr;
  size_t out_size_ = 0, err_size_ = 0;
};

// Both tests start from this text. It passes as it stands, so a case can spoil one thing with an
// added line or a variable and be refused for that reason alone.
constexpr std::string_view kUsable =
    "FlowTypeName: delay\n"
    "Zeebe: {GatewayAddress: 'zeebe:26500', WorkerName: pod-1, MaxMessageSize: 16777216}\n"
    "Redis: {Type: cluster, Addrs: [r0:6379, r1:6379], Password: 'pa<ss>'}\n"
    "Admin: {Address: '0.0.0.0:9100'}\n";

TEST_F(CheckConfigTest, UsableFilePrintsWhatTheServiceWouldRunWithSecretsMasked) {
  Write("app.yaml", std::string(kUsable));
  // A bare file name is the file in the working directory.
  ASSERT_EQ(Check("app.yaml", {{"ZEEBE_CLIENT_ID", "id"},
                               {"ZEEBE_CLIENT_SECRET", "oauth-secret"},
                               {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://auth/token"}}),
            kCheckPassed)
      << err_;
  EXPECT_EQ(err_, "");
  EXPECT_THAT(out_, HasSubstr("file:          " + dir_ + "/app.yaml (read as yaml)\n"));
  EXPECT_THAT(out_, HasSubstr("time zone:     Asia/Shanghai (TZ), now +08:00 CST\n"));
  EXPECT_THAT(out_, HasSubstr("job type:      delay\n"));
  // The file does not set UsePlaintextConnection, so the gateway line says TLS.
  EXPECT_THAT(out_, HasSubstr("gateway:       zeebe:26500, TLS\n"));
  EXPECT_THAT(out_, HasSubstr("worker name:   pod-1\n"));
  EXPECT_THAT(out_, HasSubstr("max message:   16777216 bytes\n"));
  EXPECT_THAT(out_,
              HasSubstr("oauth:         client id, secret ******, server https://auth/token"));
  EXPECT_THAT(out_, HasSubstr("redis:         cluster [r0:6379, r1:6379], password ******\n"));
  EXPECT_THAT(out_, HasSubstr("admin:         0.0.0.0:9100\n"));
  // The password would show up twice, in the redis line and in the JSON print of the
  // configuration; both must carry the mask, and the checks below search the whole output for the
  // raw secrets.
  EXPECT_THAT(out_, HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(out_, Not(HasSubstr("pa<ss>")));
  EXPECT_THAT(out_, Not(HasSubstr("oauth-secret")));

  // Environment overrides apply as at start-up, to keys the file sets.
  ASSERT_EQ(Check("./app.yaml", {{"ZEEBE.WORKERNAME", "pod-2"}, {"REDIS.PASSWORD", ""}}),
            kCheckPassed)
      << err_;
  // The file says pod-1 and the variable wins. REDIS.PASSWORD is set but empty, which does not
  // count as an override.
  EXPECT_THAT(out_, HasSubstr("worker name:   pod-2\n"));
}

TEST_F(CheckConfigTest, UnusableFilesExitTwoWithTheReason) {
  // An empty file name means nothing is written; conf is the argument given to the check, and
  // reason is the message without the command's prefix.
  struct Case {
    std::string name, file, text, conf;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  const std::string usable(kUsable);
  // The empty tenant case needs TenantIds in its file, since variables only reach keys that are
  // present; the value "a," then splits at the comma into "a" and an empty id.
  const std::vector<Case> cases = {
      {"missing",
       "",
       "",
       "other.yaml",
       {},
       "Fatal error config file:  Config File \"other\" Not Found in \"[" + dir_ + "]\""},
      {"not YAML",
       "app.yaml",
       "RunMode: [",
       "app.yaml",
       {},
       "Fatal error config file:  While parsing config: yaml-cpp: error at line 1, column 1: "
       "end of sequence flow not found"},
      {"ill-typed",
       "app.yaml",
       "Log: {Level: high}\n",
       "app.yaml",
       {},
       "unable to decode into struct:  cannot parse 'Log.Level' as int32: parsing \"high\": "
       "invalid syntax"},
      {"no job type",
       "app.yaml",
       "Zeebe: {GatewayAddress: 'g:1'}\n",
       "app.yaml",
       {},
       "job worker: job type is empty"},
      {"empty tenant",
       "app.yaml",
       "FlowTypeName: d\nZeebe: {TenantIds: []}\n",
       "app.yaml",
       {{"ZEEBE.TENANTIDS", "a,"}},
       "创建流程引擎客户端错误: Zeebe.TenantIds holds an empty tenant id"},
      {"OAuth incomplete",
       "app.yaml",
       usable,
       "app.yaml",
       {{"ZEEBE_CLIENT_ID", "id"}},
       "创建流程引擎客户端错误: OAuth client credentials need ZEEBE_CLIENT_SECRET to be set"},
      {"CA certificate missing",
       "app.yaml",
       usable,
       "app.yaml",
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       "创建流程引擎客户端错误: CA certificate: open /nonexistent/ca.pem: No such file or "
       "directory"},
      {"admin address",
       "app.yaml",
       usable,
       "app.yaml",
       {{"ADMIN.ADDRESS", "9100"}},
       "admin listener: address \"9100\" is not host:port"},
      {"log files",
       "app.yaml",
       usable + "Log: {Output: file, OutputFile: app.log, MaxAge: 60, RotationCount: 5}\n",
       "app.yaml",
       {},
       "options MaxAge and RotationCount cannot be both set"},
      {"time zone",
       "app.yaml",
       usable,
       "app.yaml",
       {{"TZ", "Asia/Shangai"}},
       "TZ names no time zone: \"Asia/Shangai\" (no file /usr/share/zoneinfo/Asia/Shangai, and "
       "not a POSIX rule); local times would be read as UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so a case that writes none cannot find an old one; removing
    // a file that is not there is no error.
    fs::remove(dir_ + "/app.yaml");
    if (!c.file.empty()) Write(c.file, c.text);
    EXPECT_EQ(Check(c.conf, c.env), kCheckFailed) << out_;
    // Both streams are compared whole: exactly one line of reason on the error stream, and no
    // partial report on the other.
    EXPECT_EQ(err_, "marrick check-config: " + c.reason + "\n");
    EXPECT_EQ(out_, "");
  }
}

}  // namespace
}  // namespace marrick::shell
