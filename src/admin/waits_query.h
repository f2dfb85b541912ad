#pragma once

// The parameters of the admin listener's GET /waits (docs/operations.md).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "errors/error.h"

namespace marrick::admin {

struct WaitsQuery {
  static constexpr size_t kDefaultLimit = 100;
  // A row is about 400 bytes of JSON: the most rows one answer holds, about 4 MB.
  static constexpr size_t kMaxLimit = 10000;

  std::optional<int64_t> process_instance;  // this process instance's waits alone
  size_t limit = kDefaultLimit;             // the soonest this many, 1 to kMaxLimit
};

// The query from the request's parameters (name to value, as the URL gives them): at most
// one `process_instance` (a key: a whole number of at least 1) and one `limit`. Anything
// else fails with the text a 400 answer carries, such as `limit: "0" is not a whole number
// from 1 to 10000`.
[[nodiscard]] Result<WaitsQuery> ParseWaitsQuery(
    const std::multimap<std::string, std::string>& params);

}  // namespace marrick::admin
