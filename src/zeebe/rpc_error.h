#pragma once

#include <grpcpp/support/status.h>

#include "errors/error.h"

namespace marrick::zeebe {

// The error of a failed gRPC call: "rpc error: code = <Code> desc = <message>", with the
// code's name in upper camel case (NotFound, DeadlineExceeded). Deadline, unavailability,
// cancellation, back-pressure, NOT_FOUND and UNIMPLEMENTED set the matching ErrorKind.
Error RpcError(const grpc::Status& status);

// Whether a failed command may succeed when sent again: the gateway could not be reached
// (UNAVAILABLE), the call ran out of time (DEADLINE_EXCEEDED) or the engine pushed back
// (RESOURCE_EXHAUSTED). Every other code is final: NOT_FOUND means the job is gone.
bool IsTransient(const Error& error);

}  // namespace marrick::zeebe
