/*
 * Opens a blocking hiredis connection and exchanges commands and replies over it. Dial connects,
 * sets the socket time-outs and then sends AUTH and SELECT through Do, the same path later
 * commands take. Do calls DoAll, which buffers the commands and calls Read once per reply.
 * Failures of hiredis calls in an exchange go through Broke, which stores the first one in
 * failure_; from then on DoAll returns that error without sending.
 */
#include "redis/connection.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>

#include "redis/reply_reader.h"

namespace marrick::redis {
namespace {

// 1500 ms becomes 1 s and 500000 us; the remainder is scaled because tv_usec must stay below one
// million.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
  return tv;
}

// hiredis writes with write(2), so a peer that has gone away raises SIGPIPE, whose default
// action ends the process. A Redis client must not be able to kill the service, so the
// default action is replaced by "ignore" (a handler someone installed is left alone).
void IgnoreSigpipe() {
  // The signal's action is looked at once per process, on the first Dial.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// A socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait as EAGAIN or EWOULDBLOCK, not
// only as ETIMEDOUT.
bool IsTimeout(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
}

// Borrows the bytes of the command's words, so the command must outlive it unchanged. The explicit
// lengths let words contain zero bytes.
struct ArgvView {
  explicit ArgvView(const Command& command) {
    words.reserve(command.size());
    lengths.reserve(command.size());
    for (const auto& w : command) {
      words.push_back(w.data());
      lengths.push_back(w.size());
    }
  }
  std::vector<const char*> words;
  std::vector<size_t> lengths;
};

}  // namespace

Result<std::pair<std::string, int>> SplitAddress(std::string_view address) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("redis: invalid address \"{}\": {}", address, why));
  };
  // Splitting at the last colon leaves those of an IPv6 host alone: "[::1]:6379" gives "[::1]" and
  // "6379".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // In "::1:6379" nothing tells whether the last group belongs to the host or is the port.
    return invalid("IPv6 hosts need brackets");
  }
  if (host.empty()) return invalid("missing host");
  int port = 0;
  // Parsing must consume the whole text, so "6379x" and an empty port are refused; a number too
  // large for int is reported through ec.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535) {
    return invalid("bad port");
  }
  return std::pair<std::string, int>(std::string(host), port);
}

// The reverse of SplitAddress: "::1" and 6379 give "[::1]:6379". The host must come without
// brackets, or it would get a second pair.
std::string JoinAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Connection::Connection(std::string address, redisContext* context)
    : address_(std::move(address)), context_(context) {}

Connection::~Connection() {
  // Closes the socket and frees the context, which this object owns.
  redisFree(context_);
}

