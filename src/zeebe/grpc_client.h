#pragma once

#include <memory>

#include "base/clock.h"
#include "errors/error.h"
#include "zeebe/client.h"
#include "zeebe/client_settings.h"

namespace marrick::zeebe {

// The gateway client over gRPC. Making it does not contact the gateway: the connection is
// opened by the first call and re-opened as needed. Fails when the settings cannot work (a
// CA certificate file that cannot be read or holds no certificate). The clock times the
// OAuth token's expiry.
[[nodiscard]] Result<std::shared_ptr<Client>> NewGrpcClient(const ClientSettings& settings,
                                                            const Clock& clock = DefaultClock());

}  // namespace marrick::zeebe
