#pragma once

// The steps of loading the configuration file, each usable on its own; MustLoad (config.h)
// runs them once and turns a failure into the fatal exit.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "shell/config.h"

namespace marrick::shell {

// The extensions tried in every search directory, in this order, before the bare name.
inline constexpr std::string_view kSearchTypes[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Where the loader looks and how it parses what it finds.
struct SearchPlan {
  std::string name = "config";    // file name without extension
  std::string type = "env";       // parser to use, from the path, not from the file found
  std::vector<std::string> dirs;  // absolute, cleaned, in the order added, no repeats
};

// The plan for the given paths. Each path's directory part (up to its last "/") is made
// absolute against `cwd`; its file part splits at the last "." into name and type, and each
// non-empty part replaces the previous value. A file part without a dot is a name alone.
SearchPlan PlanSearch(std::span<const std::string> paths, std::string_view cwd);

// The first existing non-directory file of the plan; fails with
// Config File "name" Not Found in "[dir1 dir2]".
[[nodiscard]] Result<std::string> FindConfigFile(const SearchPlan& plan);

// The settings tree of a file's text in the given type. Fails with
// Unsupported Config Type "type" or "While parsing config: " and the parser's error.
[[nodiscard]] Result<json::Value> ParseConfig(std::string_view text, std::string_view type);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> GetEnv(const std::string& name);

// Replaces every leaf of the tree (a value that is not an object) by the text of the
// environment variable named by its key path in upper case, sections joined by "."
// (LOG.LEVEL), when that variable is set and not empty. Keys absent from the tree are not
// added.
void ApplyEnvOverrides(json::Value& tree, const EnvLookup& env);

// The path a command's option names (`explain -c`, `check-config --conf`): the service's
// loader searches no directory for a path without one ("app.yaml"), so such a path is taken
// to name the file in the working directory ("./app.yaml"), as on any command line.
std::string CommandLinePath(std::string_view path);

// All of loading, without exiting. The error text is the whole fatal message that follows
// the date: "Fatal error config file:  ..." or "unable to decode into struct:  ...".
[[nodiscard]] Result<Config> LoadConfig(std::span<const std::string> paths, std::string_view cwd,
                                        const EnvLookup& env);

// The configuration a command of the executable (explain, waits) reads from the one path its
// --conf names, as the service would read it, against the working directory. The service's
// loader searches no directory for a path without one ("app.yaml"); on a command line such a
// path names the file in the working directory, as it would for any other program.
[[nodiscard]] Result<Config> LoadCommandConfig(const std::string& path,
                                               const EnvLookup& env = GetEnv);

}  // namespace marrick::shell
