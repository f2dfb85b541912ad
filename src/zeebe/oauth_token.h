#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "errors/error.h"
#include "zeebe/client_settings.h"
#include "zeebe/job_client.h"

namespace marrick::zeebe {

// Access tokens of the OAuth client-credentials flow. A token is fetched with a form post
// (grant_type=client_credentials, client_id, client_secret, audience) and reused until
// shortly before it expires: it is replaced once less than half its lifetime, or 30 s if
// that is less, remains. A token without a lifetime is kept until the gateway refuses it.
// Safe for concurrent use; concurrent callers share one fetch.
class OAuthTokenSource {
 public:
  OAuthTokenSource(OAuthSettings settings, const Clock& clock);

  // The value of the "authorization" header, "Bearer <token>". The fetch gives up at the
  // deadline (and after 30 s at most); its errors never show the client secret.
  [[nodiscard]] Result<std::string> Authorization(Deadline deadline);

  // Forgets the cached token, after the gateway refused it.
  void Invalidate();

 private:
  struct Token {
    std::string access_token;
    std::optional<std::chrono::seconds> expires_in;
  };
  [[nodiscard]] Result<Token> Fetch(Deadline deadline) const;

  const OAuthSettings settings_;
  const Clock& clock_;
  std::mutex mu_;       // held across a fetch, so that one fetch serves all waiting callers
  std::string header_;  // guarded by mu_; empty: none cached
  Clock::time_point refresh_at_;  // guarded by mu_
};

}  // namespace marrick::zeebe
