/*
 * Finds, reads and decodes the configuration file. LoadConfig drives the steps: PlanSearch turns
 * the paths into directories, a name and a type, FindConfigFile picks the first match, ReadFile
 * and ParseConfig produce a settings tree, ApplyEnvOverrides replaces leaves in it, and the result
 * is decoded into a Config. The type is taken from the path and not from the file found, so a
 * match with another extension is still parsed as the path says.
 */
#include "shell/config_loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging/line_format.h"
#include "shell/config_formats.h"

namespace marrick::shell {

namespace {

// A configuration file is small; this bounds what a wrong path (a device, say) can cost.
constexpr size_t kMaxFileSize = 16 << 20;

// An absolute path without "." and ".." parts, repeated or trailing slashes.
std::string AbsoluteClean(std::string_view dir, std::string_view cwd) {
  // With cwd /srv/app, "../conf/" is joined to /srv/app/../conf/ and comes out as /srv/conf. The
  // work is on the text alone, so symbolic links are not resolved. The parts are views into
  // joined, which must stay unchanged until out is built.
  std::string joined = dir.starts_with('/') ? std::string(dir) : fmt::format("{}/{}", cwd, dir);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, as there is no part left to remove.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) fmt::format_to(std::back_inserter(out), "/{}", part);
  return out.empty() ? "/" : out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts, and so do devices and pipes, since
  // only directories are excluded.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      const int error = errno;
      close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so text passes the bound by at most one buffer of 65536 bytes
    // before the read is given up.
    if (text.size() > kMaxFileSize) {
      close(fd);
      return Fail(fmt::format("read {}: larger than {} bytes", path, kMaxFileSize));
    }
  }
  close(fd);
  return text;
}

Result<json::Value> ParseJsonObject(std::string_view text) {
  auto tree = json::Parse(text);
  if (tree && !tree->IsObject()) return Fail("the top level is not an object");
  return tree;
}

using Parser = Result<json::Value> (*)(std::string_view);

// The parser of a file type; nullptr for the types that are searched but not read (hcl, ini)
// and for any other type.
Parser ParserFor(std::string_view type) {
  if (type == "json") return ParseJsonObject;
  if (type == "yaml" || type == "yml") return ParseYaml;
  if (type == "toml") return ParseToml;
  if (type == "env" || type == "dotenv" || type == "properties" || type == "props" ||
      type == "prop") {
    return ParseKeyValueLines;
  }
  return nullptr;
}

Error UnsupportedType(std::string_view type) {
  return Error(fmt::format("Unsupported Config Type {}", logging::Quote(type)));
}

// Walks the tree depth first with one shared path buffer: each key is appended, used and cut off
// again by the resize. For Level inside Log the buffer goes "LOG", "LOG.LEVEL", "LOG", "". Only
// the letters a to z are raised; other characters stay. An array is a leaf, so a variable replaces
// it whole.
void Override(json::Value& node, std::string& path, const EnvLookup& env) {
  for (auto& [key, value] : node.AsObject()) {
    const size_t base = path.size();
    if (base != 0) path += '.';
    for (char c : key) path += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (value.IsObject()) {
      Override(value, path, env);
    } else if (auto text = env(path); text && !text->empty()) {
      value = json::Value(std::move(*text));
    }
    path.resize(base);
  }
}

}  // namespace

SearchPlan PlanSearch(std::span<const std::string> paths, std::string_view cwd) {
  SearchPlan plan;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(path).substr(0, slash + 1);
    const std::string_view file = std::string_view(path).substr(dir.size());
    const size_t dot = file.rfind('.');
    const std::string_view name = file.substr(0, dot);
    const std::string_view type =
        dot == std::string_view::npos ? std::string_view() : file.substr(dot + 1);
    // Later paths win for name and type, while directories add up. "conf/app.yaml" gives app and
    // yaml; ".env" has nothing before its dot, so it sets only the type and the name stays as it
    // was.
    if (!name.empty()) plan.name = name;
    if (!type.empty()) plan.type = type;
    if (!dir.empty()) {
      std::string absolute = AbsoluteClean(dir, cwd);
      if (std::find(plan.dirs.begin(), plan.dirs.end(), absolute) == plan.dirs.end()) {
        plan.dirs.push_back(std::move(absolute));
      }
    }
  }
  return plan;
}

Result<std::string> FindConfigFile(const SearchPlan& plan) {
  for (const std::string& dir : plan.dirs) {
    const std::string base = dir == "/" ? "/" + plan.name : fmt::format("{}/{}", dir, plan.name);
    // Every extension is tried in one directory before the next directory: with app.json and
    // app.yaml side by side, app.json is chosen even for the path app.yaml.
    for (std::string_view type : kSearchTypes) {
      std::string candidate = fmt::format("{}.{}", base, type);
      if (IsFile(candidate)) return candidate;
    }
    if (IsFile(base)) return base;
  }
  return Fail(fmt::format("Config File {} Not Found in {}", logging::Quote(plan.name),
                          logging::Quote(fmt::format("[{}]", fmt::join(plan.dirs, " ")))));
}

Result<json::Value> ParseConfig(std::string_view text, std::string_view type) {
  const Parser parser = ParserFor(type);
  if (parser == nullptr) {
    return Fail(UnsupportedType(type));
  }
  auto tree = parser(text);
  if (!tree) return Fail("While parsing config: " + tree.error().text());
  return tree;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change of the environment may invalidate the pointer.
  return std::string(value);
}

void ApplyEnvOverrides(json::Value& tree, const EnvLookup& env) {
  if (!tree.IsObject()) return;
  std::string path;
  Override(tree, path, env);
}

Result<Config> LoadConfig(std::span<const std::string> paths, std::string_view cwd,
                          const EnvLookup& env) {
  auto fatal = [](const Error& error) { return Fail("Fatal error config file:  " + error.text()); };
  const SearchPlan plan = PlanSearch(paths, cwd);
  auto file = FindConfigFile(plan);
  if (!file) return fatal(file.error());
  // Tested before the file is read, so an unsupported type such as ini is reported even when the
  // file could not be opened.
  if (ParserFor(plan.type) == nullptr) {
    return fatal(UnsupportedType(plan.type));
  }
  auto text = ReadFile(*file);
  if (!text) return fatal(text.error());
  auto tree = ParseConfig(*text, plan.type);
  if (!tree) return fatal(tree.error());
  ApplyEnvOverrides(*tree, env);
  Config config;
  // Overrides arrive as texts whatever the field's type, as do YAML scalars, so the decoding has
  // to convert them.
  if (auto s = json::FromValue(*tree, config, {.lenient = true}); !s) {
    return Fail("unable to decode into struct:  " + s.error().text());
  }
  return config;
}

std::string CommandLinePath(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return "./" + std::string(path);
  return std::string(path);
}

Result<Config> LoadCommandConfig(const std::string& path, const EnvLookup& env) {
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  const std::string in_cwd = CommandLinePath(path);
  // Without a readable working directory, "/" stands in, so that relative paths still get an
  // absolute base.
  return LoadConfig(std::span(&in_cwd, 1), cwd_error ? "/" : cwd, env);
}

}  // namespace marrick::shell
