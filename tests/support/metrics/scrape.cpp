/*
 * Turns a Prometheus text exposition into a map from series to value, and fetches such text over
 * HTTP. ParseExposition cuts the text into lines and hands each sample line to ParseSample, which
 * builds a key with its labels in sorted order, so that a lookup with Find does not depend on the
 * order in which they were served. The first bad line ends the parse with an error that quotes it,
 * and no partial result is returned. The functions share no mutable state.
 */
#include "metrics/scrape.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace marrick::testing {

namespace {

// A digit is refused only in first place: `p99` is read whole, while `9p` gives an empty name,
// which the callers report as an error.
bool IsNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// The special spellings are compared first because from_chars takes no leading plus sign. The
// number must fill the whole text: `12ab` stops at `a` and fails, as do an empty text and a value
// out of double's range.
Result<double> ParseNumber(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("not a number: \"{}\"", text));
  }
  return value;
}

// Reads `name{labels} value [timestamp]` into its series key and value.
Result<std::pair<std::string, double>> ParseSample(std::string_view line) {
  // The reading position for the whole function; it never passes line.size(), so the substr calls
  // below cannot throw.
  size_t i = 0;
  while (i < line.size() && IsNameChar(line[i], i == 0)) ++i;
  if (i == 0) return Fail(fmt::format("no metric name: \"{}\"", line));
  std::string name(line.substr(0, i));
  std::vector<std::pair<std::string, std::string>> labels;
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      size_t start = i;
      while (i < line.size() && IsNameChar(line[i], i == start)) ++i;
      std::string label(line.substr(start, i - start));
      if (label.empty() || line.substr(i, 2) != "=\"") {
        return Fail(fmt::format("bad label: \"{}\"", line));
      }
      i += 2;
      std::string value;
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // `\n` becomes a line break; any other escaped character stands for itself.
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      if (i == line.size()) return Fail(fmt::format("unterminated label: \"{}\"", line));
      ++i;  // the closing quote
      labels.emplace_back(std::move(label), std::move(value));
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i == line.size()) return Fail(fmt::format("unterminated labels: \"{}\"", line));
    ++i;  // '}'
  }
  if (i == line.size() || line[i] != ' ') return Fail(fmt::format("no value: \"{}\"", line));
  std::string_view rest = line.substr(i + 1);
  // Anything after a second blank, such as a timestamp, is dropped unchecked: `5 1700` gives `5`.
  // Two blanks before the value give an empty text, which ParseNumber refuses.
  std::string_view value_text = rest.substr(0, rest.find(' '));
  auto value = ParseNumber(value_text);
  if (!value) return Fail(value.error());
  // `m{b="2",a="1"} 5` is stored under `m{a="1",b="2"}`. Empty braces leave no labels, so `m{} 5`
  // becomes plain `m`.
  std::sort(labels.begin(), labels.end());
  std::string key = name;
  if (!labels.empty()) {
    key += '{';
    for (size_t l = 0; l < labels.size(); ++l) {
      if (l > 0) key += ',';
      // Values go in unescaped, so a series passed to Find must hold the decoded text: a bare
      // quote where the exposition has `\"`.
      key += fmt::format("{}=\"{}\"", labels[l].first, labels[l].second);
    }
    key += '}';
  }
  return std::pair{std::move(key), *value};
}

}  // namespace

Result<Samples> ParseExposition(std::string_view text) {
  static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
  Samples samples;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line break. npos + 1 would wrap to 0 and give the same text
    // again, without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      auto blank = rest.find(' ');
      if (blank == std::string_view::npos || !kTypes.contains(rest.substr(blank + 1))) {
        return Fail(fmt::format("bad TYPE line: \"{}\"", line));
      }
      continue;
    }
    if (line.starts_with('#')) continue;
    auto sample = ParseSample(line);
    if (!sample) return Fail(sample.error());
    // emplace keeps the first value and reports the clash. As keys are sorted, the same labels in
    // another order count as a repeat.
    if (!samples.emplace(std::move(sample->first), sample->second).second) {
      return Fail(fmt::format("series given twice: \"{}\"", line));
    }
  }
  return samples;
}

std::optional<double> Find(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  if (it == samples.end()) return std::nullopt;
  return it->second;
}

Result<HttpReply> Get(const std::string& address, const std::string& path) {
  httplib::Client client("http://" + address);
  // The limits hold separately for connecting, reading and writing, so a slow call can take more
  // than five seconds in all.
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  client.set_write_timeout(5, 0);
  auto result = client.Get(path);
  // Only a missing response is an error here; a 404 or 500 comes back as a reply, and the caller
  // has to look at its status.
  if (!result) {
    return Fail(fmt::format("GET {}{}: {}", address, path, httplib::to_string(result.error())));
  }
  return HttpReply{.status = result->status,
                   .content_type = result->get_header_value("Content-Type"),
                   .body = result->body};
}

}  // namespace marrick::testing
