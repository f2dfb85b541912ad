#pragma once

// Reading what the admin listener serves, for tests and benchmarks.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace marrick::testing {

// The samples of a Prometheus text exposition, by series: the metric name, then its labels
// sorted by name in braces, as `name{a="1",b="2"}` (no braces without labels). Fails on a
// line that is neither a comment, a HELP or TYPE line of a known type, nor a sample with a
// numeric value, and on a series given twice.
using Samples = std::map<std::string, double>;
[[nodiscard]] Result<Samples> ParseExposition(std::string_view text);

// The value of a series; nullopt when the exposition does not hold it. Tests that expect a
// series use Value() (series.h), under which an absent series fails the test.
std::optional<double> Find(const Samples& samples, const std::string& series);

// One GET of http://<address><path>, with a 5-second time limit.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};
[[nodiscard]] Result<HttpReply> Get(const std::string& address, const std::string& path);

}  // namespace marrick::testing
