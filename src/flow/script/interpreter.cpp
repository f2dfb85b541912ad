#include "flow/script/interpreter.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "duktape.h"
#include "flow/script/interpreter_control.h"
#include "flow/script/library_texts.h"
#include "flow/script/natives.h"
#include "flow/script/result_tree.h"

namespace marrick::flow::script {
namespace {

using namespace std::chrono_literals;

// How long past its time limit a script may run in places the interpreter's own check does
// not reach (garbage collection, long native operations) before the backstop abandons it.
constexpr int64_t kBackstopGraceNs = 250'000'000;
constexpr std::chrono::milliseconds kDefaultTimeout = 5000ms;
// Deeper arguments are refused rather than risk the thread's stack: the JSON reader's
// limit, which no argument made from parsed variables exceeds.
constexpr int kMaxArgumentDepth = 1000;
// The longest error text of a script that is passed on whole.
constexpr size_t kMaxErrorTextBytes = size_t{64} << 10;
constexpr const char* kStashKey = "marrick";

// What the guarded call gives besides Duktape's DUK_EXEC_SUCCESS / DUK_EXEC_ERROR.
constexpr int kAbandonedByBackstop = -1;
constexpr int kAbandonedByFatal = -2;

// How an evaluation ended, as EvaluateSteps reports it.
enum Outcome : int { kOk = 0, kProgramFailed = 1, kNoHandler = 2, kCallFailed = 3 };

void* Allocate(void* udata, duk_size_t size) {
  return static_cast<Control*>(udata)->arena.Allocate(size);
}
void* Reallocate(void* udata, void* block, duk_size_t size) {
  return static_cast<Control*>(udata)->arena.Reallocate(block, size);
}
void FreeBlock(void* udata, void* block) {
  static_cast<Control*>(udata)->arena.Free(block);
}

// Duktape's fatal errors (an error outside any protected call, an internal failure) must
// not return. Inside a guarded call the heap is abandoned and later restored; outside one
// it is a broken invariant.
[[noreturn]] void Fatal(void* udata, const char* message) {
  auto* control = static_cast<Control*>(udata);
  t_abandonable = 0;  // the message is copied out first; the backstop must not cut that
  if (control->guard.active) {
    std::snprintf(control->fatal_message, sizeof control->fatal_message, "%s",
                  message != nullptr ? message : "");
    control->guard.active = 0;
    t_abandonable = 0;
    siglongjmp(control->guard.jump, kJumpFatal);
  }
  std::fprintf(stderr, "script interpreter: fatal error outside a guarded call: %s\n",
               message != nullptr ? message : "");
  std::abort();
}

// Runs `steps` as a Duktape safe call under the guard. Nothing with a destructor may live
// in this frame: the backstop and the fatal handler jump back into it.
int Guarded(Control* control, duk_context* ctx, duk_safe_call_function steps, void* udata,
            duk_idx_t nargs, duk_idx_t nrets) {
  switch (sigsetjmp(control->guard.jump, 1)) {
    case 0:
      break;
    case kJumpBackstop:
      return kAbandonedByBackstop;
    default:
      return kAbandonedByFatal;
  }
  control->guard.active = 1;
  t_abandonable = 1;
  int rc = duk_safe_call(ctx, steps, udata, nargs, nrets);
  t_abandonable = 0;
  control->guard.active = 0;
  return rc;
}

// Pushes the prelude's internal function `name`.
void PushInternal(duk_context* ctx, const char* name) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kStashKey);
  duk_get_prop_string(ctx, -1, name);
  duk_remove(ctx, -2);
  duk_remove(ctx, -2);
}

// Compiles and runs `text` as a program named `file_name`, leaving its completion value.
void RunProgram(duk_context* ctx, std::string_view text, const char* file_name, duk_uint_t flags) {
  duk_push_lstring(ctx, text.data(), text.size());
  duk_push_string(ctx, file_name);
  duk_compile(ctx, flags);
  duk_call(ctx, 0);
}

duk_ret_t SetupSteps(duk_context* ctx, void*) {
  RunProgram(ctx, js::Prelude, "prelude.js", DUK_COMPILE_EVAL);
  duk_push_global_object(ctx);
  PushNatives(ctx);
  duk_call(ctx, 2);
  duk_push_global_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, kStashKey);
  duk_pop_2(ctx);
  RunProgram(ctx, js::Moment, "moment.js", 0);
  duk_pop(ctx);
  RunProgram(ctx, js::Lodash, "lodash.js", 0);
  duk_pop(ctx);
  return 0;
}

// Replaces the value on top (an error) by its text; run as a safe call of one argument.
duk_ret_t ErrorTextStep(duk_context* ctx, void*) {
  duk_safe_to_string(ctx, -1);
  return 1;
}

