// Cancel: exchanges in flight end at once, whatever they wait for; later calls send
// nothing; token look-ups waiting for another's Redis read give up. Also the bound on the
// size of a response body.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "api_fixture.h"

namespace marrick::api {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Polls `done` until it holds or `limit` passes; returns whether it held.
template <class Predicate>
bool PollUntil(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A loopback listener that never accepts, its one-place queue filled: a connect to it gets
// no answer (or, where the handshake completes, the request gets none).
class DeafListener {
 public:
  DeafListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&address), size);
      fillers_.push_back(fd);
    }
  }
  ~DeafListener() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

  // Client sockets towards the listener in any state, the fillers included, as the kernel
  // lists them.
  size_t Connections() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    size_t count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer;
      fields >> slot >> local >> peer;
      count += peer == remote ? 1 : 0;
    }
    return count;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class CancelTest : public ApiTest {
 protected:
  URL Url(ClientImpl& client, std::string path) {
    auto url = client.MakeURL(Service::kCore, std::move(path));
    EXPECT_TRUE(url);
    return url.value_or(URL{});
  }
};

// Four exchanges that would never end on their own (no time limit, the server holds its
// answers or accepts nothing) all end with kCanceled soon after Cancel from another thread.
TEST_F(CancelTest, AbortsExchangesInFlight) {
  server_.Respond("GET", "/core/hang", {.body = "{}", .hang = true});
  DeafListener deaf;
  ASSERT_NE(deaf.port(), 0);
  struct Case {
    std::string name;
    std::string host;
    // Whether all calls have reached the far side.
    std::function<bool(int calls)> in_flight;
  };
  const Case cases[] = {
      {"hanging answer", server_.host(),
       [&](int calls) { return server_.HeldCount() == static_cast<size_t>(calls); }},
      {"nothing accepted", "127.0.0.1:" + std::to_string(deaf.port()),
       [&, fillers = deaf.Connections()](int calls) {
         return deaf.Connections() >= fillers + calls;
       }},
  };
  for (const Case& c : cases) {
    constexpr int kCalls = 4;
    auto client = MakeClient({.Host = c.host, .Timeout = -1});
    std::vector<std::optional<Status>> outcomes(kCalls);
    std::atomic<int> ended = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        Headers headers;
        outcomes[i] = client->Get(Url(*client, "core/hang"), headers, nullptr);
        ++ended;
      });
    }
    const bool started = PollUntil([&] { return c.in_flight(kCalls); }, 10s);
    EXPECT_TRUE(started) << c.name;
    EXPECT_EQ(ended, 0) << c.name;
    const auto canceled_at = SteadyClock::now();
    client->Cancel();
    const bool all_ended = PollUntil([&] { return ended == kCalls; }, 5s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - canceled_at);
    std::cout << c.name << ": all calls ended " << took.count() << " ms after Cancel\n";
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(all_ended) << c.name;
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_FALSE(*outcome) << c.name;
      EXPECT_TRUE(outcome->error().Is(ErrorKind::kCanceled)) << outcome->error().text();
      EXPECT_TRUE(outcome->error().text().ends_with(": request cancelled: the service is stopping"))
          << outcome->error().text();
    }
    server_.Release();
  }
}

// After Cancel nothing goes out: every operation fails at once with kCanceled, the token
// look-up included, also for a project whose token is cached.
TEST_F(CancelTest, LaterCallsFailWithoutSending) {
  Headers headers;
  ASSERT_TRUE(client_->Get(Url(*client_, "core/x"), headers, nullptr));  // caches the token
  const size_t sent = server_.RequestCount();
  client_->Cancel();
  client_->Cancel();  // a second call changes nothing

  auto token = client_->FindToken("default");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(token.error().text(), "token查询错误: request cancelled: the service is stopping");

  struct Case {
    std::string name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"verb",
       [&] {
         Headers h;
         return client_->Get(Url(*client_, "core/x"), h, nullptr);
       }},
      {"driver config",
       [&]() -> Status {
         Headers h;
         auto r = client_->DriverConfig(h, "d", "s");
         return r ? Status{} : Fail(r.error());
       }},
      {"data-source proxy",
       [&]() -> Status {
         Headers h;
         auto r = client_->DataSourceProxy(h, "op", json::Object{});
         return r ? Status{} : Fail(r.error());
       }},
  };
  for (const Case& c : cases) {
    auto s = c.call();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(ErrorKind::kCanceled)) << c.name << ": " << s.error().text();
    EXPECT_NE(s.error().text().find("request cancelled: the service is stopping"),
              std::string::npos)
        << s.error().text();
  }
  EXPECT_EQ(server_.RequestCount(), sent);
}

// Serves one request on a loopback port with a chunked body of `size` bytes: a length
// the client learns only while reading.
class ChunkedServer {
 public:
  explicit ChunkedServer(size_t size) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, size] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      auto put = [fd](const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
      };
      bool ok =
          put("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      const std::string chunk(size_t{1} << 16, 'x');
      for (size_t left = size; ok && left > 0;) {
        const size_t n = std::min(left, chunk.size());
        ok = put(fmt::format("{:x}\r\n", n)) && put(chunk.substr(0, n)) && put("\r\n");
        left -= n;
      }
      if (ok) put("0\r\n\r\n");
      close(fd);
    });
  }
  ~ChunkedServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A body up to the limit is read whole; one byte more fails the call with a text naming
