/*
 * Turns a gRPC status into an Error, with the code's name in the text and, for some codes, a kind
 * of its own. IsTransient looks at the kind alone, so a code that KindOf maps to kGeneric is not
 * reported as worth resending, whatever its text says.
 */
#include "zeebe/rpc_error.h"

#include <fmt/format.h>

#include <string_view>

namespace marrick::zeebe {
namespace {

// An empty result marks a code without a name here, for which RpcError writes the number.
// CANCELLED becomes "Canceled", with one l.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return {};
  }
}

// Codes that end up as kGeneric, such as INTERNAL and ABORTED, can be told apart only by the error
// text.
ErrorKind KindOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorKind::kDeadlineExceeded;
    case grpc::StatusCode::UNAVAILABLE:
      return ErrorKind::kUnavailable;
    case grpc::StatusCode::CANCELLED:
      return ErrorKind::kCanceled;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return ErrorKind::kResourceExhausted;
    case grpc::StatusCode::NOT_FOUND:
      return ErrorKind::kNotFound;
    case grpc::StatusCode::UNIMPLEMENTED:
      return ErrorKind::kUnimplemented;
    default:
      return ErrorKind::kGeneric;
  }
}

}  // namespace

Error RpcError(const grpc::Status& status) {
  std::string_view name = CodeName(status.error_code());
  // A status code of 42, for example, is written as "Code(42)".
  std::string code = name.empty() ? fmt::format("Code({})", static_cast<int>(status.error_code()))
                                  : std::string(name);
  return Error(fmt::format("rpc error: code = {} desc = {}", code, status.error_message()),
               KindOf(status.error_code()));
}

// Any Error with one of these kinds counts, also one not made by RpcError, such as a token request
// that timed out. kCanceled is left out, so a cancelled call is final.
bool IsTransient(const Error& error) {
  return error.Is(ErrorKind::kUnavailable) || error.Is(ErrorKind::kDeadlineExceeded) ||
         error.Is(ErrorKind::kResourceExhausted);
}

}  // namespace marrick::zeebe
