/*
 * Checks the parameters of a /waits request strictly and turns them into a WaitsQuery. The first
 * fault found ends the parse with its error text, and a parameter not given keeps its default.
 */
#include "admin/waits_query.h"

#include <fmt/format.h>

#include <charconv>

namespace marrick::admin {

namespace {

// A whole decimal number from `least` to `most`, nothing before or after it.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t least, int64_t most) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading blank or "+", and reports overflow through ec; "12x" parses as 12
  // but leaves `at` short of the end.
  auto [at, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || at != end || n < least || n > most) {
    return std::nullopt;
  }
  return n;
}

// A text from the request as an error quotes it: its first 64 bytes.
std::string Quoted(const std::string& text) {
  constexpr size_t kMostQuoted = 64;
  if (text.size() <= kMostQuoted) return "\"" + text + "\"";
  return "\"" + text.substr(0, kMostQuoted) + "\"...";
}

}  // namespace

Result<WaitsQuery> ParseWaitsQuery(const std::multimap<std::string, std::string>& params) {
  WaitsQuery query;
  // upper_bound jumps to the next distinct name, so each is handled once. Names come in sorted
  // order: for limit=0&foo=1 the error is about foo.
  for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first)) {
    const std::string& name = it->first;
    if (name != "process_instance" && name != "limit") {
      return Fail(fmt::format("unknown parameter {}: /waits takes process_instance and limit",
                              Quoted(name)));
    }
    if (params.count(name) > 1) return Fail(fmt::format("{} is given more than once", name));
    const std::string& value = it->second;
    if (name == "limit") {
      auto limit = WholeNumber(value, 1, static_cast<int64_t>(WaitsQuery::kMaxLimit));
      if (!limit) {
        return Fail(fmt::format("limit: {} is not a whole number from 1 to {}", Quoted(value),
                                WaitsQuery::kMaxLimit));
      }
      query.limit = static_cast<size_t>(*limit);
    } else {
      query.process_instance = WholeNumber(value, 1, INT64_MAX);
      // An empty optional also means the parameter was not given, so a bad value must fail here
      // rather than pass as no filter.
      if (!query.process_instance) {
        return Fail(
            fmt::format("process_instance: {} is not a process instance key", Quoted(value)));
      }
    }
  }
  return query;
}

}  // namespace marrick::admin
