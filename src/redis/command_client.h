#pragma once

#include "redis/client.h"

namespace marrick::redis {

// The operations of Client built on two ways of reaching the server(s), which the single-node
// and the cluster client provide.
class CommandClient : public Client {
 public:
  Result<int64_t> Del(const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const std::vector<std::string>& keys) override;
  Result<std::string> Get(std::string_view key) override;
  Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(std::string_view key, std::string_view field) override;
  Result<std::map<std::string, std::string>> HGetAll(std::string_view key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) override;
  Result<bool> HMSet(std::string_view key, const FieldValues& values) override;
  Result<int64_t> HSet(std::string_view key, const FieldValues& values) override;
  Result<bool> HSetNX(std::string_view key, std::string_view field,
                      std::string_view value) override;
  std::unique_ptr<Pipeline> MakePipeline() override;
  Result<std::string> Set(std::string_view key, std::string_view value,
                          std::chrono::nanoseconds expiration) override;
  Result<bool> SetNX(std::string_view key, std::string_view value,
                     std::chrono::nanoseconds expiration) override;
  std::unique_ptr<Pipeline> MakeTxPipeline() override;

  // PING; fails when no server answers it.
  [[nodiscard]] Status Ping() override;
  std::unique_ptr<KeyScan> Scan(std::string pattern, int count) override;
  // Closes every connection. Commands after it, and a second Close, fail with
  // "redis: client is closed".
  [[nodiscard]] virtual Status Close() = 0;

 protected:
  // Sends one command (its second word, if any, is the key) and returns the server's reply,
  // error replies included. Fails only when the command could not be sent or its reply read.
  [[nodiscard]] virtual Result<Reply> Send(const Command& command) = 0;
  // Sends commands together and returns one reply per command; tx wraps them in MULTI/EXEC
  // and returns the replies inside EXEC's. Failures as Pipeline::Exec says.
  [[nodiscard]] virtual Result<std::vector<Reply>> SendPipeline(
      const std::vector<Command>& commands, bool tx) = 0;
  // The nodes a scan visits, in order: the server, or every master that serves a slot.
  [[nodiscard]] virtual Result<std::vector<std::string>> ScanNodes() = 0;
  // Sends one command to the node at `address` (one that ScanNodes named) as it is: no
  // routing, no redirection. Failures as Send's.
  [[nodiscard]] virtual Result<Reply> SendToNode(const std::string& address,
                                                 const Command& command) = 0;
  // Sends "name key ..." of a command that answers with a count over its keys.
  [[nodiscard]] virtual Result<int64_t> SendCount(std::string_view name,
                                                  const std::vector<std::string>& keys);

  // The replies inside a MULTI ... EXEC exchange (the replies to MULTI, each queued command
  // and EXEC, in that order), or the reason the server discarded the transaction.
  [[nodiscard]] static Result<std::vector<Reply>> TransactionReplies(std::vector<Reply> replies);
  // The reply, or its text as an error when the server refused the command.
  [[nodiscard]] static Result<Reply> Checked(Result<Reply> reply);

 private:
  class QueuedPipeline;
  class NodeScan;
};

}  // namespace marrick::redis
