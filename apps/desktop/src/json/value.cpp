/*
 * Implements a sorted-vector object and a hand-managed tagged union for dynamic JSON values.
 * Lookup, insertion and removal binary-search `members_`, which works only while it stays sorted
 * with unique keys; `from_unsorted` sets up that order for bulk input. In a `Value`, `kind_` tells
 * which union member is alive, so copying, moving and destroying switch on it before touching
 * `u_`. Assignment combines these parts: take the new content into a temporary, `destroy` the old,
 * then `move_from` the temporary.
 */
#include "json/value.hpp"

#include <algorithm>

namespace lumenarch::json {
namespace {

bool key_less(const Member& m, std::string_view key) { return std::string_view(m.key) < key; }

}  // namespace

Object::Object(std::initializer_list<Member> members) : Object(from_unsorted(std::vector<Member>(members))) {}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// The search position is also the insertion point, so a new key lands in order without a re-sort.
// Inserting shifts later members and may reallocate, so references returned earlier may no longer
// be valid.
Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// Keys b=1, a=2, b=3 sort to a=2, b=1, b=3; the collapse then skips b=1 and moves b=3 into slot 1.
// Sorted input skips the sort but not the collapse, since equal neighbours count as sorted.
Object Object::from_unsorted(std::vector<Member> members) {
  Object o;
  auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    // Stable, so repeated keys stay in document order and the last wins.
    // Records are small: insertion sort needs no buffer.
    if (members.size() <= 32) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (!less(members[i], members[i - 1])) continue;
        Member m = std::move(members[i]);
        std::size_t j = i;
        while (j > 0 && less(m, members[j - 1])) {
          members[j] = std::move(members[j - 1]);
          --j;
        }
        members[j] = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
  }
  // Collapse runs of equal keys, keeping the last of each run.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // Avoids a self-move, which could leave the key string in an unspecified state.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  o.members_ = std::move(members);
  return o;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Zero counts as Unsigned: -1 becomes Negative, 0 and 5 become Unsigned. Equality compares kinds
// first, so one integer must not be stored under two kinds.
Value::Value(long long v) noexcept {
  if (v < 0) {
    kind_ = Kind::Negative;
    u_.i = v;
  } else {
    kind_ = Kind::Unsigned;
    u_.u = static_cast<std::uint64_t>(v);
  }
}

Value Value::negative(std::int64_t v) noexcept {
  Value out;
  out.kind_ = Kind::Negative;
  out.u_.i = v;
  return out;
}

Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::String: new (&u_.s) std::string(other.u_.s); break;
    case Kind::Array: new (&u_.a) Array(other.u_.a); break;
    case Kind::Object: new (&u_.o) Object(other.u_.o); break;
    default: u_.u = other.u_.u; break;
  }
}

// The target must hold no live string, array or object: it is either new or has just been through
// `destroy`. `other` keeps its kind with moved-from content, so its own destructor still has to
// run.
void Value::move_from(Value& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::String: new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::Array: new (&u_.a) Array(std::move(other.u_.a)); break;
    case Kind::Object: new (&u_.o) Object(std::move(other.u_.o)); break;
    default: u_.u = other.u_.u; break;
  }
}

Value::Value(Value&& other) noexcept { move_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // If the copy throws, this value is unchanged. Copying first also lets `v = v.as_array()[0]`
    // work, since `destroy` would free the source.
    Value copy(other);
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value; detach it first.
    Value tmp(std::move(other));
    destroy();
    move_from(tmp);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: u_.s.~basic_string(); break;
    case Kind::Array: u_.a.~Array(); break;
    case Kind::Object: u_.o.~Object(); break;
    default: break;
  }
  // Marks the content as gone, so a second `destroy` does not run a destructor again.
  kind_ = Kind::Null;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_.u);
    case Kind::Negative: return static_cast<double>(u_.i);
    case Kind::Float: return u_.f;
    // Non-numbers give 0.0. Integers beyond 2^53 may round: 9007199254740993 becomes
    // 9007199254740992.
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  return u_.o.find(key);
}

// Chains such as `v["a"]["b"]` need no checks in between; use `find` to tell a missing member from
// a stored null.
const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : null_value();
}

const Value& Value::operator[](std::size_t index) const {
  if (kind_ != Kind::Array || index >= u_.a.size()) return null_value();
  return u_.a[index];
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::Unsigned: return a.u_.u == b.u_.u;
    case Kind::Negative: return a.u_.i == b.u_.i;
    case Kind::Float: return a.u_.f == b.u_.f;
    case Kind::String: return a.u_.s == b.u_.s;
    case Kind::Array: return a.u_.a == b.u_.a;
    case Kind::Object: return a.u_.o == b.u_.o;
  }
  return false;
}

const Value& null_value() {
  static const Value null;
  return null;
}

}  // namespace lumenarch::json
