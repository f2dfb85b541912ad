// The functions Duktape's build calls through the macros of duk_config_overrides.h.

#include <chrono>
#include <optional>
#include <random>

#include "duktape.h"
#include "flow/script/backstop.h"
#include "flow/script/date_text.h"
#include "flow/script/interpreter_control.h"
#include "flow/script/local_time.h"

namespace marrick::flow::script {

RandomSource::RandomSource() {
  std::random_device device;
  for (uint64_t& word : s_) word = (uint64_t{device()} << 32) ^ device();
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
}

double RandomSource::Next() {
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return static_cast<double>(result >> 11) * 0x1.0p-53;
}

}  // namespace marrick::flow::script

using marrick::flow::script::Control;

extern "C" {

double marrick_duk_random(void* udata) {
  // The generator's state lives outside the heap: a jump halfway through an update would
  // leave it half-mixed, so the update is not cut.
  marrick::flow::script::OutsideInterpreter uncut;
  return static_cast<Control*>(udata)->random.Next();
}

duk_bool_t marrick_duk_exec_timeout(void* udata) {
  auto* control = static_cast<Control*>(udata);
  if (control->deadline_ns == 0) return 0;
  const bool interrupted =
      control->interrupted != nullptr && control->interrupted->load(std::memory_order_relaxed);
  if (control->timed_out || interrupted ||
      marrick::flow::script::MonotonicNowNs() >= control->deadline_ns) {
    // Keeps answering yes until the error has left the interpreter.
    control->timed_out = true;
    return 1;
  }
  return 0;
}

duk_double_t marrick_duk_now(void* udata) {
  marrick::flow::script::OutsideInterpreter outside;  // a clock may take a lock
  auto since_epoch = static_cast<Control*>(udata)->clock->Now().time_since_epoch();
  return static_cast<duk_double_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

duk_int_t marrick_duk_utc_offset(duk_double_t utc_ms) {
  return marrick::flow::script::UtcOffsetAt(utc_ms);
}

duk_int_t marrick_duk_local_offset(duk_double_t local_ms) {
  return marrick::flow::script::OffsetForLocal(local_ms);
}

duk_bool_t marrick_duk_parse_date(duk_context* ctx, const char* text) {
  std::optional<double> parsed;
  {
    marrick::flow::script::OutsideInterpreter outside;  // the parser allocates
    try {
      parsed = marrick::flow::script::ParseDateText(text);
    } catch (...) {  // nothing may unwind through the interpreter's frames
    }
  }
  if (!parsed) return 0;
  duk_push_number(ctx, *parsed);
  return 1;
}

}  // extern "C"
