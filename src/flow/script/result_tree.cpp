/*
 * Turns what a script returned into the service's own values. ExportFromTree parses the tree text
 * and Export walks it recursively: objects are copied member by member, while arrays go to
 * ExportTagged, because the first item of an array in the tree is a tag that says how to read the
 * rest. Integral numbers beyond 2^53 are looked up in an ExactIntegers, which has to be built from
 * the script's argument beforehand. The first malformed node fails the whole export. ToUtf8 stands
 * apart from this walk and repairs string encoding.
 */
#include "flow/script/result_tree.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "flow/script/date_text.h"

namespace marrick::flow::script {
namespace {

constexpr double kTwo53 = 9007199254740992.0;

// Does not reject surrogates, so ToUtf8 replaces them before calling. 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one extended UTF-8 sequence at s[i] (surrogates allowed, as Duktape writes
// them); returns its length, or 0 when the bytes are not a sequence.
size_t Decode(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms: C0 80 decodes to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF) return 0;
  return len;
}

Result<json::Value> Export(const json::Value& node, const ExactIntegers& exact);

json::Value ExportNumber(double d, const ExactIntegers& exact) {
  // If the argument held 9007199254740995, the script saw the nearest double, 9007199254740996;
  // finding that double here gives back the integer ending in 5.
  if (std::floor(d) == d && std::fabs(d) > kTwo53) {
    if (const json::Value* integer = exact.Find(d)) return *integer;
  }
  return d;
}

Result<json::Value> ExportTagged(const json::Array& items, const ExactIntegers& exact) {
  if (items.empty() || !items[0].IsString()) return Fail("script result: malformed conversion");
  const std::string& tag = items[0].AsString();
  if (tag == "a") {
    json::Array out;
    out.reserve(items.size() - 1);
    for (size_t i = 1; i < items.size(); ++i) {
      auto element = Export(items[i], exact);
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    return out;
  }
  // A known tag with the wrong number or kind of items falls through to the failure at the end.
  if (tag == "d" && items.size() == 2) {
    if (items[1].IsNull()) return json::Value();
    if (items[1].IsNumber()) return json::Value(FormatTimePoint(items[1].AsDouble()));
  }
  // JSON has no spelling for NaN or the infinities, so these values travel by name.
  if (tag == "n" && items.size() == 2 && items[1].IsString()) {
    const std::string& name = items[1].AsString();
    if (name == "NaN") return json::Value(std::numeric_limits<double>::quiet_NaN());
    if (name == "Infinity") return json::Value(std::numeric_limits<double>::infinity());
    if (name == "-Infinity") return json::Value(-std::numeric_limits<double>::infinity());
    if (name == "-0") return json::Value(-0.0);
  }
  return Fail("script result: malformed conversion");
}

Result<json::Value> Export(const json::Value& node, const ExactIntegers& exact) {
  switch (node.type()) {
    case json::Type::kInt:
      // Small integers keep their integer kind; larger ones go through the double, the key under
      // which `exact` stores them.
      if (std::fabs(static_cast<double>(node.AsInt())) <= kTwo53) return node;
      return ExportNumber(node.AsDouble(), exact);
    case json::Type::kUint:
    case json::Type::kDouble:
      return ExportNumber(node.AsDouble(), exact);
    case json::Type::kArray:
      return ExportTagged(node.AsArray(), exact);
    case json::Type::kObject: {
      json::Object out;
      for (const auto& [name, value] : node.AsObject()) {
        auto member = Export(value, exact);
        if (!member) return member;
        out.Set(name, std::move(*member));
      }
      return json::Value(std::move(out));
    }
    default:
      return node;
  }
}

}  // namespace

size_t ExactIntegers::Hash::operator()(double d) const {
  // Initialised once even when threads race, and constant afterwards: the maps could not find
  // their entries again if the key changed.
  static const uint64_t key = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  // splitmix64's finaliser over the keyed bits.
  uint64_t x = std::bit_cast<uint64_t>(d) ^ key;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

ExactIntegers::ExactIntegers(const json::Value& argument) {
  Collect(argument);
}

void ExactIntegers::Collect(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kInt:
    case json::Type::kUint: {
      double d = v.AsDouble();
      if (std::fabs(d) <= kTwo53) return;
      auto [it, inserted] = integers_.try_emplace(d, v);
      // The same integer seen twice keeps its entry. A different one with the same double turns it
      // to null, which no later integer equals, so the entry stays ambiguous.
      if (!inserted && !(it->second == v)) it->second = json::Value();
      return;
    }
    case json::Type::kArray:
      for (const auto& element : v.AsArray()) Collect(element);
      return;
    case json::Type::kObject:
      for (const auto& [name, member] : v.AsObject()) Collect(member);
      return;
    default:
      return;
  }
}

// The pointer refers into integers_, so it must not outlive this object; ExportNumber copies the
// value at once.
const json::Value* ExactIntegers::Find(double d) const {
  auto it = integers_.find(d);
  return it == integers_.end() || it->second.IsNull() ? nullptr : &it->second;
}

Result<json::Value> ExportFromTree(std::string_view tree, const ExactIntegers& exact) {
  auto parsed = json::Parse(tree);
  if (!parsed) return Fail("script result: " + parsed.error().text());
  return Export(*parsed, exact);
}

std::string ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = Decode(s, i, cp);
    if (len == 0) {
      AppendCodePoint(out, 0xFFFD);
      // Skips one byte only, so that decoding resumes at the next possible start: E2 41 gives
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      // Decode reads its first byte unchecked, hence the test for the end of the text.
      size_t low_len = i + len < s.size() ? Decode(s, i + len, low) : 0;
      if (low_len != 0 && low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendCodePoint(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        i += len + low_len;
        continue;
      }
      // Only the lone high surrogate is consumed; whatever follows it is decoded in the next
      // round.
      cp = 0xFFFD;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendCodePoint(out, cp);
    i += len;
  }
  return out;
}

}  // namespace marrick::flow::script
