#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace marrick::json {

class Value;
using Array = std::vector<Value>;

// A JSON object. Members are kept sorted by name (byte order) with unique names, which is
// the order in which they are written; a name read twice keeps the value read last.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // The member with exactly this name, or nullptr.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // The member with exactly this name, else the first whose name equals it regardless of
  // ASCII letter case, or nullptr. This is how members are matched to record fields.
  const Value* FindFold(std::string_view name) const;

  // Sets the member, replacing a member of the same name.
  void Set(std::string name, Value value);
  // The member of this name, inserted as null when absent.
  Value& operator[](std::string_view name);
  bool Erase(std::string_view name);

  // Defined after Value: a member's type must be complete where these are instantiated.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(const Object& other) const;

  // Builds an object from members in any order; of members with the same name the last
  // one wins. Used by the reader, which collects members as they come.
  static Object FromUnsorted(std::vector<Member> members);

 private:
  std::vector<Member> members_;  // sorted by name, names unique
};

enum class Type : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

// A decoded JSON value: null, boolean, number, text, array or object. A number keeps the
// exact value of an integer literal that fits in 64 bits (kInt, or kUint above INT64_MAX);
// every other number is a double. Both are the one JSON kind "number".
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(u);
    } else {
      v_ = static_cast<uint64_t>(u);
    }
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const {
    return type() == Type::kInt || type() == Type::kUint || type() == Type::kDouble;
  }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  // Any number as a double (integers beyond 2^53 round).
  double AsDouble() const;
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // The member of an object with exactly this name; nullptr when absent or not an object.
  const Value* Find(std::string_view name) const;

  // Equal kinds and contents; numbers compare by numeric value whatever their form.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// The JSON kind name of a value: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(const Value& v);

// True when a and b are equal regardless of ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace marrick::json
