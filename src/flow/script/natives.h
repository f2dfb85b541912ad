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

// Console output of one evaluation: each line is cut after kMaxConsoleLineBytes, and once
// kMaxConsoleBytes were written in all, the rest of the evaluation's lines are dropped,
// each said with a notice. A script may print in a loop for its whole time limit; these
// keep it from filling the disk or drowning the service's own lines.
inline constexpr size_t kMaxConsoleLineBytes = size_t{16} << 10;
inline constexpr size_t kMaxConsoleBytes = size_t{1} << 20;

// `text` for one line of output: line feeds and carriage returns written as \n and \r (a
// text cannot start a line of its own that looks like another one), cut after `limit`
// bytes of the text on a character boundary with " ... (N more bytes)".
std::string OneLine(std::string_view text, size_t limit);

}  // namespace marrick::flow::script
