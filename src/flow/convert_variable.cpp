#include "flow/convert_variable.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "flow/fragment_patterns.h"
#include "flow/template.h"
#include "flow/wrapped_error.h"

namespace marrick::flow {
namespace {

constexpr std::string_view kEscapedDollar = "@#$";

void restoreDollars(std::string& s) {
  if (s.find(kEscapedDollar) != std::string::npos) s = ReplaceAll(s, kEscapedDollar, "$");
}

Status convert(const Context& ctx, const json::Value& variables, json::Value& value) {
  switch (value.type()) {
    case json::Type::kObject: {
      json::Object& object = value.AsObject();
      bool renamed = false;
      for (auto& [name, member] : object) {
        if (auto status = convert(ctx, variables, member); !status) return status;
        renamed = renamed || name.find(kEscapedDollar) != std::string::npos;
      }
      if (renamed) {
        // Of two members whose names become equal, the one whose original name sorts
        // last is kept.
        std::vector<json::Object::Member> members;
        members.reserve(object.size());
        for (auto& [name, member] : object) {
          std::string new_name = name;
          restoreDollars(new_name);
          members.emplace_back(std::move(new_name), std::move(member));
        }
        object = json::Object::FromUnsorted(std::move(members));
      }
      return {};
    }
    case json::Type::kArray:
      for (json::Value& element : value.AsArray()) {
        if (auto status = convert(ctx, variables, element); !status) return status;
      }
      return {};
    case json::Type::kString: {
      std::string& text = value.AsString();
      if (!MayHoldFragment(text)) {
        restoreDollars(text);
        return {};
      }
      auto result = TemplateParse(ctx, text, variables);
      if (!result) {
        return Fail(Wrapped(fmt::format("替换模版[{}]数据错误,{}", text, result.error().text()),
                            result.error()));
      }
      if (result->IsString()) restoreDollars(result->AsString());
      value = std::move(*result);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

Result<json::Value> ConvertVariable(const Context& ctx, const json::Value& variables,
                                    json::Value config) {
  if (auto status = convert(ctx, variables, config); !status) return Fail(status.error());
  return config;
}

Result<json::Value> ConvertVariable(const Context& ctx, std::string_view variables,
                                    json::Value config) {
  // Two calls rather than one with `document ? *document : json::Value()`, which would copy
  // the whole parsed document (a fifth of the time of a 10 KB one, measured with
  // bench/flow/template_bench).
  auto document = json::Parse(variables);
  if (!document) return ConvertVariable(ctx, json::Value(), std::move(config));
  return ConvertVariable(ctx, *document, std::move(config));
}

}  // namespace marrick::flow
