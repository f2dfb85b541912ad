/*
 * Lends connections to one server so that Do and DoAll each have one to themselves for a whole
 * exchange. Acquire counts a connection in open_ before dialling it, and a failed dial, Release or
 * Close takes it off again, all under mutex_, so open_ stays within size_. Threads waiting on
 * freed_ look at the whole state again after a wake-up.
 */
#include "redis/connection_pool.h"

#include <algorithm>
#include <thread>

#include "metrics/metrics.h"

namespace marrick::redis {

ConnectionPool::ConnectionPool(std::string address, ConnectOptions connect, PoolOptions pool)
    : address_(std::move(address)),
      connect_(std::move(connect)),
      size_(pool.size > 0 ? pool.size
                          : kDefaultPoolSizePerCpu * static_cast<int>(std::max(
                                                         1u, std::thread::hardware_concurrency()))),
      wait_timeout_(pool.wait_timeout) {}

Result<std::unique_ptr<Connection>> ConnectionPool::Acquire() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
  while (true) {
    if (closed_) return Fail(std::string(kClosedText));
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->LooksAlive()) return conn;
      // A dead connection gives its slot back: with size 1 and one dead idle connection, open_
      // falls to 0 and a new one is dialled below.
      --open_;
    }
    if (open_ < size_) break;
    // A time-out counts as failure only if there is still neither a slot nor an idle connection.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && open_ >= size_ &&
        idle_.empty()) {
      return Fail("redis: connection pool timeout", ErrorKind::kDeadlineExceeded);
    }
  }
  ++open_;
  // Dialling may block, so it runs unlocked; the slot is already counted, so other threads cannot
  // exceed the size meanwhile.
  lock.unlock();
  auto conn = Connection::Dial(address_, connect_);
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
  }
  return conn;
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || conn->broken()) {
      --open_;
      dropped = std::move(conn);  // closed outside the lock
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

Result<std::vector<Reply>> ConnectionPool::DoAll(std::span<const Command> commands) {
  auto conn = metrics::RedisResult(Acquire());
  if (!conn) return Fail(conn.error());
  auto replies = metrics::RedisResult((*conn)->DoAll(commands));
  Release(std::move(*conn));
  return replies;
}

Result<Reply> ConnectionPool::Do(const Command& command) {
  auto conn = metrics::RedisResult(Acquire());
  if (!conn) return Fail(conn.error());
  auto reply = metrics::RedisResult((*conn)->Do(command));
  Release(std::move(*conn));
  return reply;
}

Status ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(std::string(kClosedText));
    closed_ = true;
    // Busy connections stay counted until Release, which sees closed_ and drops them.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  freed_.notify_all();
  return {};
}

}  // namespace marrick::redis
