#include "json/value.h"

#include <algorithm>

namespace marrick::json {

namespace {

bool MemberLess(const Object::Member& m, std::string_view name) {
  return m.first < name;
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

Object::Object(std::initializer_list<Member> members)
    : Object(FromUnsorted(std::vector<Member>(members))) {}

// Objects of up to this many members are sorted without a temporary buffer.
constexpr size_t kSmallObject = 16;

Object Object::FromUnsorted(std::vector<Member> members) {
  Object object;
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Members in strictly ascending order, as this codec writes them, are taken as they are.
  // Otherwise a stable sort keeps members of equal names in reading order, so the last one
  // read is the last of its run and is the one kept; the runs are folded in place. Reading
  // objects is most of the codec's time, and the old way (a sorted copy into a second
  // vector) spent a quarter of a document round trip in sorting, allocating and moving
  // (measured with bench/json and perf).
  auto not_ascending = [](const Member& a, const Member& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members.begin(), members.end(), not_ascending) != members.end()) {
    if (members.size() <= kSmallObject) {
      // Most objects are small: an insertion sort (stable too) needs no temporary buffer.
      for (size_t i = 1; i < members.size(); ++i) {
        for (size_t j = i; j > 0 && less(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
    auto kept = members.begin();
    for (auto it = members.begin() + 1; it != members.end(); ++it) {
      if (it->first == kept->first) {
        kept->second = std::move(it->second);
      } else if (++kept != it) {
        *kept = std::move(*it);
      }
    }
    members.erase(kept + 1, members.end());
  }
  object.members_ = std::move(members);
  return object;
}

const Value* Object::Find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess);
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

Value* Object::Find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Object*>(this)->Find(name));
}

const Value* Object::FindFold(std::string_view name) const {
  if (const Value* exact = Find(name)) return exact;
  for (const auto& [member_name, value] : members_) {
    if (EqualFold(member_name, name)) return &value;
  }
  return nullptr;
}

void Object::Set(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess);
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(name), std::move(value));
  }
}

Value& Object::operator[](std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess);
  if (it == members_.end() || it->first != name) {
    it = members_.emplace(it, std::string(name), Value());
  }
  return it->second;
}

bool Object::Erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess);
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

double Value::AsDouble() const {
  switch (type()) {
    case Type::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Type::kUint:
      return static_cast<double>(std::get<uint64_t>(v_));
    default:
      return std::get<double>(v_);
  }
}

const Value* Value::Find(std::string_view name) const {
  return IsObject() ? AsObject().Find(name) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (IsNumber() && other.IsNumber()) {
    if (type() == other.type()) return v_ == other.v_;
    if (type() != Type::kDouble && other.type() != Type::kDouble) return false;  // int vs uint
    return AsDouble() == other.AsDouble();
  }
  return v_ == other.v_;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInt:
    case Type::kUint:
    case Type::kDouble:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

}  // namespace marrick::json
