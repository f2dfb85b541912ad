/*
 * Maps C++ types to and from JSON at compile time, driven by the kJsonFields tuple of each record.
 * Reading goes from text through Parse to a Value and from there through Decode, which chooses a
 * branch by the destination type and calls itself for nested parts; writing goes through Encode
 * straight into an Emitter, or through ToValueImpl into a Value. One DecodeState travels through a
 * whole read and carries the options and the field path for errors. This header and json.h include
 * each other, and json.h does so after its own declarations, so either may be included first.
 */
#pragma once

// Records: structs that list their JSON members, so that they can be read from and written
// to JSON like any other value. A record declares, in field order,
//
//   struct AuthToken {
//     std::string TokenType;
//     int64_t ExpiresAt = 0;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field{"tokenType", &AuthToken::TokenType},
//         json::Field{"expiresAt", &AuthToken::ExpiresAt});
//   };
//
// Supported member types: bool, integers, floating point, std::string, json::Value,
// std::vector, std::map with text keys, std::optional (absent is null) and records.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "json/value.h"

namespace marrick::json {

// One entry of kJsonFields: a JSON name tied to a pointer to member, from which the codec learns
// both the place and the type of the field.
template <class C, class M>
struct Field {
  // A view, so the characters must outlive the table; a string literal does.
  std::string_view name;
  M C::*member;
  bool omit_empty = false;  // left out of written JSON when null, empty, zero or false
};
// Spelled out for compilers without deduction from aggregate initialisation (clang 16).
template <class C, class M>
Field(std::string_view, M C::*) -> Field<C, M>;
// A second guide is needed for entries that set omit_empty, as the first takes two arguments.
template <class C, class M>
Field(std::string_view, M C::*, bool) -> Field<C, M>;

// Having a kJsonFields member is all that makes a type a record; there is no base class and no
// registration.
template <class T>
concept Record = requires { T::kJsonFields; };

struct DecodeOptions {
  // Converts between kinds as a configuration file needs: numbers and booleans from texts,
  // texts from numbers, a list from a comma-separated text or from a single value.
  bool lenient = false;
};

namespace detail {

// These traits recognise a template whatever its other arguments are, such as allocators.
// IsTextMap matches std::string keys alone, so a map with other keys does not compile in Decode or
// Encode.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  // bool is tested before the integers because it is an integral type too. The names describe the
  // destination in errors: uint32_t gives "uint32", a vector of texts "[]string", and an optional
  // the name of what it holds.
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("float{}", sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

// Passed by reference through the recursion, so what DecodeRecord appends to path is seen by the
// errors made deeper down.
struct DecodeState {
  const DecodeOptions& options;
  std::string path;  // field path for error texts, such as "Log.Level"
};

inline Error TypeError(const Value& v, const std::string& type, const DecodeState& st) {
  // A value read at the top level has no field to name, so the text leaves that part out.
  if (st.path.empty()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), type));
  }
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), st.path, type));
}

inline Error ParseError(std::string_view text, const std::string& type, const DecodeState& st) {
  return Error(fmt::format("cannot parse '{}' as {}: parsing \"{}\": invalid syntax", st.path, type,
                           text));
}

std::optional<bool> ParseBoolText(std::string_view s);
std::optional<int64_t> ParseIntText(std::string_view s);
std::optional<uint64_t> ParseUintText(std::string_view s);
std::optional<double> ParseFloatText(std::string_view s);
std::string NumberText(const Value& v);

// Declared ahead because DecodeRecord and Decode call each other.
template <class T>
Status Decode(const Value& v, T& out, DecodeState& st);

