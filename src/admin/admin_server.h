#pragma once

// The admin listener: one HTTP server on Admin.Address with four paths.
//   GET /metrics  the metrics in the Prometheus text format
//   GET /healthz  200 "ok" while the wake-up thread and the job poller make progress,
//                 else 503 and the reason
//   GET /readyz   200 "ok" once started, while the gateway is reachable and Redis answers
//                 PING, else 503 and the reason
//   GET /waits    this instance's waits as JSON (waits_query.h says what it takes); 400 and
//                 the reason for a query it does not take, 503 while no delay worker runs
// Starting it turns metric collection on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admin/waits_query.h"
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
  // What GET /waits answers with: the JSON text of the waits the query asks for. Called on
  // the listener's threads, one at a time; unset (null), /waits answers 503. Setting it
  // waits for a call in progress, so that its owner may go once it is cleared.
  using ListWaits = std::function<std::string(const WaitsQuery& query)>;
  void SetWaits(ListWaits list);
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
