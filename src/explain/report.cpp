/*
 * Gathers the fragments of a resolution within a byte budget and renders the finished report as
 * text or JSON. Evaluated and Failed both store through Add, which drops entries once the trace is
 * closed or cut. Values pass through Displayable before they are measured and kept, so the size
 * counted is that of the JSON shown.
 */
#include "explain/report.h"

#include <fmt/format.h>

#include <cmath>

#include "base/time_text.h"

namespace marrick::explain {
namespace {

// A value that cannot be marshalled is shown as "null" instead of failing the report.
std::string CompactJson(const json::Value& value) {
  auto text = json::Marshal(value);
  return text ? std::move(*text) : std::string("null");
}

// "2d 1h 0m 5s", leaving out the leading units that are zero.
std::string Duration(int64_t ms) {
  if (ms <= 0) return "0s (due at once)";
  return DurationText(std::chrono::milliseconds(ms));
}

}  // namespace

void FragmentTrace::Add(FragmentEntry entry, size_t bytes) {
  if (closed_ || cut_) return;
  // bytes_ never exceeds max_bytes_, so the subtraction cannot wrap. With a bound of 100 and 90
  // used, an entry of 10 still fits and one of 11 cuts the trace.
  if (bytes > max_bytes_ - bytes_) {
    // Stays set, so a smaller fragment that would still fit is not added after a gap.
    cut_ = true;
    return;
  }
  bytes_ += bytes;
  entries_.push_back(std::move(entry));
}

void FragmentTrace::Evaluated(flow::Notation notation, std::string_view fragment,
                              const json::Value& value) {
  // Add tests this too; testing first saves copying and marshalling a value that would be dropped.
  if (closed_ || cut_) return;
  json::Value shown = Displayable(value);
  const size_t bytes = fragment.size() + CompactJson(shown).size();
  Add(FragmentEntry{.notation = std::string(flow::NotationName(notation)),
                    .text = std::string(fragment),
                    .value = std::move(shown)},
      bytes);
}

void FragmentTrace::Failed(flow::Notation notation, std::string_view fragment, const Error& error) {
  Add(FragmentEntry{.notation = std::string(flow::NotationName(notation)),
                    .text = std::string(fragment),
                    .error = error.text()},
      fragment.size() + error.text().size());
  // Set after Add, which would otherwise refuse this very entry. It is set even when the entry did
  // not fit.
  closed_ = true;
}

json::Value Displayable(json::Value value) {
  switch (value.type()) {
    case json::Type::kDouble: {
      const double d = value.AsDouble();
      if (std::isnan(d)) return json::Value("NaN");
      if (std::isinf(d)) return json::Value(d > 0 ? "+Inf" : "-Inf");
      return value;
    }
    case json::Type::kArray:
      // Each element is moved out, converted and put back, so nested values are not copied again.
      for (json::Value& element : value.AsArray()) element = Displayable(std::move(element));
      return value;
    case json::Type::kObject:
      for (auto& [name, member] : value.AsObject()) member = Displayable(std::move(member));
      return value;
    default:
      return value;
  }
}

void WriteText(const Report& r, std::FILE* out) {
  std::string text = "fragments, in the order evaluated:\n";
  if (r.fragments.empty()) text += "  (none)\n";
  for (const FragmentEntry& f : r.fragments) {
    text += fmt::format("  {:<10} {}\n", f.notation, f.text);
    // 13 spaces are the indent of 2, the notation's 10 and a space, which puts the result under
    // the fragment's text.
    text += f.error ? fmt::format("{:13}failed: {}\n", "", *f.error)
                    : fmt::format("{:13}= {}\n", "", CompactJson(f.value));
  }
  if (r.fragments_cut) {
    text += "  (later fragments left out: the trace reached its bound)\n";
  }
  auto line = [&](std::string_view name, std::string_view value) {
    text += fmt::format("{:<15}{}\n", name, value);
  };
  if (r.project) line("project:", *r.project);
  if (!r.configuration.IsNull()) line("configuration:", CompactJson(r.configuration));
  line("clock at:", r.at);
  if (r.delay_kind) line("delay kind:", *r.delay_kind);
  if (r.wake_up) line("wake-up:", *r.wake_up + " (local time)");
  if (r.remaining_ms) line("remaining:", Duration(*r.remaining_ms));
  line("maximum delay:", fmt::format("{} h{}", r.max_delay_hours,
                                     r.outcome == "complete" ? ", the wake-up is within it" : ""));
  if (r.error) {
    line("outcome:", fmt::format("fail (stage: {})", r.stage.value_or("")));
    line("error:", *r.error);
    if (r.location) line("where:", *r.location);
  } else {
    line("outcome:", r.outcome);
  }
  std::fwrite(text.data(), 1, text.size(), out);
}

// Marshals before writing, so a failure there leaves `out` untouched.
Status WriteJson(const Report& report, std::FILE* out) {
  auto text = json::MarshalIndent(report, "", "  ");
  if (!text) return Fail(text.error());
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), out);
  return {};
}

}  // namespace marrick::explain
