/*
 * Starts a token store and an API server for a flow test, wires a client to both, and turns the
 * requests the server recorded into lines of text a test can compare. Start brings the parts up in
 * dependency order, Respond sets an answer before the code under test asks for it, and Seen reads
 * back what arrived.
 */
#include "local_platform.h"

#include <fmt/format.h>

namespace marrick::flow::testing {
namespace {

// Turns "+" into a space and "%" plus two characters into one byte: "a%2Cb+c" becomes "a,b c". A
// "%" with fewer than two characters after it is copied as it stands. The two characters must be
// hex digits, since std::stoi throws when it can parse none.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<LocalPlatform>> LocalPlatform::Start(
    const std::vector<std::string>& projects) {
  // The constructor is private, so std::make_unique cannot be used. Each early return below
  // destroys this partly started object, so the destructor has to cope with a null client_ and an
  // unset cleanFunc.
  std::unique_ptr<LocalPlatform> platform(new LocalPlatform());
  auto redis = marrick::testing::RedisServer::Launch();
  if (!redis) return Fail(redis.error());
  platform->redis_ = std::move(*redis);
  for (const std::string& project : projects) {
    auto reply = platform->redis_->Command(
        {"HSET", "authToken", project,
         R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"});
    if (!reply) return Fail(reply.error());
  }
  platform->db_ = redis::NewRedisDB({.Addrs = std::vector{platform->redis_->address()}});
  if (platform->db_.error) return Fail(*platform->db_.error);
  if (auto status = platform->server_.Start(); !status) return Fail(status.error());
  // Comes last because the host is read from the server once it has started.
  platform->client_ = api::NewClient(platform->db_.client, {.Host = platform->server_.host()});
  return platform;
}

LocalPlatform::~LocalPlatform() {
  // The client goes first, as it was built on db_.client. The redis-server outlives cleanFunc,
  // because members are destroyed only after this body has run.
  client_.reset();
  server_.Stop();
  if (db_.cleanFunc) db_.cleanFunc();
}

void LocalPlatform::Respond(const std::string& path, int status, std::string body) {
  server_.Respond("GET", path, {.status = status, .body = std::move(body)});
}

std::vector<std::string> LocalPlatform::Seen() const {
  std::vector<std::string> seen;
  for (const auto& request : server_.Requests()) {
    std::string line = request.path;
    if (request.has_query) line += "?" + percentDecoded(request.raw_query);
    seen.push_back(line + " " + request.Header("x-request-project"));
  }
  return seen;
}

}  // namespace marrick::flow::testing
