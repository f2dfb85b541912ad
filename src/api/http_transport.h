#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/header_map.h"
#include "api/response.h"
#include "errors/error.h"

namespace marrick::api {

// The HTTP client under every API operation, on libcurl. One transport serves any number
// of threads at once; the exchanges run in parallel.
//
// Connections are kept open between exchanges (a small pool of curl handles, each with its
// own connection cache), which saves a connect per request and changes nothing a caller
// sees: no cookies are kept, nothing else carries over from one exchange to the next.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and reads the whole response. Every header-map entry goes out as a
  // header; a User-Agent of our own is added when the map has none, and an Accept equal to
  // the Content-Type when the map has no Accept and the Content-Type is JSON. `body`, when
  // present, goes out with its length. `timeout` bounds the whole exchange (connect, send,
  // wait, read); zero or negative means none. The path is sent exactly as in `url`, never
  // normalised; redirects are not followed; only http and https are spoken.
  //
  // Errors: `<method> "<url>": <reason>`, kind kDeadlineExceeded when the time limit ran
  // out and kUnavailable when the server could not be reached. Header values never appear
  // in error texts.
  [[nodiscard]] Result<Response> Send(std::string_view method, const std::string& url,
                                      const Headers& headers,
                                      const std::optional<std::string>& body,
                                      std::chrono::nanoseconds timeout);

 private:
  void* Acquire();
  void Release(void* handle);

  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_: curl handles ready for the next exchange
};

}  // namespace marrick::api