template <class T>
Status DecodeInteger(const Value& v, T& out, DecodeState& st) {
  const std::string type = TypeName<T>();
  auto fits = [&](auto x) -> Status {
    // std::in_range compares by value across signedness, so -1 does not slip into an unsigned
    // field and 300 does not wrap in a uint8_t. out is written only after the check. bool may not
    // be used with in_range; Decode deals with it earlier.
    if (!std::in_range<T>(x)) {
      return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type {}", x,
                              st.path.empty() ? "value" : st.path, type));
    }
    out = static_cast<T>(x);
    return {};
  };
  switch (v.type()) {
    case Type::kInt:
      return fits(v.AsInt());
    case Type::kUint:
      return fits(v.AsUint());
    case Type::kDouble: {
      // A whole double reads as the integer it is (it was written without a fraction);
      // a lenient read also truncates a fraction.
      double d = v.AsDouble();
      // 3.0 is accepted as 3 in both modes; 3.7 is refused in strict mode and becomes 3 in lenient
      // mode, as -3.7 becomes -3.
      if (std::trunc(d) == d || (st.options.lenient && std::isfinite(d))) {
        d = std::trunc(d);
        // Converting a double outside the range of the integer type is undefined, so the range is
        // tested first. The upper bounds are 2^63 and 2^64, both exclusive, because INT64_MAX and
        // UINT64_MAX have no exact double. 1e19 misses the signed range and goes through uint64_t.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return fits(static_cast<int64_t>(d));
        }
        if (d >= 0 && d < 18446744073709551616.0) return fits(static_cast<uint64_t>(d));
      }
      return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type {}",
                              NumberText(v), st.path.empty() ? "value" : st.path, type));
    }
    case Type::kBool:
      if (st.options.lenient) {
        out = v.AsBool() ? 1 : 0;
        return {};
      }
      break;
    case Type::kString:
      if (st.options.lenient) {
        const std::string& s = v.AsString();
        // A setting left empty counts as zero, not as a syntax error.
        if (s.empty()) {
          out = 0;
          return {};
        }
        // Unsigned fields use their own reader so that values above INT64_MAX can be read. For
        // them "-1" is a syntax error, while "300" for an int8_t is read and then refused by fits.
        if constexpr (std::is_signed_v<T>) {
          if (auto i = ParseIntText(s)) return fits(*i);
        } else {
          if (auto u = ParseUintText(s)) return fits(*u);
        }
        return Fail(ParseError(s, type, st));
      }
      break;
    default:
      break;
  }
  return Fail(TypeError(v, type, st));
}

template <Record T>
Status DecodeRecord(const Value& v, T& out, DecodeState& st) {
  if (!v.IsObject()) return Fail(TypeError(v, "object", st));
  const Object& object = v.AsObject();
  Status status;
  // The length of the path on entry; each field appends its name and the path is cut back to it,
  // so siblings do not pile up. Inside "Log" the field "Level" is reported as "Log.Level".
  const size_t base = st.path.size();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          // A fold over the tuple cannot break off, so after the first failure the remaining
          // fields are skipped here. Fields read before it keep their new values.
          if (!status) return;
          const Value* member = object.FindFold(f.name);
          // A member that the JSON lacks leaves the field untouched, which is how default
          // initialisers in a record survive.
          if (member == nullptr) return;
          if (base != 0) st.path += '.';
          st.path += f.name;
          status = Decode(*member, out.*(f.member), st);
          st.path.resize(base);
        };
        (one(field), ...);
      },
      T::kJsonFields);
  return status;
}

