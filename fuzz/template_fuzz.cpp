// Fragment patterns and TemplateParse. The first line is the configuration string, the rest
// the process variables (JSON; anything else holds no variables). Look-ups of extra
// variables are answered by a fake platform client; scripts are not configured, so script
// fragments fail with their error (the script engine has fuzz-free tests of its own bounds).
// The pre-test never rules out a fragment, every collected fragment holds its body, and a
// text the pre-test rules out comes back unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "flow/fragment_patterns.h"
#include "flow/template.h"
#include "fuzz_check.h"
#include "json/json.h"

using namespace marrick;

namespace {

// Answers every look-up of the flow language from memory: a system variable for any uid,
// and the same small record for any id of any table.
class FakePlatform final : public api::Client {
 public:
  Status FindSystemVariableQuery(api::Headers&, const json::Value& query,
                                 json::Value* result) override {
    const json::Value* filter = query.Find("filter");
    const json::Value* uid = filter != nullptr ? filter->Find("uid") : nullptr;
    if (uid == nullptr || !uid->IsString() || uid->AsString() == "missing") {
      *result = json::Array{};
      return {};
    }
    *result = json::Array{json::Object{{"uid", uid->AsString()}, {"type", "string"},
                                       {"value", "${a}{{b}}"}}};
    return {};
  }
  Status FindNodeById(api::Headers&, const std::string& id, json::Value* result) override {
    return record(id, result);
  }
  Status FindUserById(api::Headers&, const std::string& id, json::Value* result) override {
    return record(id, result);
  }
  Status FindModelById(api::Headers&, const std::string& id, json::Value* result) override {
    return record(id, result);
  }
  Status FindDepartmentById(api::Headers&, const std::string& id, json::Value* result) override {
    return record(id, result);
  }

 private:
  static Status record(const std::string& id, json::Value* result) {
    if (id == "fail") return Fail("platform: 503 Service Unavailable");
    *result = json::Object{{"id", id},
                           {"name", "n-${a}"},
                           {"tags", json::Array{1, "x", nullptr}},
                           {"nested", json::Object{{"k", 12345678901234567890u}}}};
    return {};
  }
};

class FixedClock final : public Clock {
 public:
  time_point Now() const override { return time_point(std::chrono::seconds(1'700'000'000)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [templ, vars_text] =
      fuzz::SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));

  // The cheap pre-test never rules out text that one of the patterns matches.
  if (!flow::MayHoldFragment(templ)) {
    for (const re2::RE2* p : {&flow::Reg(), &flow::RegTemplate(), &flow::RegScripts(),
                              &flow::RegJS()}) {
      FUZZ_CHECK(flow::FindAll(*p, templ).empty());
    }
  }
  for (auto [pattern, trim] : {std::pair{&flow::Reg(), &flow::TrimSymbol},
                               std::pair{&flow::RegTemplate(), &flow::TrimTemplateSymbol},
                               std::pair{&flow::RegScripts(), &flow::TrimScriptSymbol},
                               std::pair{&flow::RegJS(), &flow::TrimJsSymbol}}) {
    flow::FragmentTable table;
    table.Collect(*pattern, trim, templ);
    for (const auto& entry : table.entries()) {
      FUZZ_CHECK(entry.fragment.find(entry.body) != std::string_view::npos);
    }
  }

  static FakePlatform platform;
  static FixedClock clock;
  flow::Context ctx{.api = &platform, .scripts = nullptr, .clock = &clock};
  auto variables = json::Parse(vars_text);
  json::Value vars = variables ? std::move(*variables) : json::Value(json::Object{});
  auto result = flow::TemplateParse(ctx, templ, vars);
  if (result) (void)json::Marshal(*result);
  // A text without fragments comes back as it is.
  if (!flow::MayHoldFragment(templ)) {
    FUZZ_CHECK(result.has_value() && result->IsString() && result->AsString() == templ,
               "template: %.*s\n", static_cast<int>(templ.size()), templ.data());
  }
  return 0;
}
