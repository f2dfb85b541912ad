#pragma once

// The platform API client interface. The operations below are the ones the flow language
// calls; the rest of the interface is declared by the API subsystem beside them.

#include <map>
#include <string>

#include "errors/error.h"
#include "json/json.h"

namespace marrick::api {

// A request's header map: the caller makes one per call, the operation adds entries to it
// ("x-request-project", the default headers, "Authorization") and the caller sees them.
using Headers = std::map<std::string, std::string>;

class Client {
 public:
  virtual ~Client() = default;

  // GET core/systemVariable?query=<query as JSON>; the response body decoded into *result.
  [[nodiscard]] virtual Status FindSystemVariableQuery(Headers& headers, const json::Value& query,
                                                       json::Value* result) = 0;
  // GET core/node/_id/<id>.
  [[nodiscard]] virtual Status FindNodeById(Headers& headers, const std::string& id,
                                            json::Value* result) = 0;
  // GET core/user/<id>.
  [[nodiscard]] virtual Status FindUserById(Headers& headers, const std::string& id,
                                            json::Value* result) = 0;
  // GET core/model/<id>.
  [[nodiscard]] virtual Status FindModelById(Headers& headers, const std::string& id,
                                             json::Value* result) = 0;
  // GET core/department/<id>.
  [[nodiscard]] virtual Status FindDepartmentById(Headers& headers, const std::string& id,
                                                  json::Value* result) = 0;
};

}  // namespace marrick::api
