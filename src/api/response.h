#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace marrick::api {

// An HTTP response as received: status, headers in the order received (names as the
// server spelled them), body bytes.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the named header (letter case ignored), or the empty text.
  std::string Header(std::string_view name) const;
};

// What a Resp form of the verbs returns: the response as far as one was received (status 0,
// no headers, no body when none was) and the error of the exchange. Both can be set: a
// body that fails to decode leaves the response whole beside the decoding error.
struct RespResult {
  Response response;
  std::optional<Error> error;
};

// An HTTP status code beside the outcome of the operations that report both
// (FindFlowTaskById, FindProjectQuery).
struct StatusReply {
  int code = 0;
  Status status;
};

}  // namespace marrick::api
