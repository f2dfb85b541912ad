/*
 * Header lookup scans linearly and returns a copy, which stays valid without the Response.
 */
#include "api/response.h"

#include "json/value.h"

namespace marrick::api {

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (json::EqualFold(key, name)) return value;
  }
  return {};
}

}  // namespace marrick::api
