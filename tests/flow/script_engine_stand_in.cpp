// Linked into the flow tests only while the script engine library is not built: it lets
// everything but running a script be tested. Running one fails.

#include "flow/script/script_engine.h"

namespace marrick::flow {

class ScriptEngine::Impl {};

ScriptEngine::ScriptEngine(ScriptSettings) {}
ScriptEngine::~ScriptEngine() = default;

Result<ScriptValue> ScriptEngine::DoScript(std::string_view, const json::Value&) {
  return Fail("脚本执行错误,script engine not built");
}

}  // namespace marrick::flow
