// The configuration loader in each format. The first line names the format as a file
// extension would (json, yaml, toml, env, ...); the rest is the file's text. A text either
// fails with an error or gives a settings tree that is written as JSON and reads back equal;
// the tree then takes environment overrides and is decoded into the configuration the way
// the loader does it, and the configuration read is written and reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "json/json.h"
#include "json/utf8.h"
#include "shell/config.h"
#include "shell/config_loader.h"

using namespace marrick;

namespace {

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const json::CodePoint cp = json::DecodeUtf8(text);
    if (cp.length == 0) return false;
    text.remove_prefix(static_cast<size_t>(cp.length));
  }
  return true;
}

// Whether every text and member name in the value is UTF-8. A file that is UTF-8 can still
// give others: yaml-cpp reads a NUL byte in a plain scalar like the backslash of an escape,
// so "\0L" becomes U+2028 and "\0_" a byte that is not UTF-8.
bool AllUtf8(const json::Value& v) {
  if (v.IsString()) return IsUtf8(v.AsString());
  if (v.IsArray()) {
    for (const json::Value& item : v.AsArray()) {
      if (!AllUtf8(item)) return false;
    }
  }
  if (v.IsObject()) {
    for (const auto& [name, member] : v.AsObject()) {
      if (!IsUtf8(name) || !AllUtf8(member)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [type, text] =
      fuzz::SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));
  auto tree = shell::ParseConfig(text, type);
  if (!tree) return 0;
  // What is read is written as JSON and reads back equal (a number JSON cannot express may
  // fail to be written, with its error). The writer replaces bytes that are not UTF-8 with
  // U+FFFD, so only a tree whose texts are UTF-8 reads back exactly.
  const bool utf8 = AllUtf8(*tree);
  if (auto written = json::Marshal(*tree)) {
    auto again = json::Parse(*written);
    FUZZ_CHECK(again.has_value(), "written: %s\n", written->c_str());
    if (utf8) FUZZ_CHECK(*again == *tree, "written: %s\n", written->c_str());
  }

  // Every variable set: each leaf of the tree is overridden, whatever its key path.
  shell::ApplyEnvOverrides(*tree, [](const std::string& name) -> std::optional<std::string> {
    return name.size() % 2 == 0 ? std::optional<std::string>("5") : std::nullopt;
  });
  shell::Config config;
  if (!json::FromValue(*tree, config, {.lenient = true})) return 0;
  // The configuration read is what PrintConfig shows: written, read back and written again,
  // it gives the same text (for UTF-8 text; see above).
  auto written = json::Marshal(config);
  FUZZ_CHECK(written.has_value(), "%s\n", written.error().text().c_str());
  shell::Config again;
  auto read = json::Unmarshal(*written, again);
  FUZZ_CHECK(read.has_value(), "written: %s\n%s\n", written->c_str(), read.error().text().c_str());
  auto rewritten = json::Marshal(again);
  FUZZ_CHECK(rewritten.has_value());
  if (utf8) {
    FUZZ_CHECK(*rewritten == *written, "written: %s\nrewritten: %s\n", written->c_str(),
               rewritten->c_str());
  }
  return 0;
}
