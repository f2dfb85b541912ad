#include "flow/script/library_texts.h"

// The texts are assembled into read-only data straight from their files (the paths come
// from the build), so the build needs no generated source and the bytes are exact.
#define MARRICK_EMBED(name, path)       \
  asm(".section .rodata\n"              \
      ".global " #name                  \
      "_begin\n"                        \
      ".hidden " #name                  \
      "_begin\n"                        \
      ".global " #name                  \
      "_end\n"                          \
      ".hidden " #name                  \
      "_end\n"                          \
      ".balign 16\n" #name              \
      "_begin:\n"                       \
      ".incbin \"" path "\"\n" #name    \
      "_end:\n"                         \
      ".byte 0\n"                       \
      ".previous\n");                   \
  extern "C" const char name##_begin[]; \
  extern "C" const char name##_end[];

MARRICK_EMBED(marrick_moment_js, MARRICK_MOMENT_JS)
MARRICK_EMBED(marrick_lodash_js, MARRICK_LODASH_JS)
MARRICK_EMBED(marrick_prelude_js, MARRICK_PRELUDE_JS)

namespace marrick::flow::js {

const std::string_view Moment(marrick_moment_js_begin,
                              static_cast<size_t>(marrick_moment_js_end - marrick_moment_js_begin));
const std::string_view Lodash(marrick_lodash_js_begin,
                              static_cast<size_t>(marrick_lodash_js_end - marrick_lodash_js_begin));
const std::string_view Prelude(marrick_prelude_js_begin,
                               static_cast<size_t>(marrick_prelude_js_end -
                                                   marrick_prelude_js_begin));

}  // namespace marrick::flow::js
