#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace marrick::api {

// A project's access token as other platform services store it in Redis. Handed out as
// shared_ptr<const AuthToken>: a record is never changed once made.
struct AuthToken {
  std::string TokenType;    // the scheme word before the token in "Authorization"
  int64_t ExpiresAt = 0;    // seconds since 1970-01-01 00:00 UTC
  std::string AccessToken;  // the token itself; never logged nor put into error texts

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"tokenType", &AuthToken::TokenType},
                      json::Field{"expiresAt", &AuthToken::ExpiresAt},
                      json::Field{"accessToken", &AuthToken::AccessToken});
};

}  // namespace marrick::api
