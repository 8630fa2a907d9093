#pragma once
// The field-table JSON codec. A record is a plain struct plus one field table, found by
// argument-dependent lookup, that lists each JSON key, the member and its options:
//
//   struct Role { std::string ID; std::string Name; bool Admin = false; };
//   constexpr auto fieldsOf(const Role*) {
//     return std::tuple{json::field("id", &Role::ID), json::field("name", &Role::Name),
//                       json::field("admin", &Role::Admin, json::omitEmpty)};
//   }
//
// Encoding writes keys in table order; `omitEmpty` leaves out empty text, zero, false, empty
// lists and tables and the zero time; an absent optional is always left out. Decoding matches
// keys exactly first, then without regard to ASCII case, ignores unknown keys, leaves a member
// unchanged on null and fails on a value of the wrong type. `sealed` marks text fields that are
// encrypted at rest (see forEachSealed). All functions are reentrant.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace lf::json {

using Value = boost::json::value;

inline constexpr unsigned omitEmpty = 1u;
inline constexpr unsigned sealed = 2u;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
  using Record = T;
  using Member = M;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T>
concept Record = requires(const T* p) {
  fieldsOf(p);
};

template <Record T>
constexpr auto fieldsOfType() {
  return fieldsOf(static_cast<const T*>(nullptr));
}

// JSON text carried through unchanged (already valid JSON).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// Appends JSON text to a string. Invalid UTF-8 in text is written as U+FFFD.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void raw(std::string_view text) { out_.append(text); }
  void put(char c) { out_.push_back(c); }
  void string(std::string_view text);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void null() { out_.append("null"); }
  // Writes `"key":`, with a comma first unless this is the first member of the object.
  void key(std::string_view name, bool& first);

 private:
  std::string& out_;
};

// Where a value sits in the document being decoded: a chain of keys and indexes on the stack,
// turned into text ("targets[0].port") only when an error needs it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
};

// Decoding failure with the JSON path where it happened, e.g. "targets[0].port: want integer".
Error typeError(const Path* path, std::string_view want);
bool equalFoldASCII(std::string_view a, std::string_view b);

template <class T, class Enable = void>
struct Codec;

// ---- scalars -------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
  static Status decode(const Value& v, std::string& out, const Path* path) {
    if (!v.is_string()) {
      return fail(typeError(path, "text"));
    }
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
  }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool v) { return !v; }
  static Status decode(const Value& v, bool& out, const Path* path) {
    if (!v.is_bool()) {
      return fail(typeError(path, "true or false"));
    }
    out = v.get_bool();
    return {};
  }
};

Status decodeInteger(const Value& v, int64_t min, uint64_t max, int64_t& out, const Path* path);

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.uinteger(v);
    }
  }
  static bool empty(I v) { return v == 0; }
  static Status decode(const Value& v, I& out, const Path* path) {
    // Only an unsigned 64-bit member can hold the values above the signed 64-bit range.
    if constexpr (std::is_same_v<I, uint64_t>) {
      if (v.is_uint64()) {
        out = v.get_uint64();
        return {};
      }
    }
    int64_t n = 0;
    auto st = decodeInteger(v, static_cast<int64_t>(std::numeric_limits<I>::min()),
                            static_cast<uint64_t>(std::numeric_limits<I>::max()), n, path);
    if (st) {
      out = static_cast<I>(n);
    }
    return st;
  }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.number(v); }
  static bool empty(double v) { return v == 0; }
  static Status decode(const Value& v, double& out, const Path* path) {
    if (v.is_double()) {
      out = v.get_double();
    } else if (v.is_int64()) {
      out = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      out = static_cast<double>(v.get_uint64());
    } else {
      return fail(typeError(path, "number"));
    }
    return {};
  }
};

template <>
struct Codec<Time> {
  static void encode(Writer& w, const Time& v) { w.string(v.rfc3339()); }
  static bool empty(const Time& v) { return v.isZero(); }
  static Status decode(const Value& v, Time& out, const Path* path);
};

template <>
struct Codec<RawJSON> {
  static void encode(Writer& w, const RawJSON& v) { w.raw(v.text.empty() ? "null" : v.text); }
  static bool empty(const RawJSON& v) { return v.text.empty() || v.text == "null"; }
  static Status decode(const Value& v, RawJSON& out, const Path* path);
};