template <class T>
Status Decode(const Value& v, T& out, DecodeState& st) {
  // A dynamic value and an optional come before the null test below, since for them null is a
  // value to store and not a reason to do nothing.
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    // Starting from the present content lets a record inside the optional keep the members that
    // the JSON does not name. The copy also leaves out as it was when decoding fails.
    if (out) inner = *out;
    if (auto s = Decode(v, inner, st); !s) return s;
    out = std::move(inner);
    return {};
  } else {
    if (v.IsNull()) return {};  // null leaves the destination as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (v.IsBool()) {
        out = v.AsBool();
        return {};
      }
      if (st.options.lenient) {
        if (v.IsNumber()) {
          out = v.AsDouble() != 0;
          return {};
        }
        if (v.IsString()) {
          if (v.AsString().empty()) {
            out = false;
            return {};
          }
          if (auto b = ParseBoolText(v.AsString())) {
            out = *b;
            return {};
          }
          return Fail(ParseError(v.AsString(), "bool", st));
        }
      }
      return Fail(TypeError(v, "bool", st));
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger(v, out, st);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.IsNumber()) {
        out = static_cast<T>(v.AsDouble());
        return {};
      }
      if (st.options.lenient && v.IsBool()) {
        out = v.AsBool() ? 1 : 0;
        return {};
      }
      if (st.options.lenient && v.IsString()) {
        if (v.AsString().empty()) {
          out = 0;
          return {};
        }
        if (auto d = ParseFloatText(v.AsString())) {
          out = static_cast<T>(*d);
          return {};
        }
        return Fail(ParseError(v.AsString(), TypeName<T>(), st));
      }
      return Fail(TypeError(v, TypeName<T>(), st));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.IsString()) {
        out = v.AsString();
        return {};
      }
      if (st.options.lenient && v.IsNumber()) {
        out = NumberText(v);
        return {};
      }
      if (st.options.lenient && v.IsBool()) {
        // One character assigned, not a literal: g++ 12 warns falsely (-Wrestrict) on
        // assigning a conditional pair of literals to a string.
        out.assign(1, v.AsBool() ? '1' : '0');
        return {};
      }
      return Fail(TypeError(v, "string", st));
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if (v.IsArray()) {
        // The list is built aside and replaces the old one as a whole, so a failure changes
        // nothing in out. An element that is null stays at its default: [1,null] read into
        // integers gives 1 and 0.
        T result;
        result.reserve(v.AsArray().size());
        for (const Value& element : v.AsArray()) {
          E e{};
          // The path is not extended by an index, so an error in an element names the list's
          // field.
          if (auto s = Decode(element, e, st); !s) return s;
          result.push_back(std::move(e));
        }
        out = std::move(result);
        return {};
      }
      if (st.options.lenient) {
        T result;
        if (v.IsString()) {
          // A comma-separated text; the empty text is the empty list.
          std::string_view rest = v.AsString();
          while (!rest.empty()) {
            size_t comma = rest.find(',');
            E e{};
            // Each piece is decoded as a text in its own right, so "1,2" fills a list of integers
            // through the lenient text rules. Blanks are kept: in "1, 2" the piece " 2" is not an
            // integer and fails.
            if (auto s = Decode(Value(rest.substr(0, comma)), e, st); !s) return s;
            result.push_back(std::move(e));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
            // After a trailing comma nothing is left and the loop would end, so the last, empty
            // piece is added here: "a," gives "a" and "", as "a,,b" gives three elements.
            if (rest.empty()) result.push_back(E{});
          }
        } else {
          // A value that is neither a list nor a text becomes a list of one: 8080 gives [8080].
          E e{};
          if (auto s = Decode(v, e, st); !s) return s;
          result.push_back(std::move(e));
        }
        out = std::move(result);
        return {};
      }
      return Fail(TypeError(v, TypeName<T>(), st));
    } else if constexpr (IsTextMap<T>::value) {
      if (!v.IsObject()) return Fail(TypeError(v, TypeName<T>(), st));
      for (const auto& [name, member] : v.AsObject()) {
        typename T::mapped_type e{};
        if (auto s = Decode(member, e, st); !s) return s;
        // Unlike a list, a map is merged into: entries that the JSON does not name stay, named
        // ones are replaced by freshly built values. If a later member fails, the earlier ones are
        // already stored.
        out[name] = std::move(e);
      }
      return {};
    } else if constexpr (Record<T>) {
      return DecodeRecord(v, out, st);
    } else {
      // The condition depends on T, so it fails only when this branch is instantiated for an
      // unsupported type, not when the template is parsed.
      static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
  }
}

// Decides what omit_empty drops. A record is never empty, even if all its fields are, and a
// dynamic value holding 0 or false is kept, whereas a plain number or bool member of that value is
// dropped.
template <class M>
bool IsEmptyMember(const M& m) {
  if constexpr (std::is_same_v<M, Value>) {
    return m.IsNull() || (m.IsArray() && m.AsArray().empty()) ||
           (m.IsObject() && m.AsObject().empty()) || (m.IsString() && m.AsString().empty());
  } else if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == M{};
  } else if constexpr (Record<M>) {
    return false;
  } else {
    return m.empty();
  }
}

template <class T>
Status Encode(const T& v, Emitter& e);

// Appends to the emitter's string as it goes. On failure, which can come from a double that JSON
// cannot express, the text is left incomplete and callers must discard it.
template <class T>
Status Encode(const T& v, Emitter& e) {
  std::string& out = e.out();
  if constexpr (std::is_same_v<T, Value>) {
    return Write(v, e);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return Encode(*v, e);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    WriteInteger(v, out);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return WriteDouble(static_cast<double>(v), out);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    // Tested before the containers, so that a text is written as a quoted string.
    WriteString(v, out);
    return {};
  } else if constexpr (IsVector<T>::value) {
    e.Open('[');
    bool first = true;
    for (const auto& element : v) {
      e.Next(first);
      first = false;
      if (auto s = Encode(element, e); !s) return s;
    }
    e.Close(']', v.empty());
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    e.Open('{');
    bool first = true;
    for (const auto& [name, member] : v) {
      e.Next(first);
      first = false;
      e.Key(name);
      if (auto s = Encode(member, e); !s) return s;
    }
    e.Close('}', v.empty());
    return {};
  } else if constexpr (Record<T>) {
    e.Open('{');
    bool first = true;
    Status status;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            if (!status) return;
            const auto& member = v.*(f.member);
            // The test stands before Next, so an omitted field leaves no comma behind and does not
            // use up first.
            if (f.omit_empty && IsEmptyMember(member)) return;
            e.Next(first);
            first = false;
            e.Key(f.name);
            status = Encode(member, e);
          };
          (one(field), ...);
        },
        T::kJsonFields);
    if (!status) return status;
    // first is still true if all fields were omitted, so such a record is closed as an empty one
    // even though its table has entries.
    e.Close('}', first);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