Result<std::unique_ptr<Connection>> Connection::Dial(std::string_view address,
                                                     const ConnectOptions& options) {
  IgnoreSigpipe();
  auto host_port = SplitAddress(address);
  if (!host_port) return Fail(host_port.error());
  const auto& [host, port] = *host_port;

  redisContext* context =
      redisConnectWithTimeout(host.c_str(), port, ToTimeval(options.connect_timeout));
  // Saved at once, since later calls may overwrite errno before it is examined.
  int err = errno;
  if (context == nullptr) return Fail(fmt::format("dial {}: out of memory", address));
  if (context->err != 0) {
    auto kind = context->err == REDIS_ERR_IO && IsTimeout(err) ? ErrorKind::kDeadlineExceeded
                                                               : ErrorKind::kUnavailable;
    std::string text = fmt::format("dial {}: {}", address, context->errstr);
    // No Connection owns the context yet, so it is freed by hand, after errstr has been copied
    // into the text.
    redisFree(context);
    return Fail(std::move(text), kind);
  }
  // From here on the Connection owns the context, and each early return below closes the socket.
  std::unique_ptr<Connection> conn(new Connection(std::string(address), context));

  timeval read_tv = ToTimeval(options.read_timeout);
  timeval write_tv = ToTimeval(options.write_timeout);
  // These limits apply to each single read or write on the socket, not to a whole exchange; a zero
  // timeval means waiting without limit.
  if (setsockopt(context->fd, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof read_tv) != 0 ||
      setsockopt(context->fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0) {
    return Fail(fmt::format("dial {}: setting time-outs: {}", address, std::strerror(errno)),
                ErrorKind::kUnavailable);
  }
  (void)redisEnableKeepAlive(context);
  BoundReader(context->reader);

  // Do hands back a refusal as an ordinary reply, so it is turned into a failure here; otherwise a
  // wrong password would yield a connection that looks usable.
  auto handshake = [&](const Command& command) -> Status {
    auto reply = conn->Do(command);
    if (!reply) return Fail(reply.error());
    if (reply->IsError()) return Fail(reply->text);
    return {};
  };
  // AUTH goes first because a server that requires a password refuses SELECT until then.
  if (!options.password.empty()) {
    if (auto ok = handshake({"AUTH", options.password}); !ok) return Fail(ok.error());
  }
  // A new connection starts on database 0, so that one needs no command.
  if (options.db != 0) {
    if (auto ok = handshake({"SELECT", std::to_string(options.db)}); !ok) return Fail(ok.error());
  }
  return conn;
}

// errno is read before anything else can change it. Only the first failure is stored, so later
// calls return the original cause.
Error Connection::Broke() {
  int err = errno;
  if (!failure_) {
    if (context_->err == REDIS_ERR_IO && IsTimeout(err)) {
      failure_ =
          Error(fmt::format("redis {}: i/o timeout", address_), ErrorKind::kDeadlineExceeded);
    } else {
      // Without a context error a reply could not be built (out of memory); the stream is
      // out of step from here on either way.
      std::string detail = context_->err == REDIS_ERR_OOM ? ReaderError(context_->reader)
                           : context_->err != 0       ? std::string(context_->errstr)
                                                      : std::string("reply not decodable");
      failure_ = Error(fmt::format("redis {}: {}", address_, detail), ErrorKind::kUnavailable);
    }
  }
  return *failure_;
}

bool Connection::broken() const {
  return failure_.has_value();
}

bool Connection::LooksAlive() const {
  if (broken()) return false;
  char byte;
  // Peeks without consuming or waiting: 0 means the peer closed, 1 means unrequested data is
  // there, and only "would block" means open and idle. It makes sense only between exchanges, when
  // no reply is due.
  ssize_t n = recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<Reply> Connection::Do(const Command& command) {
  auto replies = DoAll(std::span(&command, 1));
  if (!replies) return Fail(replies.error());
  // A successful DoAll returns one reply per command, so front() exists.
  return std::move(replies->front());
}

Result<std::vector<Reply>> Connection::DoAll(std::span<const Command> commands) {
  if (failure_) return Fail(*failure_);
  // The whole batch is checked before any command is buffered; otherwise the commands ahead of an
  // empty one would stay in the buffer and go out with the next exchange.
  for (const auto& command : commands) {
    if (command.empty()) return Fail("redis: empty command");
  }
  for (const auto& command : commands) {
    // hiredis copies the formatted command into its output buffer, so the view is needed only
    // during this call.
    ArgvView argv(command);
    if (redisAppendCommandArgv(context_, static_cast<int>(command.size()), argv.words.data(),
                               argv.lengths.data()) != REDIS_OK) {
      return Fail(Broke());
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // The first Read writes out the whole buffer before waiting. If a later one fails, the replies
  // already read are dropped, because the remaining ones can no longer be matched to their
  // commands.
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = Read();
    if (!reply) return Fail(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

Result<Reply> Connection::Read() {
  void* raw = nullptr;
  // Cleared so that Broke does not take an EAGAIN left by an earlier call for a time-out.
  errno = 0;
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
    return Fail(Broke());
  }
  // Converted first, since freeReplyObject releases the whole reply, nested elements included.
  Reply reply = FromHiredis(*static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

}  // namespace marrick::redis
