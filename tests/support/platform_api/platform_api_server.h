#pragma once

// A local stand-in for the platform's REST services, for tests and the demo: an HTTP
// server on a free loopback port that records every request and answers from a table of
// canned responses.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace httplib {
class Server;
}

namespace marrick::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;        // as sent on the wire: still percent-encoded, without the query
  std::string raw_query;   // the text after "?", as sent; empty when there was none
  bool has_query = false;  // whether the target held a "?" at all
  // By name, letter case ignored. A header sent with an empty value is not recorded: the
  // HTTP library under the server drops it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the named header (letter case ignored), or the empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // How many headers of this name arrived (letter case ignored).
  size_t HeaderCount(std::string_view name) const;
};

// An answer to give.
struct CannedResponse {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  // How long to hold the answer back; Stop() releases every held answer at once.
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  // Hold the answer back until Release() or Stop(), however long that takes (a platform
  // that hangs); `delay` is then ignored.
  bool hang = false;
};

class PlatformApiServer {
 public:
  // `threads`: requests served at the same time (held answers count).
  explicit PlatformApiServer(size_t threads = 16);
  ~PlatformApiServer();
  PlatformApiServer(const PlatformApiServer&) = delete;
  PlatformApiServer& operator=(const PlatformApiServer&) = delete;

  // Binds a free port on 127.0.0.1 and serves until Stop; returns once the server accepts
  // connections.
  [[nodiscard]] Status Start();
  // Releases held answers, stops serving and returns when the server thread has ended.
  // Called by the destructor.
  void Stop();
  // Sends every answer held back now (hanging and delayed ones), each as canned. Later
  // requests to a hanging route hang again.
  void Release();

  int port() const { return port_; }
  // "127.0.0.1:<port>", as the API configuration's Host.
  std::string host() const;

  // Answers `method` on `path` (the path as sent on the wire, without the query) with
  // `response`, replacing an earlier answer for the pair.
  void Respond(std::string method, std::string path, CannedResponse response);
  // The answer to requests that have no canned response; at first 404, text/plain,
  // "no canned response".
  void RespondByDefault(CannedResponse response);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request received; an empty record when none was.
  RecordedRequest Last() const;
  // Waits until at least n requests have arrived or the deadline passes; returns whether
  // they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline) const;
  // How many answers are held back right now (hanging or delayed).
  size_t HeldCount() const;
  void ClearRequests();

 private:
  void Handle(const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  const size_t threads_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a request arrived, or the server stops
  std::map<std::pair<std::string, std::string>, CannedResponse> canned_;  // mutex_
  CannedResponse fallback_;                                               // mutex_
  std::vector<RecordedRequest> requests_;                                 // mutex_
  bool stopping_ = false;                                                 // mutex_
  uint64_t releases_ = 0;  // mutex_: Release() calls so far; a held answer waits for a change
  size_t held_ = 0;        // mutex_: answers held back now
};

}  // namespace marrick::testing
