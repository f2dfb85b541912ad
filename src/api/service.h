#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace marrick::api {

// The platform services that own the paths of the API operations. When the configuration
// names no Host, an operation goes to the default endpoint of its service.
enum class Service {
  kCore,
  kDataSource,
  kDriver,
  kEvent,
  kExt,
  kFlow,
  kGateway,
  kSpm,
  kWarning,
};

inline constexpr size_t kServiceCount = 9;

// The service's name as a cluster knows it: "core", "data-source", ...
std::string_view ServiceName(Service service);

// host:port per service, indexed by the Service value.
using Endpoints = std::array<std::string, kServiceCount>;

// Each service at its name on port 8080 ("core:8080", "data-source:8080", ...): the
// addresses of the services inside a cluster deployment.
Endpoints DefaultEndpoints();

}  // namespace marrick::api
