/*
 * Checks how LoadClientSettings merges a ZeebeConfig section with environment variables, and which
 * values it refuses. The variables are handed in through MapEnv instead of being set in the
 * process, so a case sees just the ones it lists. Most tests run a table through one loop that
 * loads fresh settings per row, so rows don't depend on each other's order. Accepted input is
 * compared field by field, refused input by its exact error text.
 */
#include "zeebe/client_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "map_env.h"

namespace marrick::zeebe {
namespace {

// One row: the variables to set and the settings expected from them. Rows are filled by position,
// so one that changes only keep_alive_ms must still spell out ca_path as "".
struct OverrideCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
  std::string ca_path = "";
  // Expected when ZEEBE_KEEP_ALIVE is unset or not part of the row.
  int64_t keep_alive_ms = 45000;
};

TEST(ClientSettingsTest, EnvironmentOverridesTheSection) {
  // Shared by all rows, so any other address or a false plaintext flag comes from the row's
  // variables. Plaintext starts out true so that the "TRUE" row can show a set value other than
  // "true" switching it off, not leaving the section's choice in place.
  const ZeebeConfig config{.GatewayAddress = "gateway:26500", .UsePlaintextConnection = true};
  const std::vector<OverrideCase> cases = {
      {"nothing set", {}, "gateway:26500", true},
      {"empty values count as unset",
       {{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}},
       "gateway:26500",
       true},
      {"address", {{"ZEEBE_ADDRESS", "other:1234"}}, "other:1234", true},
      {"port alone goes to the loopback address", {{"ZEEBE_PORT", "4321"}}, "127.0.0.1:4321", true},
      {"host alone gets the default port", {{"ZEEBE_HOST", "zb"}}, "zb:26500", true},
      {"host and port win over the address",
       {{"ZEEBE_HOST", "zb"}, {"ZEEBE_PORT", "1"}, {"ZEEBE_ADDRESS", "other:2"}},
       "zb:1",
       true},
      {"insecure only when exactly true",
       {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}},
       "gateway:26500",
       false},
      {"CA file",
       {{"ZEEBE_CA_CERTIFICATE_PATH", "/etc/ca.pem"}},
       "gateway:26500",
       true,
       "/etc/ca.pem"},
      {"keep-alive in milliseconds",
       {{"ZEEBE_KEEP_ALIVE", "60000"}},
       "gateway:26500",
       true,
       "",
       60000},
      {"keep-alive below the floor is raised",
       {{"ZEEBE_KEEP_ALIVE", "0"}},
       "gateway:26500",
       true,
       "",
       10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = LoadClientSettings(config, MapEnv(c.env));
    // The lines below dereference settings, so a failed load has to end the test here.
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->gateway_address, c.address);
    EXPECT_EQ(settings->use_plaintext, c.plaintext);
    EXPECT_EQ(settings->ca_certificate_path, c.ca_path);
    // A value of 60000 is kept as it is, while 0 is accepted but comes back as 10000.
    EXPECT_EQ(settings->keep_alive.count(), c.keep_alive_ms);
    // No row sets a client id, secret or authorization server, so no credentials may appear.
    EXPECT_FALSE(settings->oauth);
  }

