/*
 * Turns each Client operation into the words of one command and turns the server's reply into a
 * typed result. A call builds its Command, passes it to Send, runs the reply through Checked so
 * that a refusal becomes an error, and then reads it with ToText, ToInteger or its own array
 * handling. Checked has to come first, because the converters would report an error reply as a
 * reply of an unexpected type. Pipelines and scans keep a bare pointer to the client and reach the
 * server through SendPipeline, ScanNodes and SendToNode.
 */
#include "redis/command_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace marrick::redis {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The names are indexed by the numeric value of Reply::Type, so their order must follow the enum's
// and a type added there needs a name here.
Error Unexpected(const Reply& reply, std::string_view command) {
  static constexpr std::string_view kNames[] = {"nil",     "string", "status",
                                                "integer", "array",  "error"};
  return Error(fmt::format("redis: unexpected {} reply to {}", kNames[static_cast<int>(reply.type)],
                           command));
}

// Nil becomes NilError(), which is how Get and HGet report a missing key and how SetNX learns that
// its key was taken. Strings and statuses are both accepted, so "OK" and a stored value take the
// same path.
Result<std::string> ToText(Result<Reply> reply, std::string_view command) {
  if (!reply) return Fail(reply.error());
  switch (reply->type) {
    case Reply::Type::kNil:
      return Fail(NilError());
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return std::move(reply->text);
    default:
      return Fail(Unexpected(*reply, command));
  }
}

// Nil gets no special treatment here, unlike in ToText: anything but an integer is an unexpected
// reply.
Result<int64_t> ToInteger(Result<Reply> reply, std::string_view command) {
  if (!reply) return Fail(reply.error());
  if (reply->type != Reply::Type::kInteger) return Fail(Unexpected(*reply, command));
  return reply->integer;
}

// Expiration words for SET: EX with whole seconds when the duration is a whole number of
// seconds, else PX with whole milliseconds, never rounded down to 0 for a positive duration.
void AppendExpiration(Command& command, nanoseconds expiration) {
  // kKeepTTL is -1 ns, so it must be recognised before the arithmetic below, which would turn it
  // into "PX 0".
  if (expiration == kKeepTTL) {
    command.emplace_back("KEEPTTL");
    return;
  }
  // 2 s gives "EX 2", while 1500 ms leaves a remainder and becomes "PX 1500". The lower bound
  // keeps negative whole seconds out of this branch: -2 s goes on as "PX -2000".
  if (expiration >= seconds(1) && expiration % seconds(1) == nanoseconds(0)) {
    command.emplace_back("EX");
    command.push_back(std::to_string(expiration / seconds(1)));
    return;
  }
  int64_t ms = expiration / milliseconds(1);
  // The division truncates, so 300 us would come out as 0, which the server refuses as an
  // expiration; it is raised to 1.
  if (expiration > nanoseconds(0) && ms == 0) ms = 1;
  command.emplace_back("PX");
  command.push_back(std::to_string(ms));
}

// Copies the words into the command, so the result does not depend on the views in `head`. An
// empty tail leaves the head words alone.
Command WithWords(std::initializer_list<std::string_view> head,
                  const std::vector<std::string>& tail) {
  Command command;
  command.reserve(head.size() + tail.size());
  for (auto word : head) command.emplace_back(word);
  command.insert(command.end(), tail.begin(), tail.end());
  return command;
}

// Keeps the pairs in their given order, repeated fields included; three pairs give 2 + 2 * 3 = 8
// words.
Command WithPairs(std::string_view name, std::string_view key, const FieldValues& values) {
  Command command{std::string(name), std::string(key)};
  command.reserve(2 + 2 * values.size());
  for (const auto& [field, value] : values) {
    command.push_back(field);
    command.push_back(value);
  }
  return command;
}

}  // namespace

// Gathers commands without contacting the server. Whether they run as a transaction is fixed at
// construction, and the object can be filled again after each Exec.
class CommandClient::QueuedPipeline final : public Pipeline {
 public:
  QueuedPipeline(CommandClient* client, bool tx) : client_(client), tx_(tx) {}

  void Queue(Command command) override { commands_.push_back(std::move(command)); }

  Result<std::vector<Reply>> Exec() override {
    // The queue is emptied before sending, so a failed Exec does not leave its commands behind to
    // be sent again by the next one. With nothing queued the server is not contacted, even for a
    // transaction.
    std::vector<Command> commands;
    commands.swap(commands_);
    if (commands.empty()) return std::vector<Reply>{};
    return client_->SendPipeline(commands, tx_);
  }

 private:
  CommandClient* client_;
  bool tx_;
  std::vector<Command> commands_;
};

