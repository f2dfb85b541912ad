#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace marrick::flow::script {

struct ModuleFile {
  std::string path;    // within the modules directory, '/'-separated, no leading '/'
  std::string source;  // the file's bytes
};

// Finds and reads the module `id` required from a module in `dir` (a path within the
// modules directory; empty for a script). Ids starting with "./" or "../" are relative to
// `dir`, others to the modules directory; the first regular file of id, id.js, id.json and
// id/index.js is read. Files are only ever read from inside `modules_dir`: absolute ids,
// ".." above the directory and symbolic links anywhere below it are refused, and an empty
// `modules_dir` reads nothing. Errors read like Node's ("Cannot find module 'x'").
[[nodiscard]] Result<ModuleFile> ReadModule(std::string_view modules_dir, std::string_view dir,
                                            std::string_view id);

}  // namespace marrick::flow::script