// the limit, whether the server announces the length or not.
TEST_F(CancelTest, ResponseBodyBound) {
  struct Case {
    size_t size;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {kMaxResponseBodyBytes, false, true},
      {kMaxResponseBodyBytes + 1, false, false},
      {kMaxResponseBodyBytes, true, true},
      {kMaxResponseBodyBytes + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.chunked ? ", chunked" : ""));
    std::optional<ChunkedServer> chunked;
    std::unique_ptr<ClientImpl> client;
    if (c.chunked) {
      chunked.emplace(c.size);
      client = MakeClient({.Host = chunked->host()});
    } else {
      server_.Respond("GET", "/core/big", {200, "text/plain", std::string(c.size, 'x')});
      client = MakeClient({.Host = server_.host()});
    }
    Headers headers;
    RespResult reply = client->GetResp(Url(*client, "core/big"), headers, nullptr);
    if (c.ok) {
      ASSERT_FALSE(reply.error) << reply.error->text();
      EXPECT_EQ(reply.response.body.size(), c.size);
    } else {
      ASSERT_TRUE(reply.error);
      EXPECT_NE(reply.error->text().find("response body larger than the limit of 16 MiB"),
                std::string::npos)
          << reply.error->text();
    }
  }
}

// A Redis read that hangs holds up only the callers of its own project: another project's
// cached token is served meanwhile, and a caller waiting for the hanging read gives up at
// Cancel. The read's own caller gets the kCanceled error once Redis answers.
TEST_F(CancelTest, SlowTokenReadHoldsOnlyItsProject) {
  StoreToken("quick", TokenJson("Bearer", "q"));
  StoreToken("slow", TokenJson("Bearer", "s"));
  ASSERT_TRUE(client_->FindToken("quick"));
  RedisCommand({"CLIENT", "PAUSE", "3000", "ALL"});  // holds every command, this one's after

  std::atomic<bool> reader_done = false;
  Result<std::shared_ptr<const AuthToken>> reader = Fail("unset");
  std::thread reading([&] {
    reader = client_->FindToken("slow");
    reader_done = true;
  });

  auto quick = client_->FindToken("quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)->AccessToken, "q");
  // The waiter below must find the read in flight, not begin it itself.
  ASSERT_TRUE(PollUntil([&] { return client_->TokenReadsInFlight() == 1; }, 2s));

  std::atomic<bool> waiter_done = false;
  Result<std::shared_ptr<const AuthToken>> waiter = Fail("unset");
  std::thread waiting([&] {
    waiter = client_->FindToken("slow");
    waiter_done = true;
  });
  // Cancel must find the waiter waiting for the read, so that it gives up a wait rather than
  // being refused at the door.
  EXPECT_TRUE(PollUntil([&] { return client_->TokenWaiters() == 1; }, 2s));
  client_->Cancel();
  EXPECT_TRUE(PollUntil([&] { return waiter_done.load(); }, 2s));
  EXPECT_FALSE(reader_done) << "the Redis read should still be held";
  waiting.join();
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(waiter.error().Is(ErrorKind::kCanceled)) << waiter.error().text();

  reading.join();
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrorKind::kCanceled)) << reader.error().text();
}

// The local platform API's hanging route: an answer held until Release (then sent as
// canned, and the route hangs again) or until the server stops, which ends the held
// handlers rather than waiting for them.
TEST_F(CancelTest, HangingRouteEndsAtReleaseAndAtStop) {
  server_.Respond("GET", "/core/hang", {.body = R"({"released":1})", .hang = true});
  auto client = MakeClient({.Host = server_.host(), .Timeout = -1});
  auto call_in_background = [&](std::optional<RespResult>& reply) {
    return std::thread([&] {
      Headers headers;
      json::Value result;
      reply = client->GetResp(Url(*client, "core/hang"), headers, &result);
    });
  };

  std::optional<RespResult> released;
  std::thread first = call_in_background(released);
  ASSERT_TRUE(PollUntil([&] { return server_.HeldCount() == 1; }, 10s));
  server_.Release();
  first.join();
  ASSERT_TRUE(released.has_value());
  ASSERT_FALSE(released->error) << released->error->text();
  EXPECT_EQ(released->response.body, R"({"released":1})");

  std::optional<RespResult> stopped;
  std::thread second = call_in_background(stopped);
  ASSERT_TRUE(PollUntil([&] { return server_.HeldCount() == 1; }, 10s));
  const auto stop_at = SteadyClock::now();
  server_.Stop();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - stop_at);
  second.join();
  std::cout << "the server stopped " << took.count() << " ms after Stop with a held answer\n";
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server_.HeldCount(), 0u);
  ASSERT_TRUE(stopped.has_value());
}

}  // namespace
}  // namespace marrick::api
