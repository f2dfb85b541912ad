/*
 * Fails each platform request on the spot, without touching its arguments: the request methods
 * share one refusal, and the token look-up fails with the same text.
 */
#include "explain/no_lookups.h"

namespace marrick::explain {
namespace {

// The response stays empty; the failure travels in the error field.
api::RespResult Refused() {
  return api::RespResult{.response = {}, .error = Error(std::string(kNoLookupsText))};
}

}  // namespace

api::RespResult NoLookups::GetResp(const api::URL&, api::Headers&, json::Value*) {
  return Refused();
}
api::RespResult NoLookups::PostResp(const api::URL&, api::Headers&, const api::Body&,
                                    json::Value*) {
  return Refused();
}
api::RespResult NoLookups::PutResp(const api::URL&, api::Headers&, const api::Body&, json::Value*) {
  return Refused();
}
api::RespResult NoLookups::PatchResp(const api::URL&, api::Headers&, const api::Body&,
                                     json::Value*) {
  return Refused();
}
api::RespResult NoLookups::DeleteResp(const api::URL&, api::Headers&, json::Value*) {
  return Refused();
}
// Returns a Result, not a RespResult, so it builds its own failure instead of using Refused.
Result<std::shared_ptr<const api::AuthToken>> NoLookups::FindToken(const std::string&) {
  return Fail(std::string(kNoLookupsText));
}

}  // namespace marrick::explain
