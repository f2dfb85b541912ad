#pragma once

#include <string_view>

namespace marrick::shell {

// The service's version, reported by --version, in the start-up line and in every
// lifecycle log line.
inline constexpr std::string_view VERSION = "v3.0.7";

}  // namespace marrick::shell