// Follows the same type cases and the same omit_empty rule as Encode, so both ways of turning a
// value into JSON agree on which members exist. It has no Status to return, because no number is
// checked here.
template <class T>
Value ToValueImpl(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValueImpl(*v) : Value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (IsVector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& element : v) a.push_back(ToValueImpl(element));
    return Value(std::move(a));
  } else if constexpr (IsTextMap<T>::value) {
    Object o;
    for (const auto& [name, member] : v) o.Set(name, ToValueImpl(member));
    return Value(std::move(o));
  } else if constexpr (Record<T>) {
    Object o;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            const auto& member = v.*(f.member);
            if (f.omit_empty && IsEmptyMember(member)) return;
            o.Set(std::string(f.name), ToValueImpl(member));
          };
          (one(field), ...);
        },
        T::kJsonFields);
    return Value(std::move(o));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be turned into a JSON value");
  }
}

}  // namespace detail

// A typed value as the dynamic value its JSON text reads back as (record members then
// stand in name order). Numbers that JSON cannot express stay as they are and fail when
// the value is written.
template <class T>
Value ToValue(const T& v) {
  return detail::ToValueImpl(v);
}

// Reads a dynamic value into a typed destination, as reading its JSON text would.
template <class T>
[[nodiscard]] Status FromValue(const Value& v, T& out, const DecodeOptions& options = {}) {
  // Reading starts with an empty path. out is updated in place, so what it held before shows
  // through wherever the JSON is silent.
  detail::DecodeState st{options, {}};
  return detail::Decode(v, out, st);
}

// Reads JSON text into a typed destination.
template <class T>
[[nodiscard]] Status Unmarshal(std::string_view text, T& out) {
  // The text is parsed in full before out is touched, so a syntax error leaves out unchanged; a
  // type error further on may leave it partly filled. The options are the defaults, hence strict.
  auto value = Parse(text);
  if (!value) return Fail(value.error());
  return FromValue(*value, out);
}

// The JSON text of a typed value; records are written in field order, maps in key order.
template <class T>
  requires(!std::is_same_v<T, Value>)
[[nodiscard]] Result<std::string> Marshal(const T& v) {
  std::string out;
  Emitter e(out);
  // out is local, so a half-written text is dropped on failure and never reaches the caller.
  if (auto s = detail::Encode(v, e); !s) return Fail(s.error());
  return out;
}

// Dynamic values are excluded so that they go to the plain functions of the same name in json.h.
template <class T>
  requires(!std::is_same_v<T, Value>)
[[nodiscard]] Result<std::string> MarshalIndent(const T& v, std::string_view prefix,
                                                std::string_view indent) {
  std::string out;
  Emitter e(out, prefix, indent);
  if (auto s = detail::Encode(v, e); !s) return Fail(s.error());
  return out;
}

// Copies src into dst by writing src as JSON and reading that text into dst. A null
// pointer, or a src that is the null value, counts as absent.
template <class D, class S>
[[nodiscard]] Status CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return Fail("dst cannot be nil");
  if (src == nullptr) return Fail("src cannot be nil");
  // Only a dynamic source can itself be null, so the test is compiled for that type alone.
  if constexpr (std::is_same_v<S, Value>) {
    if (src->IsNull()) return Fail("src cannot be nil");
  }
  // The two types need not be related; members meet by their JSON names. A field that src omits as
  // empty is absent from the text, so dst keeps its old value there and is not cleared.
  auto text = Marshal(*src);
  if (!text) return Fail("unable to marshal src: " + text.error().text());
  if (auto s = Unmarshal(*text, *dst); !s) {
    return Fail("unable to unmarshal into dst: " + s.error().text());
  }
  return {};
}

}  // namespace marrick::json