  // The opposite direction to the table: the section says no plaintext and the variable turns it
  // on.
  auto tls = LoadClientSettings({.GatewayAddress = "g:1", .UsePlaintextConnection = false},
                                MapEnv({{"ZEEBE_INSECURE_CONNECTION", "true"}}));
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->use_plaintext);

  // With neither section nor variables, host and port both fall back to defaults, and plaintext
  // stays off.
  auto empty = LoadClientSettings({}, MapEnv({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->gateway_address, "127.0.0.1:26500");
  EXPECT_FALSE(empty->use_plaintext);
}

TEST(ClientSettingsTest, OAuthCredentials) {
  // ZEEBE_TOKEN_AUDIENCE is left out, so the audience is derived from the gateway address without
  // its port: zeebe.local:26500 gives zeebe.local.
  auto oauth =
      LoadClientSettings({.GatewayAddress = "zeebe.local:26500"},
                         MapEnv({{"ZEEBE_CLIENT_ID", "id"},
                                 {"ZEEBE_CLIENT_SECRET", "secret"},
                                 {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://auth/token"}}));
  ASSERT_TRUE(oauth) << oauth.error().text();
  // The credentials are optional within the settings, so they are checked separately before being
  // read.
  ASSERT_TRUE(oauth->oauth);
  EXPECT_EQ(oauth->oauth->client_id, "id");
  EXPECT_EQ(oauth->oauth->client_secret, "secret");
  EXPECT_EQ(oauth->oauth->authorization_server_url, "https://auth/token");
  EXPECT_EQ(oauth->oauth->audience, "zeebe.local");  // the gateway's host unless set

  // An audience that is set is used as given. The plain http URL also shows that https is not
  // required.
  auto audience =
      LoadClientSettings({}, MapEnv({{"ZEEBE_CLIENT_ID", "id"},
                                     {"ZEEBE_CLIENT_SECRET", "secret"},
                                     {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:1/token"},
                                     {"ZEEBE_TOKEN_AUDIENCE", "zeebe-api"}}));
  ASSERT_TRUE(audience);
  EXPECT_EQ(audience->oauth->audience, "zeebe-api");
}

TEST(ClientSettingsTest, WorkerNameAndMessageSizeFallBackToTheirDefaults) {
  struct Case {
    std::string name;
    ZeebeConfig config;
    std::string worker_name;
    int max_message_size;
  };
  // Sizes are in bytes: 4 << 20 is 4194304, the default that replaces a missing, zero or negative
  // size, while 16 << 20 is kept.
  const std::vector<Case> cases = {
      {"a section without the keys", {}, "default", 4 << 20},
      {"set", {.WorkerName = "marrick-0", .MaxMessageSize = 16 << 20}, "marrick-0", 16 << 20},
      {"empty name and zero size", {.WorkerName = "", .MaxMessageSize = 0}, "default", 4 << 20},
      {"negative size", {.MaxMessageSize = -1}, "default", 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = LoadClientSettings(c.config, MapEnv({}));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->worker_name, c.worker_name);
    EXPECT_EQ(settings->max_message_size, c.max_message_size);
  }
}

TEST(ClientSettingsTest, RefusesValuesThatCannotWork) {
  // Each credentials row but the last omits one of the three required variables, and the error
  // names that one. The ftp row sets all three, so only the URL's scheme is left to refuse. A
  // keep-alive of -1 is an error, unlike 0, which is raised to the floor.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"ZEEBE_KEEP_ALIVE", "45s"}},
       "ZEEBE_KEEP_ALIVE must be a non-negative number of milliseconds, not \"45s\""},
      {{{"ZEEBE_KEEP_ALIVE", "-1"}},
       "ZEEBE_KEEP_ALIVE must be a non-negative number of milliseconds, not \"-1\""},
      {{{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://a"}},
       "OAuth client credentials need ZEEBE_CLIENT_SECRET to be set"},
      {{{"ZEEBE_CLIENT_SECRET", "s"}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://a"}},
       "OAuth client credentials need ZEEBE_CLIENT_ID to be set"},
      {{{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s"}},
       "OAuth client credentials need ZEEBE_AUTHORIZATION_SERVER_URL to be set"},
      {{{"ZEEBE_CLIENT_ID", "id"},
        {"ZEEBE_CLIENT_SECRET", "s"},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://a"}},
       "ZEEBE_AUTHORIZATION_SERVER_URL must be an http or https URL, not \"ftp://a\""},
  };
  for (const auto& [env, error] : cases) {
    // The address is usable, so the refusal can only come from the row's variables.
    auto settings = LoadClientSettings({.GatewayAddress = "g:1"}, MapEnv(env));
    ASSERT_FALSE(settings) << error;
    EXPECT_EQ(settings.error().text(), error);
  }

  // A trailing comma in a comma-separated list makes an empty id.
  auto tenants = LoadClientSettings(
      {.GatewayAddress = "g:1", .TenantIds = std::vector<std::string>{"t1", ""}}, MapEnv({}));
  ASSERT_FALSE(tenants);
  EXPECT_EQ(tenants.error().text(), "Zeebe.TenantIds holds an empty tenant id");
}

}  // namespace
}  // namespace marrick::zeebe
