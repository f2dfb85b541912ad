#include "api/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/media_type.h"

#ifndef MARRICK_VERSION
#define MARRICK_VERSION "dev"
#endif

namespace marrick::api {

namespace {

constexpr std::string_view kUserAgent = "marrick/" MARRICK_VERSION;
// Idle handles kept for reuse; more callers than this at once still get handles, the
// surplus is closed when they are done.
constexpr size_t kMaxIdleHandles = 32;
// The connect phase alone, also when the exchange has no time limit.
constexpr long kConnectTimeoutMs = 30'000;

// A curl header list under construction; freed with the builder.
class HeaderLines {
 public:
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() { curl_slist_free_all(list_); }

  void Add(const std::string& line) {
    if (!ok_) return;
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) {
      ok_ = false;
    } else {
      list_ = grown;
    }
  }
  bool ok() const { return ok_; }
  curl_slist* list() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
  bool ok_ = true;
};

// Where the body goes; refuses the bytes past kMaxResponseBodyBytes, which makes curl end
// the transfer with a write error.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > kMaxResponseBodyBytes - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::string SizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// Collects the headers of the last response: a status line starts a new response (after
// an interim 100 Continue, for one).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = static_cast<Response*>(user)->headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kGeneric;
  }
}

void InitCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

HttpTransport::HttpTransport() {
  InitCurlOnce();
}

HttpTransport::~HttpTransport() {
  for (Handles handles : idle_) Close(handles);
}

void HttpTransport::Close(Handles handles) {
  if (handles.easy != nullptr) curl_easy_cleanup(static_cast<CURL*>(handles.easy));
  if (handles.multi != nullptr) curl_multi_cleanup(static_cast<CURLM*>(handles.multi));
}

HttpTransport::Handles HttpTransport::Acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Handles handles = idle_.back();
      idle_.pop_back();
      return handles;
    }
  }
  Handles handles{curl_easy_init(), curl_multi_init()};
  if (handles.easy == nullptr || handles.multi == nullptr) {
    Close(handles);
    return {};
  }
  return handles;
}

void HttpTransport::Release(Handles handles) {
  // reset forgets every option; the live connections and the DNS cache stay with the
  // multi handle.
  curl_easy_reset(static_cast<CURL*>(handles.easy));
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handles);
      return;
    }
  }
  Close(handles);
}

void HttpTransport::Cancel() {
  canceled_.store(true);
  // An exchange registers in busy_ before it checks the flag, so each one either sees the
  // flag or is woken here; a wake-up before its poll makes that poll return at once.
  std::lock_guard lock(mutex_);
  for (void* multi : busy_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

int HttpTransport::Perform(Handles handles, bool& canceled) {
  auto* multi = static_cast<CURLM*>(handles.multi);
  auto* easy = static_cast<CURL*>(handles.easy);
  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  {
    std::lock_guard lock(mutex_);
    busy_.insert(multi);
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    if (canceled_.load()) {
      canceled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi, &queued);
      code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                : CURLE_FAILED_INIT;
      break;
    }
    // The wait ends early on socket activity, on curl's own timers (the time limits) and on
    // a wake-up from Cancel; the second is only an upper bound.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    busy_.erase(multi);
  }
  // Removing a transfer that is still running closes its connection.
  curl_multi_remove_handle(multi, easy);
  return code;
}

Result<Response> HttpTransport::Send(std::string_view method, const std::string& url,
                                     const Headers& headers, const std::optional<std::string>& body,
                                     std::chrono::nanoseconds timeout) {
  const std::string method_text(method);
  auto fail = [&](std::string_view reason, ErrorKind kind = ErrorKind::kGeneric) {
    return Fail(fmt::format("{} \"{}\": {}", method_text, url, reason), kind);
  };

  if (canceled_.load()) return fail(kCanceledReason, ErrorKind::kCanceled);
  const Handles handles = Acquire();
  if (handles.easy == nullptr) return fail("cannot create an HTTP handle");
  CURL* curl = static_cast<CURL*>(handles.easy);
  struct Releaser {
    HttpTransport* transport;
    Handles handles;
    ~Releaser() { transport->Release(handles); }
  } releaser{this, handles};

  // curl adds headers of its own unless told otherwise: an empty "Name:" line removes one,
  // "Name;" sends a header with an empty value.
  HeaderLines lines;
  for (const auto& [name, value] : headers) {
    lines.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  const std::string* content_type = FindHeader(headers, "Content-Type");
  if (FindHeader(headers, "User-Agent") == nullptr) {
    lines.Add(fmt::format("User-Agent: {}", kUserAgent));
  }
  if (FindHeader(headers, "Accept") == nullptr) {
    lines.Add(content_type != nullptr && IsJsonMediaType(*content_type) ? "Accept: " + *content_type
                                                                        : std::string("Accept:"));
  }
  if (content_type == nullptr) lines.Add("Content-Type:");
  lines.Add("Expect:");
  if (!lines.ok()) return fail("cannot build the request headers");

  Response response;
  BodySink sink{&response.body};
  char error_text[CURL_ERROR_SIZE] = {};
  long timeout_ms = 0;
  if (timeout > std::chrono::nanoseconds::zero()) {
    timeout_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  // POST, PUT and PATCH always carry a length, 0 when there is no body.
  const bool with_body =
      body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (with_body) {
    static const std::string kNoBytes;
    const std::string& bytes = body ? *body : kNoBytes;  // outlives the transfer
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
  }
  if (method == "GET" && !with_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  bool canceled = false;
  const auto code = static_cast<CURLcode>(Perform(handles, canceled));
  if (canceled) return fail(kCanceledReason, ErrorKind::kCanceled);
  if (sink.too_large) {
    return fail(
        fmt::format("response body larger than the limit of {}", SizeText(kMaxResponseBodyBytes)));
  }
  if (code != CURLE_OK) {
    return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code), KindOf(code));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace marrick::api
