#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "zeebe/config.h"

namespace marrick::zeebe {

// OAuth client credentials: a token is fetched from the authorization server and sent with
// every call.
struct OAuthSettings {
  std::string client_id;
  std::string client_secret;
  std::string authorization_server_url;
  std::string audience;
};

inline constexpr std::string_view kDefaultWorkerName = "default";
inline constexpr int kDefaultMaxMessageSize = 4 << 20;  // gRPC's own receive limit

// Everything needed to make the gateway client.
struct ClientSettings {
  std::string gateway_address;                  // host:port
  bool use_plaintext = false;                   // false: TLS, 1.2 at least
  std::string ca_certificate_path;              // empty: the system's certificate authorities
  std::chrono::milliseconds keep_alive{45000};  // ping after this long without activity
  std::optional<OAuthSettings> oauth;
  // Sent with every activation request that names no tenant of its own; empty: none are
  // sent, and the engine hands out the jobs of its default tenant.
  std::vector<std::string> tenant_ids;
  // Sent with every activation request that names no worker of its own.
  std::string worker_name = std::string(kDefaultWorkerName);
  // The largest message the client takes and sends, in bytes. A larger one fails its call
  // with RESOURCE_EXHAUSTED ("Received message larger than max (... vs. ...)").
  int max_message_size = kDefaultMaxMessageSize;
};

// Looks up an environment variable; nullopt when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnv();

inline constexpr std::string_view kDefaultGatewayHost = "127.0.0.1";
inline constexpr std::string_view kDefaultGatewayPort = "26500";

// The settings of the `Zeebe` section with the environment overrides applied:
// ZEEBE_INSECURE_CONNECTION ("true" exactly: plaintext, else TLS), ZEEBE_CA_CERTIFICATE_PATH,
// ZEEBE_HOST/ZEEBE_PORT (either one replaces the address; the other defaults to the loopback
// address or port 26500), ZEEBE_ADDRESS (only when neither of those is set), ZEEBE_KEEP_ALIVE
// (milliseconds), and ZEEBE_CLIENT_ID/ZEEBE_CLIENT_SECRET with
// ZEEBE_AUTHORIZATION_SERVER_URL and ZEEBE_TOKEN_AUDIENCE for OAuth. An empty address means
// the loopback address and the default port. The tenant ids are the section's TenantIds; the
// worker name is WorkerName ("default" when empty), the message size limit MaxMessageSize
// (4 MiB when 0 or less).
// Fails on values that cannot work (an empty tenant id among them); the error is the reason
// alone.
[[nodiscard]] Result<ClientSettings> LoadClientSettings(const ZeebeConfig& config,
                                                        const EnvLookup& env);

}  // namespace marrick::zeebe
