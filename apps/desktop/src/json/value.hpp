#pragma once
// The dynamic JSON value of the program. Numbers keep their kind: a
// non-negative integer, a negative integer and a float are three different
// things (1 and 1.0 never compare equal). Objects keep their members sorted
// by key bytes, so iteration and output order are ascending byte order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumenarch::json {

class Value;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;

// Members in ascending byte order of their keys, each key once.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key` to `value`, replacing an existing member.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n) { members_.reserve(n); }

  // Builds an object from members in any order; of repeated keys the last
  // one wins (the parser's rule).
  static Object from_unsorted(std::vector<Member> members);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  // Integers: a non-negative signed value is stored as unsigned, like the
  // parser stores it, so a value built from 5 equals the parsed `5`.
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long long v) noexcept;
  Value(unsigned v) noexcept : Value(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long v) noexcept : kind_(Kind::Unsigned) { u_.u = v; }
  Value(unsigned long long v) noexcept : kind_(Kind::Unsigned) { u_.u = v; }
  Value(double v) noexcept : kind_(Kind::Float) { u_.f = v; }
  Value(std::string s) noexcept : kind_(Kind::String) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a) noexcept : kind_(Kind::Array) { new (&u_.a) Array(std::move(a)); }
  Value(Object o) noexcept : kind_(Kind::Object) { new (&u_.o) Object(std::move(o)); }

  // A negative integer; `v` must be below zero.
  static Value negative(std::int64_t v) noexcept;
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Negative || kind_ == Kind::Float; }
  bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Negative; }
  bool is_unsigned() const { return kind_ == Kind::Unsigned; }
  bool is_negative() const { return kind_ == Kind::Negative; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const { return u_.b; }
  std::uint64_t as_unsigned() const { return u_.u; }
  std::int64_t as_negative() const { return u_.i; }
  double as_float() const { return u_.f; }
  // Any number as a double (integers converted).
  double as_double() const;
  const std::string& as_string() const { return u_.s; }
  std::string& as_string() { return u_.s; }
  const Array& as_array() const { return u_.a; }
  Array& as_array() { return u_.a; }
  const Object& as_object() const { return u_.o; }
  Object& as_object() { return u_.o; }

  // Member lookup; null pointer when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  // Member or element access that yields a shared null when absent.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](std::size_t index) const;

  // Type-strict equality: same kind and equal content (see the header note).
  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void move_from(Value& other) noexcept;

  Kind kind_;
  union U {
    U() {}
    ~U() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string s;
    Array a;
    Object o;
  } u_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// The shared null that lookups return for absent members.
const Value& null_value();

}  // namespace lumenarch::json
