#include "admin/admin_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "admin/probes.h"
#include "admin/redis_ping.h"
#include "metrics/metrics.h"

namespace marrick::admin {

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Threads that serve the probes and the scrapes. A kept-alive connection holds its thread
// until it goes idle for kKeepAliveSeconds, so four threads let a scraper or two and the
// probers be served at once without a probe queueing behind an idle connection.
constexpr size_t kServerThreads = 4;
constexpr time_t kKeepAliveSeconds = 1;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error BadAddress(std::string_view address) {
  return Error(fmt::format("admin listener: address \"{}\" is not host:port", address));
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(BadAddress(address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return Fail(BadAddress(address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(BadAddress(address));  // an IPv6 literal needs its brackets
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Fail(BadAddress(address));
  }
  return ListenAddress{.host = host.empty() ? "0.0.0.0" : std::string(host), .port = port};
}

struct AdminServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::string address;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::mutex redis_mutex;
  std::unique_ptr<RedisPing> redis;  // guarded by redis_mutex
  std::mutex waits_mutex;
  ListWaits list_waits;  // guarded by waits_mutex, held while it is called

  ProbeResult Liveness() {
    // While stopping, the loops end one by one; they are no longer watched.
    if (stopping) return {};
    std::array<metrics::LoopStamp, metrics::kLoopCount> loops;
    for (size_t i = 0; i < loops.size(); ++i) loops[i] = metrics::ReadLoop(metrics::Loop(i));
    return CheckLiveness(loops, SteadyNowNs());
  }

  ProbeResult Readiness() {
    if (stopping || !started) return CheckReadiness(started, stopping, {}, {}, SteadyNowNs());
    ProbeResult redis_result;
    {
      std::lock_guard lock(redis_mutex);
      if (redis) redis_result = redis->Check();
    }
    return CheckReadiness(started, stopping, metrics::ReadGateway(), redis_result, SteadyNowNs());
  }

  void Waits(const httplib::Request& req, httplib::Response& res) {
    auto query = ParseWaitsQuery(req.params);
    if (!query) {
      res.status = 400;
      res.set_content(query.error().text() + "\n", "text/plain; charset=utf-8");
      return;
    }
    // One listing at a time: each visits every wait held, and a second at once would only
    // share the same cores.
    std::lock_guard lock(waits_mutex);
    if (!list_waits) {
      res.status = 503;
      res.set_content("no delay worker runs\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(list_waits(*query), "application/json");
  }

  void Routes() {
    auto probe = [](httplib::Response& res, const ProbeResult& result) {
      res.status = result.ok ? 200 : 503;
      res.set_content(result.ok ? "ok\n" : result.reason + "\n", "text/plain; charset=utf-8");
    };
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics::Scrape(), std::string(kMetricsType));
    });
    server.Get("/healthz", [this, probe](const httplib::Request&, httplib::Response& res) {
      probe(res, Liveness());
    });
    server.Get("/readyz", [this, probe](const httplib::Request&, httplib::Response& res) {
      probe(res, Readiness());
    });
    server.Get("/waits",
               [this](const httplib::Request& req, httplib::Response& res) { Waits(req, res); });
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with which a second
    // instance on the same port would start and share the probes instead of failing.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_payload_max_length(64 * 1024);
  }
};

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() {
  Stop();
}

Result<std::unique_ptr<AdminServer>> AdminServer::Start(std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail(parsed.error());
  metrics::Enable();
  auto impl = std::make_unique<Impl>();
  impl->Routes();
  int port = parsed->port;
  errno = 0;
  if (port == 0) {
    port = impl->server.bind_to_any_port(parsed->host);
  } else if (!impl->server.bind_to_port(parsed->host, port)) {
    port = -1;
  }
  if (port <= 0) {
    const int error = errno;
    return Fail(fmt::format("admin listener: cannot listen on {}: {}", address,
                            error != 0 ? std::strerror(error) : "bind failed"));
  }
  impl->address = parsed->host.find(':') != std::string::npos
                      ? fmt::format("[{}]:{}", parsed->host, port)
                      : fmt::format("{}:{}", parsed->host, port);
  impl->thread = std::thread([server = &impl->server] { server->listen_after_bind(); });
  // Stop must not come before the listening loop has begun: stopping a server that is not
  // yet running leaves the loop to start afterwards and serve on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

const std::string& AdminServer::address() const {
  return impl_->address;
}

void AdminServer::SetRedis(std::shared_ptr<redis::Client> client) {
  std::lock_guard lock(impl_->redis_mutex);
  impl_->redis = client ? std::make_unique<RedisPing>(std::move(client)) : nullptr;
}

void AdminServer::SetWaits(ListWaits list) {
  std::lock_guard lock(impl_->waits_mutex);
  impl_->list_waits = std::move(list);
}

void AdminServer::SetStarted() {
  impl_->started = true;
}

void AdminServer::SetStopping() {
  impl_->stopping = true;
}

void AdminServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace marrick::admin
