#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/header_map.h"
#include "api/response.h"
#include "errors/error.h"

namespace marrick::api {

// The largest response body read from the platform. A larger body fails the exchange: the
// platform's records are small, and a body of any size would hold memory without bound.
inline constexpr size_t kMaxResponseBodyBytes = size_t{16} << 20;

// The reason of an exchange refused or aborted by Cancel.
inline constexpr std::string_view kCanceledReason = "request cancelled: the service is stopping";

// The HTTP client under every API operation, on libcurl. One transport serves any number
// of threads at once; the exchanges run in parallel.
//
// Connections are kept open between exchanges (a small pool of curl handles, each with its
// own connection cache), which saves a connect per request and changes nothing a caller
// sees: no cookies are kept, nothing else carries over from one exchange to the next.
//
// Each exchange runs its own event loop (a curl multi handle) rather than a blocking
// transfer, so that Cancel can wake it at once in any phase: connecting, sending, or
// waiting for a server that never answers. A progress callback was rejected for this: curl
// calls it only about once a second while a transfer is idle.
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
  // out, kUnavailable when the server could not be reached, kCanceled (reason
  // kCanceledReason) when Cancel aborted the exchange or came before it. A body larger than
  // kMaxResponseBodyBytes fails with a reason naming the limit. Header values never appear
  // in error texts.
  [[nodiscard]] Result<Response> Send(std::string_view method, const std::string& url,
                                      const Headers& headers,
                                      const std::optional<std::string>& body,
                                      std::chrono::nanoseconds timeout);

  // Aborts every exchange in flight (each returns within a few milliseconds) and makes
  // every later Send fail at once without sending anything. Safe from any thread, more
  // than once; there is no way back.
  void Cancel();

 private:
  // An easy handle with the multi handle that drives it; the multi handle owns the
  // connection cache, so the two stay paired for their whole life.
  struct Handles {
    void* easy = nullptr;
    void* multi = nullptr;
  };
  Handles Acquire();
  void Release(Handles handles);
  static void Close(Handles handles);
  // Runs the transfer set up on `handles.easy` to its end, or until Cancel.
  int Perform(Handles handles, bool& canceled);

  std::atomic<bool> canceled_{false};
  std::mutex mutex_;
  std::vector<Handles> idle_;  // guarded by mutex_: handles ready for the next exchange
  std::set<void*> busy_;       // guarded by mutex_: multi handles of exchanges in flight
};

}  // namespace marrick::api
