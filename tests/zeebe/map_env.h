#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zeebe/client_settings.h"

namespace marrick::zeebe {

// An environment made of the given variables; empty values count as unset, as in the
// process environment.
inline EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

}  // namespace marrick::zeebe
