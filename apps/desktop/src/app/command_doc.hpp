#pragma once
// What the reference says of a command beside its table entry: one sentence
// of what it does, the shape of its answer (for a record, its keys as the
// record's own writer gives them) and the events it emits.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::app {

struct AnswerInfo {
  // What the answer is, around the record's name: "an array of " + record,
  // record + " or null", or a whole shape ("a string", "null") and no record.
  std::string before{};
  std::string record{};  // the record's type name, or empty
  std::string after{};
  // The keys the record's writer writes for a default record, in order;
  // keys it writes only when they are set are not among them.
  std::vector<std::string> keys{};
  // The answer's TypeScript type, and the records it names (name, type),
  // nested ones too, as a writer in shape mode gives them.
  std::string ts = "unknown";
  std::vector<std::pair<std::string, std::string>> ts_records{};
  // A record the answer is the reader's form of, named by `ts`.
  const json::RecordInfo& (*reader)() = nullptr;
};

using AnswerDescription = const AnswerInfo& (*)();

struct CommandDoc {
  std::string_view does;                 // one sentence
  AnswerDescription answers = nullptr;   // null: the sentence says what it answers
  std::array<std::string_view, 6> emits{};  // event names, from the vocabulary
};

namespace answer_detail {

// The top-level keys of a compact JSON object, in the order written.
std::vector<std::string> object_keys(std::string_view json);
// The last component of a qualified type name as the compiler spells it.
std::string short_type_name(std::string_view pretty_function);

template <class T>
std::string type_name() {
  return short_type_name(__PRETTY_FUNCTION__);
}

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {
  using item = U;
};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {
  using item = U;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {
  using item = U;
};

template <class T>
AnswerInfo describe();

// Collects the records a shape names, each written once.
class ShapeCollector final : public json::ShapeSink {
 public:
  std::string record(std::string_view type_id, void (*write_default)(json::Writer&)) override;
  std::vector<std::pair<std::string, std::string>> records;  // in the order first met

 private:
  std::map<std::string, std::string, std::less<>> types_;  // name -> full type name
};

template <class T>
std::string_view shape_id() {
  return __PRETTY_FUNCTION__;
}

// The TypeScript type of a `T`, with the records it names.
template <class T>
void add_shape(AnswerInfo& info) {
  using U = std::remove_cvref_t<T>;
  ShapeCollector sink;
  std::string out;
  if constexpr (requires(const U& u, json::Writer& wr) { u.write_json(wr); }) {
    out = sink.record(shape_id<U>(), [](json::Writer& wr) { U{}.write_json(wr); });
  } else {
    json::Writer w(out, sink);
    w.write(U{});
  }
  info.ts = std::move(out);
  info.ts_records = std::move(sink.records);
}

// A scalar's or a record's description, with `prefix` before its shape.
template <class T>
AnswerInfo describe_with(std::string_view prefix, std::string_view suffix = {}) {
  AnswerInfo inner = describe<T>();
  inner.before = std::string(prefix) + inner.before;
  inner.after += suffix;
  return inner;
}

template <class T>
AnswerInfo describe() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {"null"};
  } else if constexpr (std::is_same_v<U, bool>) {
    return {"a boolean"};
  } else if constexpr (std::is_same_v<U, std::string>) {
    return {"a string"};
  } else if constexpr (std::is_arithmetic_v<U>) {
    return {"a number"};
  } else if constexpr (std::is_same_v<U, json::Value>) {
    return {"a JSON value"};
  } else if constexpr (IsVector<U>::value) {
    return describe_with<typename IsVector<U>::item>("an array of ");
  } else if constexpr (IsOptional<U>::value) {
    return describe_with<typename IsOptional<U>::item>("", " or null");
  } else if constexpr (IsStringMap<U>::value) {
    return describe_with<typename IsStringMap<U>::item>("an object of names to ");
  } else if constexpr (requires(const U& u, json::Writer& w) { u.write_json(w); }) {
    std::string out;
    json::Writer w(out);
    U{}.write_json(w);
    return {{}, type_name<U>(), {}, object_keys(out)};
  } else {
    static_assert(json::SelfWriting<U> && std::is_default_constructible_v<U>,
                  "an answer record writes itself and has a default value");
    return {{}, type_name<U>(), {}, object_keys(json::to_json_string(U{}))};
  }
}

}  // namespace answer_detail

// The answer description of a command whose answer is written from a `T`.
template <class T>
const AnswerInfo& answer() {
  static const AnswerInfo info = [] {
    AnswerInfo i = answer_detail::describe<T>();
    answer_detail::add_shape<T>(i);
    return i;
  }();
  return info;
}

// The same for a record written by a function of its own, `std::string
// write(const T&)`.
// The TypeScript type is the reader's, when the record has one.
template <class T, auto Write>
const AnswerInfo& answer_written() {
  static const AnswerInfo info = [] {
    AnswerInfo i{{}, answer_detail::type_name<T>(), {}, answer_detail::object_keys(Write(T{}))};
    if constexpr (json::Record<T>) {
      i.ts = std::string(T::json_record().name);
      i.reader = &T::json_record;
    }
    return i;
  }();
  return info;
}

// The same for a record written by `void write(json::Writer&, const T&)`.
template <class T, auto Write>
const AnswerInfo& answer_by() {
  static const AnswerInfo info = [] {
    std::string out;
    json::Writer w(out);
    Write(w, T{});
    AnswerInfo i{{}, answer_detail::type_name<T>(), {}, answer_detail::object_keys(out)};
    answer_detail::ShapeCollector sink;
    i.ts = sink.record(answer_detail::shape_id<T>(), [](json::Writer& wr) { Write(wr, T{}); });
    i.ts_records = std::move(sink.records);
    return i;
  }();
  return info;
}

// A command that never answers: it refuses, or ends the program.
const AnswerInfo& answer_never();
// A command whose answer is raw bytes.
const AnswerInfo& answer_bytes();

}  // namespace lumenarch::app
