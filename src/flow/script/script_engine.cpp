#include "flow/script/script_engine.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "flow/script/interpreter.h"
#include "flow/script/natives.h"
#include "metrics/metrics.h"

namespace marrick::flow {
namespace {

// The most of the argument and of the script that the debug lines show.
constexpr size_t kMaxPrintedBytes = size_t{64} << 10;

}  // namespace

class ScriptEngine::Impl {
 public:
  explicit Impl(ScriptSettings settings) : settings_(std::move(settings)) {}

  // The calling thread's interpreter, built on first use. Building happens outside the
  // lock so that threads starting together do not wait for each other.
  Result<script::Interpreter*> ForThisThread() {
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      if (auto it = interpreters_.find(self); it != interpreters_.end()) return it->second.get();
    }
    auto created = script::Interpreter::Create(settings_, &interrupted_);
    if (!created) return Fail(created.error());
    std::lock_guard lock(mu_);
    auto& slot = interpreters_[self];
    slot = std::move(*created);
    return slot.get();
  }

  void Interrupt() { interrupted_.store(true); }
  bool interrupted() const { return interrupted_.load(); }

 private:
  const ScriptSettings settings_;
  // Read by every interpreter's time-limit check and backstop signal handler.
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;
  // One per thread that ever ran a script. A thread id is reused only after its thread
  // ended, so an entry is never used by two threads at once.
  std::unordered_map<std::thread::id, std::unique_ptr<script::Interpreter>>
      interpreters_;  // guarded by mu_
};

ScriptEngine::ScriptEngine(ScriptSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

ScriptEngine::~ScriptEngine() = default;

Result<ScriptValue> ScriptEngine::DoScript(std::string_view script, const json::Value& argument) {
  if (impl_->interrupted()) {
    return Fail("脚本执行错误," + std::string(script::kInterruptedText), ErrorKind::kCanceled);
  }
  // The two debug lines go to standard output, not through the service log. Each stays one
  // line of bounded length: the values and the script come from outside.
  std::string lines = fmt::format("脚本处理的值 {}\n脚本 {}\n",
                                  script::OneLine(json::FormatValue(argument), kMaxPrintedBytes),
                                  script::OneLine(script, kMaxPrintedBytes));
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);

  auto interpreter = impl_->ForThisThread();
  if (!interpreter) return Fail("脚本执行错误," + interpreter.error().text());
  return metrics::TimedScript([&] { return (*interpreter)->Run(script, argument); });
}

void ScriptEngine::Interrupt() {
  impl_->Interrupt();
}

Status ScriptEngine::Warm() {
  auto interpreter = impl_->ForThisThread();
  if (!interpreter) return Fail(interpreter.error());
  return {};
}

}  // namespace marrick::flow
