#pragma once

// Parsers of configuration texts into a settings tree (an object at the top). The error
// texts are the parsers' own; ParseConfig (config_loader.h) prefixes them. None throws.

#include <string_view>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::shell {

// YAML mappings, sequences and scalars. Scalars stay texts (the decoding converts them to
// the field's type); a plain null, ~ or empty scalar is null.
[[nodiscard]] Result<json::Value> ParseYaml(std::string_view text);

// TOML tables, arrays and values with their types; dates and times as their TOML text.
[[nodiscard]] Result<json::Value> ParseToml(std::string_view text);

// Lines of KEY=VALUE. Blank lines and lines starting with "#" are skipped, an "export "
// prefix is ignored, blanks around key and value are trimmed, and one pair of matching
// quotes around the value is removed. Dots in a key nest it: LOG.LEVEL=5 sets Level in the
// Log section. Values are texts.
[[nodiscard]] Result<json::Value> ParseKeyValueLines(std::string_view text);

}  // namespace marrick::shell