// The position of a scan is the node index plus that node's cursor. done_ and failed_ are both
// final: once either is set, Next sends nothing more.
class CommandClient::NodeScan final : public KeyScan {
 public:
  // A count below 1 is raised to 1. The text is made once because each step sends the same one.
  NodeScan(CommandClient* client, std::string pattern, int count)
      : client_(client), pattern_(std::move(pattern)), count_(std::to_string(std::max(count, 1))) {}

  Result<std::vector<std::string>> Next() override {
    if (done_) return std::vector<std::string>{};
    if (failed_) return Fail("redis: the scan failed before");
    // The node list is read on the first step, so creating a scan cannot fail, and is then kept so
    // that node_ refers to the same list throughout.
    if (!nodes_) {
      auto nodes = client_->ScanNodes();
      if (!nodes) return failedWith(nodes.error());
      nodes_ = std::move(*nodes);
      // Without this exit an empty list would be indexed past its end below.
      if (nodes_->empty()) {
        done_ = true;
        return std::vector<std::string>{};
      }
    }
    const std::string& node = (*nodes_)[node_];
    auto reply =
        Checked(client_->SendToNode(node, {"SCAN", cursor_, "MATCH", pattern_, "COUNT", count_}));
    if (!reply) return failedWith(reply.error());
    // [cursor, [key ...]]; the cursor is a bulk string, "0" once the node is done.
    if (reply->type != Reply::Type::kArray || reply->elements.size() != 2 ||
        reply->elements[0].type != Reply::Type::kString ||
        reply->elements[1].type != Reply::Type::kArray) {
      return failedWith(Unexpected(*reply, "SCAN"));
    }
    std::vector<std::string> keys;
    keys.reserve(reply->elements[1].elements.size());
    for (Reply& key : reply->elements[1].elements) {
      // One malformed key fails the whole step, and the keys already gathered from it are dropped.
      if (key.type != Reply::Type::kString) return failedWith(Unexpected(key, "SCAN"));
      keys.push_back(std::move(key.text));
    }
    cursor_ = std::move(reply->elements[0].text);
    // node_ advances only when the cursor is "0", which is also the starting cursor of the next
    // node, so no reset is needed. With two nodes, the cursors "17", "0", "0" leave node_ at 0, 1
    // and 2, and the last one ends the scan.
    if (cursor_ == "0" && ++node_ == nodes_->size()) done_ = true;
    return keys;
  }

  bool done() const override { return done_; }

 private:
  // Later calls to Next get a fixed text, so this is the one time the caller sees the actual
  // cause.
  Result<std::vector<std::string>> failedWith(Error error) {
    failed_ = true;
    return Fail(std::move(error));
  }

  CommandClient* const client_;
  const std::string pattern_;
  const std::string count_;
  std::optional<std::vector<std::string>> nodes_;  // read at the first step
  size_t node_ = 0;                                // the node being scanned
  std::string cursor_ = "0";
  bool done_ = false;
  bool failed_ = false;
};

// Works byte by byte: "a*b[1]" becomes "a\*b\[1\]".
std::string GlobEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A failure to send or read passes through unchanged; only an error reply is converted, keeping
// the server's text.
Result<Reply> CommandClient::Checked(Result<Reply> reply) {
  if (reply && reply->IsError()) return Fail(std::move(reply->text));
  return reply;
}

Result<std::vector<Reply>> CommandClient::TransactionReplies(std::vector<Reply> replies) {
  // Even an exchange without queued commands holds the replies to MULTI and EXEC.
  if (replies.size() < 2) return Fail("redis: incomplete transaction reply");
  // Stops short of the last reply, which is EXEC's. A command refused while queuing makes EXEC
  // fail too, with a general text, so the earlier and more precise error is looked for first.
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].IsError()) return Fail(std::move(replies[i].text));
  }
  Reply& exec = replies.back();
  if (exec.IsError()) return Fail(std::move(exec.text));
  // Redis answers EXEC with nil when a watched key changed and nothing was run.
  if (exec.IsNil()) return Fail("redis: transaction failed");
  if (exec.type != Reply::Type::kArray) return Fail(Unexpected(exec, "EXEC"));
  // Error replies among the elements stay in place: a command that fails while EXEC runs does not
  // undo the others, so the caller has to look at each reply.
  return std::move(exec.elements);
}

// `name` is both the command word and the label in error texts. Del and Exists go through this
// virtual method, so a derived client can replace how both are sent.
Result<int64_t> CommandClient::SendCount(std::string_view name,
                                         const std::vector<std::string>& keys) {
  return ToInteger(Checked(Send(WithWords({name}, keys))), name);
}

Status CommandClient::Ping() {
  auto reply = ToText(Checked(Send({"PING"})), "PING");
  if (!reply) return Fail(reply.error());
  return {};
}

Result<int64_t> CommandClient::Del(const std::vector<std::string>& keys) {
  return SendCount("DEL", keys);
}