// Pushes a JSON value as the equivalent script value. Only trivially destructible objects
// live in these frames: an out-of-memory error thrown by a push unwinds them by longjmp.
void PushJson(duk_context* ctx, const json::Value& v, int depth) {
  if (depth > kMaxArgumentDepth) {
    (void)duk_range_error(ctx, "script argument nested more than %d deep", kMaxArgumentDepth);
  }
  duk_require_stack(ctx, 4);
  switch (v.type()) {
    case json::Type::kNull:
      duk_push_null(ctx);
      break;
    case json::Type::kBool:
      duk_push_boolean(ctx, v.AsBool());
      break;
    case json::Type::kInt:
    case json::Type::kUint:
    case json::Type::kDouble:
      duk_push_number(ctx, v.AsDouble());
      break;
    case json::Type::kString:
      duk_push_lstring(ctx, v.AsString().data(), v.AsString().size());
      break;
    case json::Type::kArray: {
      duk_push_array(ctx);
      duk_uarridx_t index = 0;
      for (const json::Value& element : v.AsArray()) {
        PushJson(ctx, element, depth + 1);
        duk_put_prop_index(ctx, -2, index++);
      }
      break;
    }
    case json::Type::kObject:
      duk_push_object(ctx);
      for (const auto& [name, member] : v.AsObject()) {
        // Defined, not assigned: a member named "__proto__" stays an own property.
        duk_push_lstring(ctx, name.data(), name.size());
        PushJson(ctx, member, depth + 1);
        duk_def_prop(ctx, -3,
                     DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE |
                         DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE);
      }
      break;
  }
}

duk_ret_t PushArgumentStep(duk_context* ctx, void* udata) {
  PushJson(ctx, *static_cast<const json::Value*>(udata), 0);
  return 1;
}

struct Evaluation {
  Control* control;
  const std::string* program;
  const json::Value* argument;
};

// Leaves [outcome, text of the error on top].
duk_ret_t Failed(duk_context* ctx, Outcome outcome) {
  duk_safe_to_string(ctx, -1);
  duk_push_int(ctx, outcome);
  duk_swap_top(ctx, -2);
  return 2;
}

// The steps of one evaluation; leaves [outcome, text, tree] on success, [outcome, error
// text] on failure, [kNoHandler].
duk_ret_t EvaluateSteps(duk_context* ctx, void* udata) {
  auto* evaluation = static_cast<Evaluation*>(udata);
  Control* control = evaluation->control;

  control->phase = Phase::kProgram;
  duk_push_lstring(ctx, evaluation->program->data(), evaluation->program->size());
  duk_push_string(ctx, "script");
  if (duk_pcompile(ctx, 0) != DUK_EXEC_SUCCESS || duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    return Failed(ctx, kProgramFailed);
  }
  duk_pop(ctx);

  control->phase = Phase::kHandler;
  PushInternal(ctx, "handler");
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS || !duk_is_function(ctx, -1)) {
    duk_push_int(ctx, kNoHandler);
    return 1;
  }

  control->phase = Phase::kCall;
  duk_push_undefined(ctx);
  if (duk_safe_call(ctx, PushArgumentStep, const_cast<json::Value*>(evaluation->argument), 0, 1) !=
      DUK_EXEC_SUCCESS) {
    return Failed(ctx, kCallFailed);
  }
  if (duk_pcall_method(ctx, 1) != DUK_EXEC_SUCCESS) return Failed(ctx, kCallFailed);
  PushInternal(ctx, "convert");
  duk_swap_top(ctx, -2);
  if (duk_pcall(ctx, 1) != DUK_EXEC_SUCCESS) return Failed(ctx, kCallFailed);
  duk_push_int(ctx, kOk);
  duk_get_prop_index(ctx, -2, 0);
  duk_get_prop_index(ctx, -3, 1);
  return 3;
}

std::string StringAt(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  const char* text = duk_get_lstring(ctx, index, &size);
  return text != nullptr ? std::string(text, size) : std::string();
}

// An error text cut after kMaxErrorTextBytes on a character boundary, saying so: a script
// can throw a message as large as its heap, and the text goes on into the job's failure.
std::string ErrorTextAt(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  const char* text = duk_get_lstring(ctx, index, &size);
  if (text == nullptr) return {};
  if (size <= kMaxErrorTextBytes) return std::string(text, size);
  size_t cut = kMaxErrorTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} more bytes)", std::string_view(text, cut), size - cut);
}

size_t SizeAt(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  duk_get_lstring(ctx, index, &size);
  return size;
}

std::string MemoryText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// Copies the snapshot back when it goes out of scope, whatever path leaves the run.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(Arena& arena) : arena_(arena) {}
  ~RestoreOnExit() { arena_.Restore(); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  Arena& arena_;
};

}  // namespace

Interpreter::Interpreter(std::unique_ptr<Control> control) : control_(std::move(control)) {}

// The heap is never destroyed through Duktape: it holds nothing outside its arena, and
// unmapping the arena frees it whole.
Interpreter::~Interpreter() = default;

size_t Interpreter::snapshot_size() const {
  return control_->arena.snapshot_size();
}

