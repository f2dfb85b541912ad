#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "shell/config_formats.h"

namespace marrick::shell {

namespace {

// Aliases let a small file describe a huge or endless tree: every use of an anchor copies
// it. These bound what is expanded: the nesting, the values, and the bytes of the texts
// (keys and scalars), twice what the largest file the loader reads can hold without
// aliases.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 100'000;
constexpr size_t kMaxTextBytes = size_t{32} << 20;

struct Converter {
  size_t nodes = 0;
  size_t text_bytes = 0;

  Status CountText(const std::string& text) {
    text_bytes += text.size();
    if (text_bytes <= kMaxTextBytes) return {};
    return Fail(
        fmt::format("more than {} MiB of text once aliases are expanded", kMaxTextBytes >> 20));
  }

  Result<json::Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (++nodes > kMaxNodes) return Fail(fmt::format("more than {} values", kMaxNodes));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json::Value();
      case YAML::NodeType::Scalar: {
        // A quoted scalar carries the tag "!"; a plain one is null when it spells null.
        const std::string& text = node.Scalar();
        if (auto counted = CountText(text); !counted) return Fail(counted.error());
        if (node.Tag() != "!" &&
            (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) {
          return json::Value();
        }
        return json::Value(text);
      }
      case YAML::NodeType::Sequence: {
        json::Array array;
        for (const YAML::Node& element : node) {
          auto value = Convert(element, depth + 1);
          if (!value) return value;
          array.push_back(std::move(*value));
        }
        return json::Value(std::move(array));
      }
      case YAML::NodeType::Map: {
        std::vector<json::Object::Member> members;
        for (const auto& pair : node) {
          if (!pair.first.IsScalar()) {
            return Fail(fmt::format("line {}: a key must be a scalar", pair.first.Mark().line + 1));
          }
          if (auto counted = CountText(pair.first.Scalar()); !counted) return Fail(counted.error());
          auto value = Convert(pair.second, depth + 1);
          if (!value) return value;
          members.emplace_back(pair.first.Scalar(), std::move(*value));
        }
        return json::Value(json::Object::FromUnsorted(std::move(members)));
      }
    }
    return json::Value();
  }
};

}  // namespace

Result<json::Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return json::Value(json::Object());
  if (!root.IsMap()) return Fail("the top level is not a mapping");
  try {
    return Converter().Convert(root, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace marrick::shell
