#pragma once

#include <grpcpp/support/status.h>

#include "errors/error.h"

namespace marrick::zeebe {

// The error of a failed gRPC call: "rpc error: code = <Code> desc = <message>", with the
// code's name in upper camel case (NotFound, DeadlineExceeded). Deadline, unavailability and
// cancellation set the matching ErrorKind.
Error RpcError(const grpc::Status& status);

}  // namespace marrick::zeebe
