/*
 * Builds the gateway client's settings by starting from the configuration section and letting
 * environment variables override it. Lookups go through a function passed in, so the loading code
 * never touches the process environment itself; ProcessEnv supplies the lookup that does. The
 * gateway address is settled before OAuth is loaded, because the default token audience is derived
 * from its host. The first value that cannot work ends the load with an error, and no partly
 * filled settings are returned.
 */
#include "zeebe/client_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace marrick::zeebe {
namespace {

// Servers refuse pings that come faster than this, and a gRPC peer that is pinged too often
// closes the connection; shorter intervals are raised to it.
constexpr std::chrono::milliseconds kMinKeepAlive{10000};

Result<std::chrono::milliseconds> ParseKeepAlive(std::string_view text) {
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character it cannot use, so "45s" parses as 45 with `end` short
  // of the text; comparing `end` rejects it. Empty text and numbers too large for int64_t set
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0) {
    return Fail(fmt::format(
        "ZEEBE_KEEP_ALIVE must be a non-negative number of milliseconds, not \"{}\"", text));
  }
  // 5000 becomes 10000 and 60000 stays; 0 is raised too, so it does not turn pings off.
  return std::max(std::chrono::milliseconds(ms), kMinKeepAlive);
}

// The host of host:port, for the default token audience.
std::string HostOf(std::string_view address) {
  // The colons inside a bracketed IPv6 host are not port separators: "[::1]:26500" gives "::1".
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  // Without a colon rfind returns npos, and substr then keeps the whole address.
  return std::string(address.substr(0, address.rfind(':')));
}

Result<OAuthSettings> LoadOAuth(const EnvLookup& env, std::string_view gateway_address) {
  OAuthSettings oauth;
  oauth.client_id = env("ZEEBE_CLIENT_ID").value_or("");
  oauth.client_secret = env("ZEEBE_CLIENT_SECRET").value_or("");
  oauth.authorization_server_url = env("ZEEBE_AUTHORIZATION_SERVER_URL").value_or("");
  oauth.audience = env("ZEEBE_TOKEN_AUDIENCE").value_or(HostOf(gateway_address));
  // The audience is not checked here, since it has a default; the first empty value in this order
  // is the one the error names.
  for (auto [name, value] :
       {std::pair{"ZEEBE_CLIENT_ID", &oauth.client_id},
        std::pair{"ZEEBE_CLIENT_SECRET", &oauth.client_secret},
        std::pair{"ZEEBE_AUTHORIZATION_SERVER_URL", &oauth.authorization_server_url}}) {
    if (value->empty()) {
      return Fail(fmt::format("OAuth client credentials need {} to be set", name));
    }
  }
  std::string_view url = oauth.authorization_server_url;
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Fail(fmt::format(
        "ZEEBE_AUTHORIZATION_SERVER_URL must be an http or https URL, not \"{}\"", url));
  }
  return oauth;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

Result<ClientSettings> LoadClientSettings(const ZeebeConfig& config, const EnvLookup& env) {
  ClientSettings settings;
  settings.gateway_address = config.GatewayAddress;
  settings.use_plaintext = config.UsePlaintextConnection;

  if (auto insecure = env("ZEEBE_INSECURE_CONNECTION"))
    settings.use_plaintext = *insecure == "true";
  if (auto path = env("ZEEBE_CA_CERTIFICATE_PATH")) settings.ca_certificate_path = *path;

  auto host = env("ZEEBE_HOST");
  auto port = env("ZEEBE_PORT");
  if (host || port) {
    settings.gateway_address = fmt::format("{}:{}", host.value_or(std::string(kDefaultGatewayHost)),
                                           port.value_or(std::string(kDefaultGatewayPort)));
  } else if (auto address = env("ZEEBE_ADDRESS")) {
    settings.gateway_address = *address;
  }
  if (settings.gateway_address.empty()) {
    settings.gateway_address = fmt::format("{}:{}", kDefaultGatewayHost, kDefaultGatewayPort);
  }

  if (auto keep_alive = env("ZEEBE_KEEP_ALIVE")) {
    auto parsed = ParseKeepAlive(*keep_alive);
    if (!parsed) return Fail(parsed.error());
    settings.keep_alive = *parsed;
  }

  settings.tenant_ids = config.TenantIds.value_or(std::vector<std::string>{});
  // The engine refuses an activation request with an empty tenant id; refused here, the
  // mistake stops start-up instead of failing every request.
  if (std::ranges::any_of(settings.tenant_ids, &std::string::empty)) {
    return Fail("Zeebe.TenantIds holds an empty tenant id");
  }

  if (!config.WorkerName.empty()) settings.worker_name = config.WorkerName;
  if (config.MaxMessageSize > 0) settings.max_message_size = config.MaxMessageSize;

  // Either variable alone asks for OAuth, so setting just one fails in LoadOAuth instead of
  // connecting without credentials.
  if (env("ZEEBE_CLIENT_ID") || env("ZEEBE_CLIENT_SECRET")) {
    auto oauth = LoadOAuth(env, settings.gateway_address);
    if (!oauth) return Fail(oauth.error());
    settings.oauth = std::move(*oauth);
  }
  return settings;
}

}  // namespace marrick::zeebe
