#pragma once

#include "duktape.h"
#include "flow/script/interpreter_control.h"

namespace marrick::flow::script {

// The control block of the interpreter that `ctx` belongs to.
Control* ControlOf(duk_context* ctx);

// Pushes the object of native helpers the prelude receives: print, readModule and
// compileModule (see prelude.js).
void PushNatives(duk_context* ctx);

// Writes "2006/01/02 15:04:05 " (local time of `now`), the text and a line feed to
// standard error in one write.
void WriteConsoleLine(Clock::time_point now, std::string_view text);

}  // namespace marrick::flow::script
