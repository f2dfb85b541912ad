/*
 * Maps services to names and default addresses through one table indexed by enum value.
 */
#include "api/service.h"

namespace marrick::api {

namespace {

// The order must match the Service enumerators: kDriver is 2 and finds "driver".
constexpr std::array<std::string_view, kServiceCount> kNames = {
    "core", "data-source", "driver", "event", "ext", "flow", "gateway", "spm", "warning",
};

}  // namespace

std::string_view ServiceName(Service service) {
  return kNames[static_cast<size_t>(service)];
}

Endpoints DefaultEndpoints() {
  Endpoints endpoints;
  for (size_t i = 0; i < kServiceCount; ++i) endpoints[i] = std::string(kNames[i]) + ":8080";
  return endpoints;
}

}  // namespace marrick::api
