/*
 * Runs an HTTP server on a loopback port that records each request it handles and answers it from
 * a table of canned responses, or with a fallback. Start binds the port and runs httplib on a
 * thread of its own; its pool threads call Handle, which can hold an answer back until a delay
 * ends, or Release or Stop is called. One mutex guards the table, the recorded requests and the
 * hold state, and one condition variable wakes both held answers and tests in WaitForRequests.
 */
#include "platform_api/platform_api_server.h"

#include <httplib.h>

#include "json/value.h"

namespace marrick::testing {

// Gives the first match in recorded order. An absent header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (json::EqualFold(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return HeaderCount(name) > 0;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& entry : headers) count += json::EqualFold(entry.first, name) ? 1 : 0;
  return count;
}

// A held answer keeps its pool thread busy, so `threads` limits how many requests can be held at
// once.
PlatformApiServer::PlatformApiServer(size_t threads)
    : threads_(threads), fallback_{404, "text/plain", "no canned response", {}} {}

PlatformApiServer::~PlatformApiServer() {
  Stop();
}

// Can be called again after Stop, with a fresh httplib server; canned responses and recorded
// requests stay. Without that Stop, assigning to the still joinable thread_ would terminate the
// process.
Status PlatformApiServer::Start() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [n = threads_] { return new httplib::ThreadPool(n); };
  // An idle keep-alive connection holds a server thread; let it go soon.
  server_->set_keep_alive_timeout(1);
  // A response goes out in several writes; without this each costs a delayed-ACK wait.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(&req, &res);
  };
  // Routes match the decoded path; this pattern matches any bytes, line breaks included.
  const std::string any = R"([\s\S]*)";
  // httplib passes HEAD requests to the GET handlers as well; Handle records them and looks them
  // up as HEAD.
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  // Binding apart from listening makes the port known before the thread starts, so host() is right
  // once Start has returned.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Fail("platform API server: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // httplib's stop does nothing on a server that is not running yet. Without this wait, a Stop
  // straight after Start could leave the thread listening and then wait for it forever.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return Fail("platform API server: did not start");
    }
    std::this_thread::yield();
  }
  return {};
}

// The flag and the wake-up come first: the listening thread ends only after its pool threads do,
// and a hanging answer would otherwise block the join. A second call, such as the destructor's,
// finds nothing left to join.
void PlatformApiServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void PlatformApiServer::Release() {
  {
    std::lock_guard lock(mutex_);
    // A count rather than a flag, so that only answers held now go out. One held at count 0 leaves
    // when it becomes 1; a request arriving later notes 1 and waits for 2.
    ++releases_;
  }
  changed_.notify_all();
}

size_t PlatformApiServer::HeldCount() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::string PlatformApiServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Replaces an earlier response for the same method and path. The path is matched as sent, still
// percent-encoded and without its query.
void PlatformApiServer::Respond(std::string method, std::string path, CannedResponse response) {
  std::lock_guard lock(mutex_);
  canned_.insert_or_assign({std::move(method), std::move(path)}, std::move(response));
}

void PlatformApiServer::RespondByDefault(CannedResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

std::vector<RecordedRequest> PlatformApiServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t PlatformApiServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

RecordedRequest PlatformApiServer::Last() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

// Counts requests since the last ClearRequests, including those whose answers are still held.
// False means that the time ran out first.
bool PlatformApiServer::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

void PlatformApiServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void PlatformApiServer::Handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);

  RecordedRequest recorded;
  recorded.method = req.method;
  // The raw target is split, not httplib's decoded path: `/a%20b?x=1` gives `/a%20b` and `x=1`. A
  // bare `?` at the end sets has_query with an empty raw_query.
  const size_t question = req.target.find('?');
  recorded.path = req.target.substr(0, question);
  if (question != std::string::npos) {
    recorded.has_query = true;
    recorded.raw_query = req.target.substr(question + 1);
  }
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they did not come from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = req.body;

  CannedResponse answer;
  {
    std::unique_lock lock(mutex_);
    auto it = canned_.find({recorded.method, recorded.path});
    // A copy, because the response is written after the lock is released, when Respond may already
    // have replaced the entry.
    answer = it != canned_.end() ? it->second : fallback_;
    // Moved only after the lookup, which needs its method and path, and before any hold, so that
    // tests can see a request that has no answer yet.
    requests_.push_back(std::move(recorded));
    changed_.notify_all();
    if (answer.hang || answer.delay.count() > 0) {
      // Read under the same lock that recorded the request, so a Release made after a test has
      // seen the request is not missed.
      const uint64_t releases = releases_;
      auto released = [&] { return stopping_ || releases_ != releases; };
      ++held_;
      changed_.notify_all();
      if (answer.hang) {
        changed_.wait(lock, released);
      } else {
        changed_.wait_for(lock, answer.delay, released);
      }
      --held_;
      // A connection kept alive would hold its server thread, and so Stop, for another
      // keep-alive period.
      if (stopping_) res.set_header("Connection", "close");
    }
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
  // set_content would add a Content-Type header; setting the body directly leaves it out, or
  // leaves the one given in answer.headers.
  if (answer.content_type.empty()) {
    res.body = answer.body;
  } else {
    res.set_content(answer.body, answer.content_type.c_str());
  }
}

}  // namespace marrick::testing
