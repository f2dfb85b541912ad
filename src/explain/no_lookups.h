#pragma once

// The platform API client of `marrick explain --no-lookups`: every request fails at once
// with kNoLookupsText, so that a node is explained without the platform and without Redis.

#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"

namespace marrick::explain {

inline constexpr std::string_view kNoLookupsText = "platform look-ups are off (--no-lookups)";

class NoLookups final : public api::Client {
 public:
  api::RespResult GetResp(const api::URL&, api::Headers&, json::Value*) override;
  api::RespResult PostResp(const api::URL&, api::Headers&, const api::Body&, json::Value*) override;
  api::RespResult PutResp(const api::URL&, api::Headers&, const api::Body&, json::Value*) override;
  api::RespResult PatchResp(const api::URL&, api::Headers&, const api::Body&,
                            json::Value*) override;
  api::RespResult DeleteResp(const api::URL&, api::Headers&, json::Value*) override;
  Result<std::shared_ptr<const api::AuthToken>> FindToken(const std::string&) override;
};

}  // namespace marrick::explain