Result<int64_t> CommandClient::Exists(const std::vector<std::string>& keys) {
  return SendCount("EXISTS", keys);
}

Result<std::string> CommandClient::Get(std::string_view key) {
  return ToText(Checked(Send({"GET", std::string(key)})), "GET");
}

Result<int64_t> CommandClient::HDel(std::string_view key, const std::vector<std::string>& fields) {
  return ToInteger(Checked(Send(WithWords({"HDEL", key}, fields))), "HDEL");
}

Result<std::string> CommandClient::HGet(std::string_view key, std::string_view field) {
  return ToText(Checked(Send({"HGET", std::string(key), std::string(field)})), "HGET");
}

Result<std::map<std::string, std::string>> CommandClient::HGetAll(std::string_view key) {
  auto reply = Checked(Send({"HGETALL", std::string(key)}));
  if (!reply) return Fail(reply.error());
  // Fields and values alternate in one flat array. Rejecting an odd length keeps the i + 1 below
  // in range; an empty array gives an empty map.
  if (reply->type != Reply::Type::kArray || reply->elements.size() % 2 != 0) {
    return Fail(Unexpected(*reply, "HGETALL"));
  }
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i < reply->elements.size(); i += 2) {
    fields[std::move(reply->elements[i].text)] = std::move(reply->elements[i + 1].text);
  }
  return fields;
}

Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(
    std::string_view key, const std::vector<std::string>& fields) {
  auto reply = Checked(Send(WithWords({"HMGET", key}, fields)));
  if (!reply) return Fail(reply.error());
  if (reply->type != Reply::Type::kArray) return Fail(Unexpected(*reply, "HMGET"));
  std::vector<std::optional<std::string>> values;
  values.reserve(reply->elements.size());
  for (auto& element : reply->elements) {
    // A missing field becomes an empty optional, which stays distinct from a field holding an
    // empty string.
    if (element.IsNil()) {
      values.emplace_back();
    } else {
      values.emplace_back(std::move(element.text));
    }
  }
  return values;
}

// HMSET answers with a status rather than a count, so success has no value to report but true.
Result<bool> CommandClient::HMSet(std::string_view key, const FieldValues& values) {
  auto reply = ToText(Checked(Send(WithPairs("HMSET", key, values))), "HMSET");
  if (!reply) return Fail(reply.error());
  return true;
}

Result<int64_t> CommandClient::HSet(std::string_view key, const FieldValues& values) {
  return ToInteger(Checked(Send(WithPairs("HSET", key, values))), "HSET");
}

Result<bool> CommandClient::HSetNX(std::string_view key, std::string_view field,
                                   std::string_view value) {
  auto n =
      ToInteger(Checked(Send({"HSETNX", std::string(key), std::string(field), std::string(value)})),
                "HSETNX");
  if (!n) return Fail(n.error());
  // The server answers 1 when it set the field and 0 when the field already existed.
  return *n == 1;
}

Result<std::string> CommandClient::Set(std::string_view key, std::string_view value,
                                       std::chrono::nanoseconds expiration) {
  Command command{"SET", std::string(key), std::string(value)};
  // Zero and negative durations other than kKeepTTL add no words, and a plain SET also removes an
  // expiration the key had.
  if (expiration > nanoseconds(0) || expiration == kKeepTTL) AppendExpiration(command, expiration);
  return ToText(Checked(Send(command)), "SET");
}

Result<bool> CommandClient::SetNX(std::string_view key, std::string_view value,
                                  std::chrono::nanoseconds expiration) {
  // The two forms answer differently: SETNX with 1 or 0, SET with NX with "OK" or nil. kKeepTTL is
  // not zero, so it takes the second form.
  if (expiration == nanoseconds(0)) {
    auto n = ToInteger(Checked(Send({"SETNX", std::string(key), std::string(value)})), "SETNX");
    if (!n) return Fail(n.error());
    return *n == 1;
  }
  Command command{"SET", std::string(key), std::string(value)};
  AppendExpiration(command, expiration);
  command.emplace_back("NX");
  auto reply = ToText(Checked(Send(command)), "SET");
  if (reply) return true;
  if (reply.error().Is(ErrorKind::kRedisNil)) return false;  // the key exists
  return Fail(reply.error());
}

std::unique_ptr<KeyScan> CommandClient::Scan(std::string pattern, int count) {
  return std::make_unique<NodeScan>(this, std::move(pattern), count);
}

std::unique_ptr<Pipeline> CommandClient::MakePipeline() {
  return std::make_unique<QueuedPipeline>(this, false);
}

std::unique_ptr<Pipeline> CommandClient::MakeTxPipeline() {
  return std::make_unique<QueuedPipeline>(this, true);
}

}  // namespace marrick::redis