template <>
struct Codec<Value> {
  static void encode(Writer& w, const Value& v);
  static bool empty(const Value& v) { return v.is_null(); }
  static Status decode(const Value& v, Value& out, const Path*) {
    out = v;
    return {};
  }
};

// ---- containers ----------------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.put('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) {
        w.put(',');
      }
      Codec<T>::encode(w, v[i]);
    }
    w.put(']');
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static Status decode(const Value& v, std::vector<T>& out, const Path* path) {
    if (!v.is_array()) {
      return fail(typeError(path, "list"));
    }
    const auto& arr = v.get_array();
    std::vector<T> items(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      if (arr[i].is_null()) {
        continue;
      }
      Path here{path, {}, i, true};
      if (auto st = Codec<T>::decode(arr[i], items[i], &here); !st) {
        return st;
      }
    }
    out = std::move(items);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void encode(Writer& w, const std::map<std::string, T>& m) {
    w.put('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      w.key(k, first);
      Codec<T>::encode(w, v);
    }
    w.put('}');
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
  static Status decode(const Value& v, std::map<std::string, T>& out, const Path* path) {
    if (!v.is_object()) {
      return fail(typeError(path, "object"));
    }
    std::map<std::string, T> items;
    for (const auto& kv : v.get_object()) {
      T& item = items[std::string(kv.key())];
      if (kv.value().is_null()) {
        continue;
      }
      Path here{path, std::string_view(kv.key().data(), kv.key().size())};
      if (auto st = Codec<T>::decode(kv.value(), item, &here); !st) {
        return st;
      }
    }
    out = std::move(items);
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(w, *v);
    } else {
      w.null();
    }
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static Status decode(const Value& v, std::optional<T>& out, const Path* path) {
    T item = out.value_or(T{});
    if (auto st = Codec<T>::decode(v, item, path); !st) {
      return st;
    }
    out = std::move(item);
    return {};
  }
};

// ---- records -------------------------------------------------------------------------------

template <class T>
struct FieldEntry {
  std::string_view key;
  Status (*decode)(const Value&, T&, const Path* path);
};

template <Record T>
struct Codec<T> {
  static constexpr auto fields = fieldsOfType<T>();
  static constexpr size_t count = std::tuple_size_v<decltype(fields)>;

  static void encode(Writer& w, const T& rec) {
    w.put('{');
    bool first = true;
    encodeFields(w, rec, first, std::make_index_sequence<count>{});
    w.put('}');
  }
  static bool empty(const T&) { return false; }

  static Status decode(const Value& v, T& rec, const Path* path) {
    if (!v.is_object()) {
      return fail(typeError(path, "object"));
    }
    static const auto table = entries(std::make_index_sequence<count>{});
    for (const auto& kv : v.get_object()) {
      const FieldEntry<T>* entry = find(table, kv.key());
      if (entry == nullptr || kv.value().is_null()) {
        continue;
      }
      Path here{path, entry->key};
      if (auto st = entry->decode(kv.value(), rec, &here); !st) {
        return st;
      }
    }
    return {};
  }

 private:
  template <size_t... I>
  static void encodeFields(Writer& w, const T& rec, bool& first, std::index_sequence<I...>) {
    (encodeField<I>(w, rec, first), ...);
  }

  template <size_t I>
  static void encodeField(Writer& w, const T& rec, bool& first) {
    constexpr auto f = std::get<I>(fields);
    using M = typename decltype(f)::Member;
    const M& value = rec.*(f.member);
    if constexpr (requires { value.has_value(); }) {
      if (!value.has_value()) {
        return;
      }
    }
    if ((f.flags & omitEmpty) != 0 && Codec<M>::empty(value)) {
      return;
    }
    w.key(f.key, first);
    Codec<M>::encode(w, value);
  }

  template <size_t I>
  static Status decodeField(const Value& v, T& rec, const Path* path) {
    constexpr auto f = std::get<I>(fields);
    using M = typename decltype(f)::Member;
    return Codec<M>::decode(v, rec.*(f.member), path);
  }

  template <size_t... I>
  static std::array<FieldEntry<T>, count> entries(std::index_sequence<I...>) {
    return {FieldEntry<T>{std::get<I>(fields).key, &decodeField<I>}...};
  }

  static const FieldEntry<T>* find(const std::array<FieldEntry<T>, count>& table,
                                   std::string_view key) {
    for (const auto& e : table) {
      if (e.key == key) {
        return &e;
      }
    }
    for (const auto& e : table) {
      if (equalFoldASCII(e.key, key)) {
        return &e;
      }
    }
    return nullptr;
  }
};

// ---- entry points --------------------------------------------------------------------------

template <class T>
void encodeTo(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::encode(w, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  encodeTo(out, value);
  return out;
}

// Parses the first JSON value of the text; anything after it is not read.
Result<Value> parse(std::string_view text);

template <class T>
Status decodeValue(const Value& v, T& out) {
  if (v.is_null()) {
    return {};
  }
  return Codec<T>::decode(v, out, nullptr);
}

// Decodes many texts in a row, parsing each into memory reused from call to call, so a text's
// parsed form costs no allocations and is dropped without being walked. One thread at a time.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Parses like `parse`; the value lives until the next call.
  Result<const Value*> parse(std::string_view text);

  template <class T>
  Status decode(std::string_view text, T& out) {
    auto v = parse(text);
    if (!v) {
      return fail(v.error());
    }
    return decodeValue(**v, out);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
Status decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) {
    return fail(v.error());
  }
  return decodeValue(*v, out);
}

// ---- sealed fields -------------------------------------------------------------------------

// Whether a member of this type holds a sealed field: a record with one, or a list, table or
// optional of such records, at any depth.
template <class M>
struct SealedIn : std::false_type {};

template <class M>
constexpr bool hasSealed() {
  return SealedIn<M>::value;
}

template <Record T, size_t... I>
constexpr bool anySealed(std::index_sequence<I...>) {
  constexpr auto fields = fieldsOfType<T>();
  return (... || ([&] {
            constexpr auto f = std::get<I>(fields);
            using M = typename decltype(f)::Member;
            return (f.flags & sealed) != 0 || hasSealed<M>();
          }()));
}

template <Record T>
struct SealedIn<T> : std::bool_constant<anySealed<T>(std::make_index_sequence<Codec<T>::count>{})> {
};
template <class T>
struct SealedIn<std::vector<T>> : SealedIn<T> {};
template <class T>
struct SealedIn<std::map<std::string, T>> : SealedIn<T> {};
template <class T>
struct SealedIn<std::optional<T>> : SealedIn<T> {};

// Declared together first, so that each container's walk finds every other one.
template <Record T, class F>
void walkSealed(T& rec, F& fn);
template <class T, class F>
void walkSealed(std::vector<T>& list, F& fn);
template <class T, class F>
void walkSealed(std::map<std::string, T>& table, F& fn);
template <class T, class F>
void walkSealed(std::optional<T>& maybe, F& fn);

template <class T, class F>
void walkSealed(std::vector<T>& list, F& fn) {
  for (T& item : list) {
    walkSealed(item, fn);
  }
}
template <class T, class F>
void walkSealed(std::map<std::string, T>& table, F& fn) {
  for (auto& [key, item] : table) {
    walkSealed(item, fn);
  }
}
template <class T, class F>
void walkSealed(std::optional<T>& maybe, F& fn) {
  if (maybe) {
    walkSealed(*maybe, fn);
  }
}

template <Record T, class F, size_t... I>
void visitSealed(T& rec, F& fn, std::index_sequence<I...>) {
  constexpr auto fields = fieldsOfType<T>();
  (
      [&] {
        constexpr auto f = std::get<I>(fields);
        using M = typename decltype(f)::Member;
        if constexpr ((f.flags & sealed) != 0) {
          static_assert(std::is_same_v<M, std::string>, "only text fields can be sealed");
          fn(rec.*(f.member), f.key);
        } else if constexpr (hasSealed<M>()) {
          walkSealed(rec.*(f.member), fn);
        }
      }(),
      ...);
}

template <Record T, class F>
void walkSealed(T& rec, F& fn) {
  if constexpr (hasSealed<T>()) {
    visitSealed(rec, fn, std::make_index_sequence<Codec<T>::count>{});
  }
}

// Calls fn(std::string& value, std::string_view key) for every sealed text field of the
// record and of the records nested in it, directly or in lists, tables and optional members,
// in table order (tables in key order).
template <Record T, class F>
void forEachSealed(T& rec, F&& fn) {
  walkSealed(rec, fn);
}

}  // namespace lf::json
