#pragma once

// The admin listener: one HTTP server on Admin.Address with three paths.
//   GET /metrics  the metrics in the Prometheus text format
//   GET /healthz  200 "ok" while the wake-up thread and the job poller make progress,
//                 else 503 and the reason
//   GET /readyz   200 "ok" once started, while the gateway is reachable and Redis answers
//                 PING, else 503 and the reason
// Starting it turns metric collection on.

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "redis/client.h"

namespace marrick::admin {

// The parts of "host:port" ("[v6]:port" for an IPv6 literal; an empty host listens on
// every IPv4 address). Port 0 asks the system for a free port.
struct ListenAddress {
  std::string host;
  int port = 0;
};
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view address);

class AdminServer {
 public:
  // Parses the address, binds it and serves on threads of its own. Fails with
  // `admin listener: ...` when the address does not parse or cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<AdminServer>> Start(std::string_view address);
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The address served, with the port the system chose for port 0.
  const std::string& address() const;

  // The Redis client whose PING readiness asks; unset, readiness does not ask.
  void SetRedis(std::shared_ptr<redis::Client> client);
  // The service has started: readiness may report ready.
  void SetStarted();
  // The service is stopping: readiness reports "stopping", liveness stops watching loops
  // that are winding down.
  void SetStopping();
  // Stops listening and returns once no request is being served.
  void Stop();

  struct Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrick::admin
