#pragma once
// What every fuzz target shares: a property check that stops the run with a message the
// fuzzer keeps with the input, and the split of one input into parts.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace marrick::fuzz {

// A broken property is a crash for the fuzzer: the input is saved as a reproducer.
#define FUZZ_CHECK(condition, ...)                                          \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "fuzz check failed: %s\n", #condition);          \
      std::fprintf(stderr, "" __VA_ARGS__);                                 \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

// Splits at the first newline: the first line and the rest (empty when there is none).
inline std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view input) {
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

}  // namespace marrick::fuzz
