/*
 * Runs the start-up checks on a configuration without starting the service, then prints a report.
 * CheckConfig loads the file and stops at the first check that fails, writing the reason to err
 * and returning kCheckFailed. The report is collected in a Summary and written to out in one piece
 * at the end, so a failed check leaves out untouched.
 */
#include "shell/check_config.h"

#include <fmt/format.h>

#include <span>

#include "admin/admin_server.h"
#include "shell/time_zone.h"
#include "zeebe/new_zeebe.h"

namespace marrick::shell {
namespace {

// What the service would run with beyond the file's keys, one "name: value" line each.
struct Summary {
  std::string text;
  void Line(std::string_view name, std::string_view value) {
    // The colon counts in the 15 columns: "file:" is followed by ten blanks. A longer name is not
    // cut.
    text += fmt::format("{:<15}{}\n", std::string(name) + ":", value);
  }
};

std::string Listed(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

int CheckConfig(const std::string& conf, std::string_view cwd, const EnvLookup& env, std::FILE* out,
                std::FILE* err) {
  auto fail = [&](std::string_view reason) {
    fmt::print(err, "marrick check-config: {}\n", reason);
    std::fflush(err);
    return kCheckFailed;
  };
  const std::string path = CommandLinePath(conf);
  const std::span<const std::string> paths(&path, 1);
  auto config = LoadConfig(paths, cwd, env);
  if (!config) return fail(config.error().text());
  const SearchPlan plan = PlanSearch(paths, cwd);
  // LoadConfig does not report which file it chose, so the search is repeated with the same plan;
  // the path as given stands in if the file has vanished since.
  const std::string file = FindConfigFile(plan).value_or(path);

  // The start-up's own checks, in its order, with its texts.
  if (config->FlowTypeName.empty()) return fail("job worker: job type is empty");
  if (config->Log.Output == "file" && !config->Log.OutputFile.empty() && config->Log.MaxAge > 0 &&
      config->Log.RotationCount > 0) {
    return fail("options MaxAge and RotationCount cannot be both set");
  }
  // An empty address means the listener is off, so there is nothing to parse.
  if (!config->Admin.Address.empty()) {
    if (auto parsed = admin::ParseListenAddress(config->Admin.Address); !parsed) {
      return fail(parsed.error().text());
    }
  }
  const zeebe::EnvLookup zeebe_env = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env(std::string(name));
    // A variable set to an empty text counts as unset here, as it does for the overrides of the
    // file's keys.
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  auto settings = zeebe::LoadClientSettings(config->Zeebe, zeebe_env);
  if (!settings) return fail(fmt::format("创建流程引擎客户端错误: {}", settings.error().text()));
  // The client is made as at start-up (the CA certificate read and checked), and closed
  // again: making it contacts nothing.
  auto client = zeebe::NewZeebe(config->Zeebe, zeebe_env);
  if (!client) return fail(client.error().text());
  // Released before the remaining checks, so their early returns need no clean-up.
  client->cleanup();
  auto zone = DescribeTimeZone(env);
  if (!zone) return fail(zone.error().text());

  Summary s;
  // The type comes from the path, the file from the search: for the path app.yaml with an app.json
  // beside it, this line names app.json, read as yaml.
  s.Line("file", fmt::format("{} (read as {})", file, plan.type));
  s.Line("time zone", ToText(*zone));
  s.Line("job type", config->FlowTypeName);
  s.Line("gateway",
         fmt::format(
             "{}, {}{}", settings->gateway_address, settings->use_plaintext ? "plaintext" : "TLS",
             settings->ca_certificate_path.empty() ? "" : ", CA " + settings->ca_certificate_path));
  s.Line("worker name", settings->worker_name);
  s.Line("max message", fmt::format("{} bytes", settings->max_message_size));
  if (!settings->tenant_ids.empty()) s.Line("tenants", Listed(settings->tenant_ids));
  if (settings->oauth) {
    s.Line("oauth",
           fmt::format("client {}, secret {}, server {}, audience {}", settings->oauth->client_id,
                       kPasswordMask, settings->oauth->authorization_server_url,
                       settings->oauth->audience));
  }
  // An address list left unset prints as [], and a password that is set appears only as the mask.
  s.Line("redis", fmt::format("{} {}, password {}",
                              json::EqualFold(config->Redis.Type, "cluster") ? "cluster" : "server",
                              Listed(config->Redis.Addrs.value_or(std::vector<std::string>{})),
                              config->Redis.Password.empty() ? "none" : kPasswordMask));
  s.Line("admin", config->Admin.Address.empty() ? "off" : config->Admin.Address);
  s.text += "configuration (overrides applied, secrets masked):\n";
  auto shown = MaskedJson(*config);
  if (!shown) return fail(shown.error().text());
  s.text += *shown + "\n";
  std::fwrite(s.text.data(), 1, s.text.size(), out);
  std::fflush(out);
  return kCheckPassed;
}

}  // namespace marrick::shell
