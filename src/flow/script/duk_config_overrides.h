/*
 * marrick's settings for the Duktape build. The build copies Debian's duk_config.h and puts
 * this text in place of its override marker (Debian ships no configure tool), so everything
 * here is applied after Duktape's own defaults. The hook functions are defined in
 * duktape_hooks.cpp; `udata` is the interpreter's control block (see interpreter_control.h).
 */
#if defined(__cplusplus)
extern "C" {
#endif
double marrick_duk_random(void* udata);
duk_bool_t marrick_duk_exec_timeout(void* udata);
duk_double_t marrick_duk_now(void* udata);
duk_int_t marrick_duk_utc_offset(duk_double_t utc_ms);
duk_int_t marrick_duk_local_offset(duk_double_t local_ms);
duk_bool_t marrick_duk_parse_date(duk_context* ctx, const char* text);
#if defined(__cplusplus)
}
#endif

/* Time limit: the executor counts instructions and asks the hook every 256k of them. */
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) marrick_duk_exec_timeout((udata))

/* The heap is restored from a snapshot after every evaluation, so generator state kept in
 * the heap would replay the same numbers forever: the generator lives in the control block. */
#define DUK_USE_GET_RANDOM_DOUBLE(udata) marrick_duk_random((udata))

/* Sparse hashing of long strings lets a script that builds many similar long strings spend
 * seconds in string-table collisions before any limit fires. */
#define DUK_USE_STRHASH_DENSE

/* Date.now() and new Date() read the engine's clock. */
#define DUK_USE_DATE_GET_NOW(thr) marrick_duk_now((thr)->heap->heap_udata)

/* Local time offset in seconds. Duktape uses this hook in two ways. Showing an instant in
 * local time, it passes the instant itself, always spelled `d`. Turning local date parts
 * into an instant, it passes `d - tzoff * 1000L` (the parts read as UTC, `d`, minus its
 * current guess) and iterates to a fixed point; with a true offset function that settles
 * on the later offset in a gap (a non-existent 02:30 becomes 01:30) and on whichever offset
 * it meets first in an overlap. Other engines resolve both like the offset in force before
 * the change. So the second use is told apart by the argument's spelling and answered with
 * the offset of the local time `d` itself, which is a fixed point at once. The DST tests
 * fail if a Duktape update changes either spelling. */
#define DUK_USE_DATE_GET_LOCAL_TZOFFSET(t) \
  (sizeof(#t) == sizeof("d") ? marrick_duk_utc_offset((t)) : marrick_duk_local_offset(d))

/* Date.parse: ISO 8601 by Duktape itself, then RFC 1123, the toString forms and
 * "YYYY/MM/DD HH:mm[:ss]" in local time by the hook. */
#define DUK_USE_DATE_PARSE_STRING(ctx, str) marrick_duk_parse_date((ctx), (str))
#undef DUK_USE_DATE_PRS_STRPTIME

/* toLocaleString() falls back to Duktape's own ISO-like form instead of strftime(), which
 * would take the C library's locale and time-zone locks inside the interpreter. */
#undef DUK_USE_DATE_FMT_STRFTIME
