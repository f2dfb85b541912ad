/*
 * Fetches bearer tokens over HTTP with libcurl and caches the finished header value. Authorization
 * answers from the cache, joins a fetch in flight, or starts one itself with the lock released;
 * Fetch changes no member, so it can run unlocked. Two times steer the cache: from refresh_at_ on
 * Authorization fetches anew, while Cached serves the old header until expires_at_. An empty
 * header means nothing is cached, whatever those times say.
 */
#include "zeebe/oauth_token.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "json/json.h"

namespace marrick::zeebe {
namespace {

constexpr std::chrono::seconds kMaxRefreshMargin{30};

// A static's initializer runs once even when several threads construct token sources together;
// curl_global_init is not thread-safe in every libcurl build.
void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning any other count
// than the bytes given would abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string FormEncode(CURL* curl,
                       std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(curl, value.data(), static_cast<int>(value.size())), &curl_free);
    form += name;
    form += '=';
    if (escaped) form += escaped.get();
  }
  return form;
}

// expires_in as a whole number of seconds, given as a number or a numeric text.
std::optional<std::chrono::seconds> ExpiresIn(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  double seconds = 0;
  if (v->IsNumber()) {
    seconds = v->AsDouble();
  } else if (v->IsString()) {
    // A quoted number such as "3600" is parsed as JSON in its own right; text that is not a number
    // counts as no lifetime.
    auto parsed = json::Parse(v->AsString());
    if (!parsed || !parsed->IsNumber()) return std::nullopt;
    seconds = parsed->AsDouble();
  } else {
    return std::nullopt;
  }
  // The upper bound also keeps the cast below within int64_t. The cast drops fractions: 59.9
  // becomes 59 s.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace

OAuthTokenSource::OAuthTokenSource(OAuthSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  InitCurlOnce();
}

Result<std::string> OAuthTokenSource::Authorization(Deadline deadline) {
  std::unique_lock lock(mu_);
  if (!header_.empty() && clock_.Now() < refresh_at_) return header_;

  // The copied pointer keeps this flight alive after the fetching thread resets flight_, and ties
  // the wait to this fetch, not a later one.
  if (auto flight = flight_) {
    auto done = [&] { return flight->done; };
    if (deadline == kNoDeadline) {
      fetched_.wait(lock, done);  // the fetch itself ends within kMaxFetchTime
    } else if (!fetched_.wait_until(lock, deadline, done)) {
      return Fail(fmt::format("oauth token request to {}: deadline exceeded",
                              settings_.authorization_server_url),
                  ErrorKind::kDeadlineExceeded);
    }
    return *flight->result;
  }

  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  // flight_ is set before the lock is released, so callers arriving during the request find it and
  // wait instead of sending their own.
  lock.unlock();
  auto token = Fetch(deadline);
  lock.lock();
  if (token) {
    header_ = "Bearer " + token->access_token;
    if (token->expires_in) {
      auto lifetime = *token->expires_in;
      // A lifetime of 3600 s is renewed after 3570 s, as 30 s is less than half of it; one of 40 s
      // after 20 s.
      const auto now = clock_.Now();
      refresh_at_ =
          now + lifetime - std::min<std::chrono::seconds>(lifetime / 2, kMaxRefreshMargin);
      expires_at_ = now + lifetime;
    } else {
      refresh_at_ = Clock::time_point::max();
      expires_at_ = Clock::time_point::max();
    }
    flight->result = header_;
  } else {
    // The old header and its times stay, so after a failed renewal Cached can still serve that
    // token until expires_at_.
    flight->result = Fail(token.error());
  }
  // Result and done change under one hold of the lock, so a waiter never sees done without a
  // result. Resetting flight_ lets the next caller fetch again, also after a failure.
  flight->done = true;
  flight_.reset();
  fetched_.notify_all();
  return *flight->result;
}

std::optional<std::string> OAuthTokenSource::Cached() {
  std::lock_guard lock(mu_);
  if (header_.empty() || clock_.Now() >= expires_at_) return std::nullopt;
  return header_;
}

void OAuthTokenSource::Invalidate() {
  std::lock_guard lock(mu_);
  header_.clear();
}

Result<OAuthTokenSource::Token> OAuthTokenSource::Fetch(Deadline deadline) const {
  const std::string& url = settings_.authorization_server_url;
  std::chrono::milliseconds budget = kMaxFetchTime;
  if (deadline != kNoDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::system_clock::now());
    // Less than 1 ms left is cut to 0, which libcurl would take as no timeout at all, so it has to
    // end here.
    if (left.count() <= 0) {
      return Fail(fmt::format("oauth token request to {}: deadline exceeded", url),
                  ErrorKind::kDeadlineExceeded);
    }
    budget = std::min(budget, left);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail("oauth token request: cannot create an HTTP handle");
  std::string form = FormEncode(curl.get(), {{"grant_type", "client_credentials"},
                                             {"client_id", settings_.client_id},
                                             {"client_secret", settings_.client_secret},
                                             {"audience", settings_.audience}});
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const char* h :
       {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}) {
    headers.reset(curl_slist_append(headers.release(), h));
  }
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the post fields; form must stay unchanged until the transfer is over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Fail(
        fmt::format("oauth token request to {}: {}", url, curl_easy_strerror(rc)),
        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    std::string_view shown = std::string_view(body).substr(0, 200);
    return Fail(fmt::format("oauth token request to {}: status {}: {}", url, status, shown));
  }
  auto parsed = json::Parse(body);
  // An unparsable body leaves the pointer null, so the check below covers it too, and parsed is
  // used again only after that check.
  const json::Value* access_token = parsed ? parsed->Find("access_token") : nullptr;
  if (access_token == nullptr || !access_token->IsString() || access_token->AsString().empty()) {
    return Fail(fmt::format("oauth token request to {}: the answer holds no access_token", url));
  }
  return Token{access_token->AsString(), ExpiresIn(parsed->Find("expires_in"))};
}

}  // namespace marrick::zeebe
