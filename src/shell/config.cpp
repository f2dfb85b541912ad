/*
 * Keeps the one configuration record of the process. MustLoad fills it through Mutable and other
 * code reads it through C(), which takes no lock, so MustLoad has to return before other threads
 * read. Printing masks the password in a copy, so the live record keeps the real one.
 */
#include "shell/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "shell/config_loader.h"

namespace marrick::shell {

namespace {

Config& Mutable() {
  // Built on first use, so C() also works before MustLoad and then yields a default-constructed
  // Config.
  static Config config;
  return config;
}

// The line format of a configuration failure: local date and time, then the message.
[[noreturn]] void Fatal(std::string_view message) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  fmt::print(stderr, "{} {}\n", stamp, message);
  fflush(stderr);
  std::exit(1);
}

std::string WorkingDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
}

}  // namespace

const Config& C() {
  return Mutable();
}

void MustLoad(std::span<const std::string> paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto config = LoadConfig(paths, WorkingDirectory(), GetEnv);
    // Fatal does not return, so the record is assigned only after a successful load.
    if (!config) Fatal(config.error().text());
    Mutable() = std::move(*config);
  });
}

Result<std::string> MaskedJson(const Config& config) {
  Config shown = config;
  if (!shown.Redis.Password.empty()) shown.Redis.Password = kPasswordMask;
  return json::MarshalIndent(shown, "", " ");
}

void PrintWithJSON(const Config& config, std::FILE* out) {
  if (!config.PrintConfig) return;
  auto text = MaskedJson(config);
  if (text) {
    fmt::print(out, "{}\n", *text);
  } else {
    fmt::print(out, "[CONFIG] JSON marshal error: {}", text.error().text());
  }
  fflush(out);
}

void PrintWithJSON() {
  PrintWithJSON(C(), stdout);
}

}  // namespace marrick::shell
