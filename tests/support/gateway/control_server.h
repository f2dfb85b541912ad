#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "gateway_server.h"
#include "json/json.h"

namespace httplib {
class Server;
}

namespace marrick::testing {

// Jobs from their JSON form: one object or a list of them, each with "type" (required),
// "key", "bpmnProcessId", "elementId", "customHeaders" and "variables" (an object, or a
// text sent as it is), "retries", "processInstanceKey", "processDefinitionKey",
// "processDefinitionVersion", "elementInstanceKey", and "count" (that many copies with keys
// of their own).
[[nodiscard]] Result<std::vector<NewJob>> ParseNewJobs(std::string_view text);

// A stored job in its JSON form: the fields above plus "state", "activations", "worker",
// "completedVariables" and "errorMessage". Texts that hold JSON are shown as JSON.
json::Value JobToJson(const StoredJob& job);

// The line printed for a completion or a fail command: {"event":"completed",...} or
// {"event":"failed",...}.
std::string OutcomeLine(const StoredJob& job);

// The HTTP control port of the gateway test server, on the loopback address:
//   POST /jobs        body: a job or a list of jobs; answers {"keys":[...]}
//   GET  /jobs        every job; ?state=activatable|activated|completed|failed filters
//   GET  /jobs/<key>  one job
//   GET  /stats       the number of jobs in each state
class ControlServer {
 public:
  explicit ControlServer(TestGateway& gateway);
  ~ControlServer();

  // Listens on 127.0.0.1:port (0: a free port) on a thread of its own.
  [[nodiscard]] Status Start(int port = 0);
  void Stop();
  int port() const { return port_; }

 private:
  TestGateway& gateway_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace marrick::testing
