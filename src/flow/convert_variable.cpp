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

// The most that the evaluated strings of one configuration may add up to. Each string is
// bounded on its own (kMaxEvaluatedBytes); without this a configuration of many short
// strings, each naming a large value, would still ask for their product.
constexpr size_t kMaxResolvedBytes = size_t{64} << 20;

// Roughly the memory of a value: its texts and a few bytes per element.
size_t ValueBytes(const json::Value& value) {
  switch (value.type()) {
    case json::Type::kString:
      return 8 + value.AsString().size();
    case json::Type::kArray: {
      size_t bytes = 8;
      for (const json::Value& element : value.AsArray()) bytes += ValueBytes(element);
      return bytes;
    }
    case json::Type::kObject: {
      size_t bytes = 8;
      for (const auto& [name, member] : value.AsObject()) bytes += name.size() + ValueBytes(member);
      return bytes;
    }
    default:
      return 8;
  }
}

void restoreDollars(std::string& s) {
  if (s.find(kEscapedDollar) != std::string::npos) s = ReplaceAll(s, kEscapedDollar, "$");
}

// `budget`: the bytes the evaluated strings may still produce (kMaxResolvedBytes in all).
Status convert(const Context& ctx, const json::Value& variables, json::Value& value,
               size_t& budget) {
  switch (value.type()) {
    case json::Type::kObject: {
      json::Object& object = value.AsObject();
      bool renamed = false;
      for (auto& [name, member] : object) {
        if (auto status = convert(ctx, variables, member, budget); !status) return status;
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
        if (auto status = convert(ctx, variables, element, budget); !status) return status;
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
      if (size_t bytes = ValueBytes(*result); bytes <= budget) {
        budget -= bytes;
      } else {
        return Fail(
            fmt::format("替换模版[{}]数据错误,the evaluated configuration would be larger "
                        "than {} MiB",
                        text, kMaxResolvedBytes >> 20));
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
  size_t budget = kMaxResolvedBytes;
  if (auto status = convert(ctx, variables, config, budget); !status) return Fail(status.error());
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
