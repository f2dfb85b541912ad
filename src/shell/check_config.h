#pragma once

// `marrick check-config --conf F`: loads the configuration exactly as the service's start-up
// would and runs the start-up's checks that need no other service (the engine client's
// settings and certificate, the job type, the log files' options, the admin address, the
// time zone), then prints what the service would run with, secrets masked. Operators run it
// in their CI before a roll; it connects to nothing.

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/config_loader.h"

namespace marrick::shell {

// Exit statuses.
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckFailed = 2;  // the configuration cannot be used, or a usage error

// Checks the file that `conf` names (a path without a directory names a file in `cwd`, as
// for `marrick explain`). The report goes to `out`; a failure's reason to `err` as
// "marrick check-config: <reason>". `env` is the process environment as the service would
// see it.
int CheckConfig(const std::string& conf, std::string_view cwd, const EnvLookup& env, std::FILE* out,
                std::FILE* err);

}  // namespace marrick::shell
