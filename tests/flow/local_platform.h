#pragma once

// The platform as the flow tests see it: a redis-server holding the projects' access
// tokens, the local platform API server, and the real API client connected to both.

#include <memory>
#include <string>
#include <vector>

#include "api/client_impl.h"
#include "errors/error.h"
#include "platform_api/platform_api_server.h"
#include "redis/new_redis_db.h"
#include "redis/redis_server.h"

namespace marrick::flow::testing {

class LocalPlatform {
 public:
  // Starts everything, with a token for each of `projects`.
  [[nodiscard]] static Result<std::unique_ptr<LocalPlatform>> Start(
      const std::vector<std::string>& projects);
  ~LocalPlatform();

  api::Client& client() { return *client_; }
  marrick::testing::PlatformApiServer& server() { return server_; }

  // Answers GET `path` with `status` and the JSON text `body`.
  void Respond(const std::string& path, int status, std::string body);

  // The requests received so far, each as "<path>[?<query, decoded>] <x-request-project>".
  std::vector<std::string> Seen() const;

 private:
  LocalPlatform() = default;

  std::unique_ptr<marrick::testing::RedisServer> redis_;
  redis::RedisDB db_;
  marrick::testing::PlatformApiServer server_;
  std::unique_ptr<api::ClientImpl> client_;
};

}  // namespace marrick::flow::testing
