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
// "processDefinitionVersion", "elementInstanceKey", "tenantId" (default "<default>"), and
// "count" (that many copies with keys of their own).
[[nodiscard]] Result<std::vector<NewJob>> ParseNewJobs(std::string_view text);

// A stored job in its JSON form: the fields above plus "state", "activations",
// "variableBytesSent" (over all activations), "worker", "deadline" (epoch ms when the last
// activation times out; 0: never activated), "completedVariables" and "errorMessage". Texts
// that hold JSON are shown as JSON.
json::Value JobToJson(const StoredJob& job);

// The line printed for a completion or a fail command: {"event":"completed",...} or
// {"event":"failed",...}.
std::string OutcomeLine(const StoredJob& job);

// The faults of a gateway from their JSON form, an object with any of
//   "callDelayMs": every call waits this long (0: not at all; a long one stalls the gateway)
//   "updateJobTimeout": false answers UpdateJobTimeout with UNIMPLEMENTED (an older
//           gateway); true serves it again
//   "fail": {"method": "CompleteJob", "code": "UNAVAILABLE", "count": 2, "message": "..."}
//           or a list of them: the next `count` calls of the method are answered with the
//           code (a name or a number); count 0 clears the method's fault.
// Nothing is applied when any part is invalid.
[[nodiscard]] Status ApplyFaults(TestGateway& gateway, std::string_view text);
// One fault from the command line, "METHOD:CODE:COUNT" (CompleteJob:UNAVAILABLE:2).
[[nodiscard]] Status ApplyFailOption(TestGateway& gateway, std::string_view spec);
// The current faults and the calls received:
// {"callDelayMs":..,"updateJobTimeout":..,"failuresLeft":{..},"calls":{..}}.
json::Value FaultsToJson(const TestGateway& gateway);

// The HTTP control port of the gateway test server, on the loopback address:
//   POST /jobs        body: a job or a list of jobs; answers {"keys":[...]}
//   GET  /jobs        every job; ?state=activatable|activated|completed|failed filters
//   GET  /jobs/<key>  one job
//   GET  /stats       the number of jobs in each state, and the activations and bytes of
//                     variables sent over all jobs
//   POST /faults      body: the faults to apply (ApplyFaults); answers as GET /faults
//   GET  /faults      the faults in force and the calls received per method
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
