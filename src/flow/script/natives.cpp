// Native helpers of the prelude. They run inside interpreter calls, where a Duktape error
// is a longjmp: every C++ object is gone before a Duktape call that may throw, and results
// wait in the control block's scratch strings until they are pushed.

#include "flow/script/natives.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "flow/script/module_reader.h"

namespace marrick::flow::script {
namespace {

duk_ret_t Print(duk_context* ctx) {
  duk_size_t size;
  const char* text = duk_require_lstring(ctx, 0, &size);
  Control* control = ControlOf(ctx);
  // Created only after the argument check, whose error would jump past this destructor.
  OutsideInterpreter outside;
  if (control->console_bytes >= kMaxConsoleBytes) return 0;
  try {
    std::string line = OneLine({text, size}, kMaxConsoleLineBytes);
    // The 21 bytes are the 20 of "YYYY/MM/DD HH:MM:SS " and the line feed.
    control->console_bytes += line.size() + 21;  // with the date and the line feed
    // The line that reaches the limit is replaced by the notice. The count then stays at or above
    // the limit, so later calls return early and the notice is not repeated.
    if (control->console_bytes >= kMaxConsoleBytes) {
      line = fmt::format("console output of this script beyond {} MiB is dropped",
                         kMaxConsoleBytes >> 20);
    }
    WriteConsoleLine(control->clock->Now(), line);
  } catch (...) {  // nothing may unwind through the interpreter's frames
  }
  return 0;
}

duk_ret_t ReadModuleNative(duk_context* ctx) {
  duk_size_t dir_size, id_size;
  const char* dir = duk_require_lstring(ctx, 0, &dir_size);
  const char* id = duk_require_lstring(ctx, 1, &id_size);
  Control* control = ControlOf(ctx);
  bool found = false;
  {
    // The inner block ends this guard and destroys `file` before the pushes below, which may
    // throw.
    OutsideInterpreter outside;
    try {
      auto file = ReadModule(control->modules_dir, {dir, dir_size}, {id, id_size});
      if (file) {
        control->scratch_path = std::move(file->path);
        control->scratch_text = std::move(file->source);
        found = true;
      } else {
        control->scratch_text = file.error().text();
      }
    } catch (...) {  // nothing may unwind through the interpreter's frames
      control->scratch_text = "Cannot load module: out of memory";
    }
  }
  if (!found) {
    // The text can contain the script's own id, so it goes through "%s": a percent sign in it must
    // not act as a format directive.
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", control->scratch_text.c_str());
    return duk_throw(ctx);
  }
  // Returns [path, source] to the prelude. If a push fails, the strings still belong to the
  // control block and nothing leaks.
  duk_push_array(ctx);
  duk_push_lstring(ctx, control->scratch_path.data(), control->scratch_path.size());
  duk_put_prop_index(ctx, -2, 0);
  duk_push_lstring(ctx, control->scratch_text.data(), control->scratch_text.size());
  duk_put_prop_index(ctx, -2, 1);
  control->scratch_text.clear();
  return 1;
}

// compileModule(source, path): the value of `source` (a function expression) compiled
// with `path` as its file name.
duk_ret_t CompileModule(duk_context* ctx) {
  duk_require_string(ctx, 0);
  duk_require_string(ctx, 1);
  // Takes the source and, on top of it, the file name from the stack and leaves a function;
  // calling that evaluates the source and leaves its value as the result.
  duk_compile(ctx, DUK_COMPILE_EVAL);
  duk_call(ctx, 0);
  return 1;
}

}  // namespace

// Relies on the heap having been created with its Control as udata.
Control* ControlOf(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return static_cast<Control*>(functions.udata);
}

// Leaves the object with the helpers on top of the stack. The numbers are argument counts: Duktape
// pads or trims each call to them, so CompileModule finds exactly two values.
void PushNatives(duk_context* ctx) {
  static const duk_function_list_entry kFunctions[] = {
      {"print", Print, 1},
      {"readModule", ReadModuleNative, 2},
      {"compileModule", CompileModule, 2},
      {nullptr, nullptr, 0},
  };
  duk_push_object(ctx);
  duk_put_function_list(ctx, -1, kFunctions);
}

std::string OneLine(std::string_view text, size_t limit) {
  size_t cut = text.size();
  if (cut > limit) {
    // Backs up to the start of a UTF-8 character: "abc€" is 6 bytes, so with limit 4 the cut moves
    // to 3 and the result is "abc ... (3 more bytes)". The limit counts input bytes; escapes and
    // this suffix come on top.
    cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  out.reserve(cut + 32);
  for (char c : text.substr(0, cut)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  if (cut < text.size()) out += fmt::format(" ... ({} more bytes)", text.size() - cut);
  return out;
}

// Converting to local time takes the C library's time-zone lock, so on the interpreter's thread
// call it under OutsideInterpreter, as Print does.
void WriteConsoleLine(Clock::time_point now, std::string_view text) {
  time_t seconds = Clock::time_point::clock::to_time_t(now);
  tm local{};
  localtime_r(&seconds, &local);
  char prefix[64];
  int prefix_size =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char newline = '\n';
  iovec parts[3] = {{prefix, static_cast<size_t>(prefix_size)},
                    {const_cast<char*>(text.data()), text.size()},
                    {&newline, 1}};
  iovec* next = parts;
  int left = 3;
  while (left > 0) {
    ssize_t n = writev(STDERR_FILENO, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line; console output never fails a script.
      return;
    }
    auto written = static_cast<size_t>(n);
    // Steps over the parts written in full, then trims the next one. With a 20-byte prefix and 10
    // bytes of text, a write of 25 leaves the last 5 bytes of text and the line feed.
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

}  // namespace marrick::flow::script
