#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "errors/error.h"
#include "zeebe/client.h"
#include "zeebe/client_settings.h"

namespace marrick::zeebe {

// A FailJobs batch (the stop's hand-back) goes out over this many connections of its own,
// each driven by a thread with its own completion queue (fail_batch.h), so that sending and
// reading the answers is spread over the cores: the stop of a marrick holding 100k waits on
// loopback took 4.1–4.4 s to its exit with one connection, 3.5–3.8 s with four and about as
// long with two (two rounds each, on a loaded machine).
inline constexpr size_t kFailJobsConnections = 4;
// The fail commands in flight at once on each of those connections, at most: 1,024 in all,
// enough to hide a slow gateway's time per command (5 ms per command makes 200,000 a
// second); a gateway that pushes back (RESOURCE_EXHAUSTED) narrows each connection's window.
inline constexpr size_t kFailJobsInFlight = 256;

// The gateway client over gRPC. Making it does not contact the gateway: the connection is
// opened by the first call and re-opened as needed. Fails when the settings cannot work (a
// CA certificate file that cannot be read or holds no certificate). The clock times the
// OAuth token's expiry.
[[nodiscard]] Result<std::shared_ptr<Client>> NewGrpcClient(const ClientSettings& settings,
                                                            const Clock& clock = DefaultClock());

}  // namespace marrick::zeebe
