/*
 * Runs one redis-server process per object in a temporary directory that the object owns. Launch
 * picks a port, makes the directory and calls Start, which writes the configuration, spawns the
 * process and polls with PING until it answers. pid_ is the state the methods share: positive
 * while a started process has not been reaped here, -1 otherwise. Stop and a later Start keep the
 * port and directory; the destructor stops the process before it deletes the directory.
 */
#include "redis/redis_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "redis/child_process.h"

namespace marrick::testing {
namespace {

using namespace std::chrono_literals;

// The probe socket is closed again, so the answer holds for this moment and reserves nothing.
bool CanBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The zeroed address asks for port 0, which makes the kernel choose a free port; getsockname then
// tells which one.
int AnyFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

redis::ConnectOptions ConnectOptionsFor(const std::string& password) {
  return redis::ConnectOptions{.password = password, .connect_timeout = 2s};
}

}  // namespace

Result<int> FreePort(bool with_cluster_bus) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = AnyFreePort();
    if (port <= 0) continue;
    if (!with_cluster_bus) return port;
    // The bus port must be a valid one too: 55535 passes with 65535, 55536 does not.
    if (port + 10000 <= 65535 && CanBind(port + 10000)) return port;
  }
  return Fail("no free loopback port found");
}

RedisServer::RedisServer(RedisServerOptions options, std::string dir, int port)
    : options_(std::move(options)), dir_(std::move(dir)), port_(port) {}

Result<std::unique_ptr<RedisServer>> RedisServer::Launch(RedisServerOptions options) {
  // Another process can take the port between choosing it and the server binding it, so a
  // server that does not come up is tried again on another port.
  Error last("redis-server did not start");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = FreePort(options.cluster);
    if (!port) return Fail(port.error());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "marrick-redis-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern names the new directory afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
    // From here the object owns the directory, and a failed attempt removes it before the next
    // one.
    std::unique_ptr<RedisServer> server(new RedisServer(options, pattern, *port));
    auto started = server->Start();
    if (started) return server;
    last = started.error();
  }
  return Fail(last);
}

RedisServer::~RedisServer() {
  (void)Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServer::address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

Status RedisServer::Start() {
  if (running()) return {};
  std::string conf = dir_ + "/redis.conf";
  {
    // The inner block closes the file, and so flushes it, before the server reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << "port " << port_ << "\n"
        << "bind 127.0.0.1\n"
        << "dir " << dir_ << "\n"
        << "save \"\"\n"
        << "appendonly no\n"
        << "daemonize no\n"
        << "protected-mode no\n"
        << "logfile \"\"\n";
    if (!options_.password.empty()) out << "requirepass \"" << options_.password << "\"\n";
    if (options_.cluster) {
      // nodes.conf lies in dir_, so a stopped node comes back under its old id and with its slots.
      out << "cluster-enabled yes\n"
          << "cluster-config-file nodes.conf\n"
          << "cluster-node-timeout " << options_.cluster_node_timeout_ms << "\n";
    }
    if (!out) return Fail(fmt::format("cannot write {}", conf));
  }
  auto pid = Spawn({"redis-server", conf}, dir_ + "/redis.log");
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  if (auto ok = WaitUntilAnswering(); !ok) {
    (void)Stop();
    return ok;
  }
  return {};
}

Status RedisServer::WaitUntilAnswering() {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that exited, say because its port was taken, fails at once instead of after 15
    // seconds. Its pid is already reaped and must not be signalled again.
    if (auto status = ExitedStatus(pid_)) {
      pid_ = -1;
      return Fail(fmt::format("redis-server on port {} exited with status {}: {}", port_, *status,
                              Tail(dir_ + "/redis.log")));
    }
    auto reply = Command({"PING"});
    if (reply && reply->type == redis::Reply::Type::kStatus) return {};
    last = reply ? reply->text : reply.error().text();
    std::this_thread::sleep_for(10ms);
  }
  return Fail(fmt::format("redis-server on port {} did not answer: {}", port_, last));
}

Status RedisServer::Stop() {
  if (!running()) return {};
  kill(pid_, SIGCONT);  // a paused server could not act on SIGTERM
  kill(pid_, SIGTERM);
  // WaitExit resorts to SIGKILL after 10 seconds, so pid_ can be cleared whatever the server did.
  auto status = WaitExit(pid_, 10s);
  pid_ = -1;
  if (!status) return Fail(status.error());
  return {};
}

Result<std::unique_ptr<redis::Connection>> RedisServer::Connect() const {
  return redis::Connection::Dial(address(), ConnectOptionsFor(options_.password));
}

Result<redis::Reply> RedisServer::Command(const redis::Command& command) const {
  auto conn = Connect();
  if (!conn) return Fail(conn.error());
  return (*conn)->Do(command);
}

// The check matters: kill with pid -1 would signal every process this user may signal.
void RedisServer::Pause() const {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace marrick::testing
