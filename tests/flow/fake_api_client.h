#pragma once

// A fake of the platform API client for the flow language's tests: it records every call
// and answers from a table set up by the test.

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "api/client.h"

namespace marrick::flow::testing {

class FakeApiClient final : public api::Client {
 public:
  struct Call {
    std::string operation;  // "FindNodeById", ...
    std::string project;    // the "x-request-project" header
    std::string argument;   // the id, or the query's JSON text

    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << c.operation << "(" << c.project << ", " << c.argument << ")";
    }
  };

  // The answer to an operation for an id (or, for FindSystemVariableQuery, for any query).
  void Answer(const std::string& operation, const std::string& id, Result<json::Value> reply) {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign({operation, id}, std::move(reply));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Status FindSystemVariableQuery(api::Headers& headers, const json::Value& query,
                                 json::Value* result) override {
    return serve("FindSystemVariableQuery", headers, json::Marshal(query).value(), "", result);
  }
  Status FindNodeById(api::Headers& headers, const std::string& id, json::Value* result) override {
    return serve("FindNodeById", headers, id, id, result);
  }
  Status FindUserById(api::Headers& headers, const std::string& id, json::Value* result) override {
    return serve("FindUserById", headers, id, id, result);
  }
  Status FindModelById(api::Headers& headers, const std::string& id, json::Value* result) override {
    return serve("FindModelById", headers, id, id, result);
  }
  Status FindDepartmentById(api::Headers& headers, const std::string& id,
                            json::Value* result) override {
    return serve("FindDepartmentById", headers, id, id, result);
  }

 private:
  Status serve(const std::string& operation, const api::Headers& headers,
               const std::string& argument, const std::string& id, json::Value* result) {
    std::lock_guard lock(mutex_);
    auto project = headers.find("x-request-project");
    calls_.push_back({operation, project == headers.end() ? "" : project->second, argument});
    auto reply = replies_.find({operation, id});
    if (reply == replies_.end()) return Fail("404 page not found");
    if (!reply->second) return Fail(reply->second.error());
    *result = *reply->second;
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Result<json::Value>> replies_;  // by mutex_
  std::vector<Call> calls_;                                                     // by mutex_
};

}  // namespace marrick::flow::testing