Result<std::unique_ptr<Interpreter>> Interpreter::Create(const ScriptSettings& settings,
                                                         const std::atomic<bool>* interrupted) {
  auto control = std::make_unique<Control>(
      settings.memory_limit, settings.timeout.count() > 0 ? settings.timeout : kDefaultTimeout,
      settings.clock != nullptr ? *settings.clock : DefaultClock(), settings.modules_dir);
  control->interrupted = interrupted;
  control->guard.interrupted = interrupted;
  if (!control->arena.ok()) {
    return Fail(fmt::format("cannot reserve {} for the script interpreter",
                            MemoryText(settings.memory_limit)));
  }
  auto* ctx = duk_create_heap(Allocate, Reallocate, FreeBlock, control.get(), Fatal);
  if (ctx == nullptr) {
    return Fail(fmt::format("the script memory limit of {} is too small for the interpreter",
                            MemoryText(settings.memory_limit)));
  }
  Control* c = control.get();
  std::unique_ptr<Interpreter> interpreter(new Interpreter(std::move(control)));
  interpreter->heap_ = ctx;

  int rc = Guarded(c, ctx, SetupSteps, nullptr, 0, 0);
  if (rc != DUK_EXEC_SUCCESS) {
    std::string reason;
    if (c->arena.exhausted()) {
      reason = fmt::format("the script memory limit of {} is too small for the script libraries",
                           MemoryText(settings.memory_limit));
    } else if (rc == DUK_EXEC_ERROR &&
               Guarded(c, ctx, ErrorTextStep, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
      reason = "the script libraries failed to load: " + StringAt(ctx, -1);
    } else {
      reason = fmt::format("the script libraries failed to load: {}", c->fatal_message);
    }
    return Fail(reason);
  }
  duk_gc(ctx, 0);
  duk_gc(ctx, 0);
  c->arena.TakeSnapshot();
  return interpreter;
}

Result<ScriptValue> Interpreter::Run(std::string_view script, const json::Value& argument) {
  Control& c = *control_;
  auto* ctx = static_cast<duk_context*>(heap_);
  // Run as the third part of "moment;lodash;script;" would be: a ';' before and after.
  std::string program;
  program.reserve(script.size() + 2);
  program += ';';
  program += script;
  program += ';';
  ExactIntegers exact(argument);

  RestoreOnExit restore(c.arena);
  c.timed_out = false;
  c.phase = Phase::kProgram;
  c.console_bytes = 0;
  c.deadline_ns = MonotonicNowNs() + std::chrono::nanoseconds(c.timeout).count();
  if (auto armed = c.backstop.Arm(c.deadline_ns + kBackstopGraceNs); !armed) {
    c.deadline_ns = 0;
    return Fail("脚本执行错误," + armed.error().text());
  }
  Evaluation evaluation{&c, &program, &argument};
  int rc = Guarded(&c, ctx, EvaluateSteps, &evaluation, 0, 3);
  c.backstop.Disarm();
  c.deadline_ns = 0;

  // Everything is read out of the heap before `restore` copies the snapshot back.
  int outcome;
  std::string first, second;
  if (rc == DUK_EXEC_SUCCESS) {
    outcome = duk_get_int(ctx, -3);
    if (outcome == kOk &&
        (SizeAt(ctx, -2) > kMaxScriptResultBytes || SizeAt(ctx, -1) > kMaxScriptResultBytes)) {
      return Fail(fmt::format("脚本函数执行错误,RangeError: script result longer than {}",
                              MemoryText(kMaxScriptResultBytes)));
    }
    first = outcome == kOk ? StringAt(ctx, -2) : ErrorTextAt(ctx, -2);
    second = StringAt(ctx, -1);
  } else {
    // The steps themselves failed or were abandoned: blame the step that was running.
    outcome = c.phase == Phase::kCall ? kCallFailed : kProgramFailed;
    if (rc == kAbandonedByFatal) {
      first = fmt::format("Error: interpreter failure: {}", c.fatal_message);
    } else if (rc == DUK_EXEC_ERROR && duk_is_string(ctx, -1)) {
      first = ErrorTextAt(ctx, -1);
    } else {
      first = "Error: script failed";
    }
  }
  if (outcome != kOk) {
    const char* prefix = outcome == kCallFailed ? "脚本函数执行错误," : "脚本执行错误,";
    if ((c.timed_out || rc == kAbandonedByBackstop) && c.interrupted != nullptr &&
        c.interrupted->load()) {
      return Fail(prefix + std::string(kInterruptedText), ErrorKind::kCanceled);
    }
    if (c.timed_out || rc == kAbandonedByBackstop) {
      return Fail(fmt::format("{}RangeError: script time limit of {} ms exceeded", prefix,
                              c.timeout.count()));
    }
    if (c.arena.exhausted()) {
      return Fail(fmt::format("{}RangeError: script memory limit of {} exceeded", prefix,
                              MemoryText(c.arena.capacity())));
    }
    if (outcome == kNoHandler) return Fail("脚本函数获取错误");
    return Fail(prefix + ToUtf8(first));
  }
  auto exported = ExportFromTree(ToUtf8(second), exact);
  if (!exported) return Fail("脚本函数执行错误," + exported.error().text());
  return ScriptValue{std::move(*exported), ToUtf8(first)};
}

}  // namespace marrick::flow::script
