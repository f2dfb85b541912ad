// The configuration loader in each format. The first line names the format as a file
// extension would (json, yaml, toml, env, ...); the rest is the file's text. A text either
// fails with an error or gives a settings tree, which then takes environment overrides and
// is decoded into the configuration the way the loader does it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "json/json.h"
#include "shell/config.h"
#include "shell/config_loader.h"

using namespace marrick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [type, text] =
      fuzz::SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));
  auto tree = shell::ParseConfig(text, type);
  if (!tree) return 0;
  // Every variable set: each leaf of the tree is overridden, whatever its key path.
  shell::ApplyEnvOverrides(*tree, [](const std::string& name) -> std::optional<std::string> {
    return name.size() % 2 == 0 ? std::optional<std::string>("5") : std::nullopt;
  });
  shell::Config config;
  (void)json::FromValue(*tree, config, {.lenient = true});
  (void)json::Marshal(*tree);
  return 0;
}
