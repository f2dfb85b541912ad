#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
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
// Safe for concurrent use. No lock is held across a fetch: concurrent callers share the one
// fetch in flight, and each waits for it only until its own deadline.
class OAuthTokenSource {
 public:
  OAuthTokenSource(OAuthSettings settings, const Clock& clock);

  // The value of the "authorization" header, "Bearer <token>". Returns by the deadline:
  // a fetch started by this call gives up at the deadline, and after kMaxFetchTime at most;
  // a call that finds a fetch in flight waits for it until the deadline and then fails with
  // kDeadlineExceeded, and shares its result (error included) when it ends sooner. Errors
  // never show the client secret.
  [[nodiscard]] Result<std::string> Authorization(Deadline deadline);

  // The longest a token request may take, whatever the caller's deadline: a hanging token
  // endpoint must never hold up a call or a stop for long.
  static constexpr std::chrono::milliseconds kMaxFetchTime{5000};

  // The header of the cached token while it has not expired, without waiting: a token due
  // for renewal still serves here until its lifetime ends (Authorization renews it). Nullopt
  // when there is none.
  [[nodiscard]] std::optional<std::string> Cached();

  // Forgets the cached token, after the gateway refused it.
  void Invalidate();

 private:
  struct Token {
    std::string access_token;
    std::optional<std::chrono::seconds> expires_in;
  };
  // The fetch in flight, shared by the callers that wait for it.
  struct Flight {
    bool done = false;                          // guarded by mu_
    std::optional<Result<std::string>> result;  // the header or the error; guarded by mu_
  };
  [[nodiscard]] Result<Token> Fetch(Deadline deadline) const;

  const OAuthSettings settings_;
  const Clock& clock_;
  std::mutex mu_;                    // never held across a fetch
  std::condition_variable fetched_;  // a flight is done
  std::string header_;               // guarded by mu_; empty: none cached
  Clock::time_point refresh_at_;     // guarded by mu_
  Clock::time_point expires_at_;     // guarded by mu_
  std::shared_ptr<Flight> flight_;   // guarded by mu_; null: no fetch in flight
};

}  // namespace marrick::zeebe
