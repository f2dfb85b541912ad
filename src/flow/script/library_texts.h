#pragma once

#include <string_view>

namespace marrick::flow::js {

// The script libraries, embedded at build time from node_modules: Moment.js 2.29.1 (the
// unminified library file, without locales) and lodash 4.17.15 (the minified full build).
// Plain source text, evaluated as it is; each defines its global (`moment`, `_`).
extern const std::string_view Moment;
extern const std::string_view Lodash;

// The interpreter's own environment (console, require, util, result conversion):
// src/flow/script/prelude.js.
extern const std::string_view Prelude;

}  // namespace marrick::flow::js
