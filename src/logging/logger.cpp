#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace marrick::logging {

namespace {

// Preliminary text-format writer; the formats proper live with the logging subsystem.
class FileSink final : public Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    fwrite(line.data(), 1, line.size(), f_);
    fflush(f_);
  }
  bool IsTerminal() const override { return isatty(fileno(f_)) == 1; }

 private:
  FILE* f_;
};

struct State {
  std::atomic<uint32_t> level{4};
  std::mutex mutex;  // guards sink, version and the write itself
  std::shared_ptr<Sink> sink = StderrSink();
  std::string version;
};

State& state() {
  static State s;
  return s;
}

bool Bare(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (Bare(v)) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

const char* LevelWord(Level level) {
  static const char* const kWords[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};
  return kWords[static_cast<uint32_t>(level)];
}

std::string Rfc3339Now() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static auto sink = std::make_shared<FileSink>(stderr);
  return sink;
}
std::shared_ptr<Sink> StdoutSink() {
  static auto sink = std::make_shared<FileSink>(stdout);
  return sink;
}

Context NewTagContext(Context parent, std::string tag) {
  parent.tag = std::move(tag);
  return parent;
}

void SetLevel(uint32_t level) { state().level.store(level); }
void SetFormatter(std::string_view) {}
void SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}
void SetVersion(std::string version) {
  std::lock_guard lock(state().mutex);
  state().version = std::move(version);
}

bool Enabled(Level level) { return static_cast<uint32_t>(level) <= state().level.load(); }

void Write(Level level, std::string_view message, const Fields& fields) {
  std::string line = "time=";
  AppendValue(line, Rfc3339Now());
  line += " level=";
  line += LevelWord(level);
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    AppendValue(line, value);
  }
  line += '\n';
  std::lock_guard lock(state().mutex);
  state().sink->Write(line);
}

Entry WithContext(const Context& ctx) {
  Fields fields;
  {
    std::lock_guard lock(state().mutex);
    fields["version"] = state().version;
  }
  if (!ctx.trace_id.empty()) fields["trace_id"] = ctx.trace_id;
  if (!ctx.user_id.empty()) fields["user_id"] = ctx.user_id;
  if (!ctx.tag.empty()) fields["tag"] = ctx.tag;
  if (ctx.stack) fields["stack"] = ctx.stack->text();
  return Entry(std::move(fields));
}

}  // namespace marrick::logging
