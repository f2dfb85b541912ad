/*
 * Parses TOML text into the JSON value tree, converting tables and arrays recursively and scalars
 * by type. Parser exceptions stop here and become failed results, so callers handle only a Result.
 */
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

#include "shell/config_formats.h"

namespace marrick::shell {

namespace {

json::Value Convert(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    std::vector<json::Object::Member> members;
    for (const auto& [key, value] : *table)
      members.emplace_back(std::string(key.str()), Convert(value));
    return json::Value(json::Object::FromUnsorted(std::move(members)));
  }
  if (const auto* array = node.as_array()) {
    json::Array out;
    for (const auto& element : *array) out.push_back(Convert(element));
    return json::Value(std::move(out));
  }
  // Each as_ call gives a null pointer when the node holds another type, so the first match
  // decides.
  if (const auto* s = node.as_string()) return json::Value(s->get());
  if (const auto* i = node.as_integer()) return json::Value(i->get());
  if (const auto* d = node.as_floating_point()) return json::Value(d->get());
  if (const auto* b = node.as_boolean()) return json::Value(b->get());
  // Dates and times: their TOML text.
  std::ostringstream text;
  // visit passes the node as its concrete type, which picks the matching stream operator: the date
  // 2024-05-01 becomes the string "2024-05-01".
  node.visit([&](const auto& value) { text << value; });
  return json::Value(text.str());
}

}  // namespace

Result<json::Value> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    // Caught before std::exception, its base, or the position would be lost.
    return Convert(table);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("line {} column {}: {}", e.source().begin.line, e.source().begin.column,
                            e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace marrick::shell
