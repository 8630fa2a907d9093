#pragma once
// Whether two values of a record type are certain to encode to the same JSON text, found by
// comparing the members that the field tables name, without encoding either. Lets the store
// skip the encoding of records that did not change. Pure; reentrant.

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/codec.hpp"

namespace lf::json {

template <class M>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class M>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};
template <class M>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
bool sameEncoding(const M& a, const M& b);

template <class T, size_t... I>
bool sameFields(const T& a, const T& b, std::index_sequence<I...>) {
  constexpr auto fields = json::fieldsOfType<T>();
  return (... && sameEncoding(a.*(std::get<I>(fields).member), b.*(std::get<I>(fields).member)));
}

// True only when both values are certain to encode to the same JSON text: the encoding reads
// nothing but the members of the field tables. A type not listed here answers false, which
// only costs the caller an encoding.
template <class M>
bool sameEncoding(const M& a, const M& b) {
  if constexpr (std::is_same_v<M, std::string> || std::is_integral_v<M> ||
                std::is_same_v<M, Time> || std::is_same_v<M, json::RawJSON>) {
    return a == b;
  } else if constexpr (std::is_same_v<M, double>) {
    return std::memcmp(&a, &b, sizeof a) == 0;  // 0 and -0 are written differently
  } else if constexpr (IsVector<M>::value) {
    if (a.size() != b.size()) {
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameEncoding(a[i], b[i])) {
        return false;
      }
    }
    return true;
  } else if constexpr (IsTextMap<M>::value) {
    if (a.size() != b.size()) {
      return false;
    }
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !sameEncoding(x->second, y->second)) {
        return false;
      }
    }
    return true;
  } else if constexpr (IsOptional<M>::value) {
    return a.has_value() == b.has_value() && (!a.has_value() || sameEncoding(*a, *b));
  } else if constexpr (json::Record<M>) {
    return sameFields(a, b, std::make_index_sequence<json::Codec<M>::count>{});
  } else {
    return false;
  }
}

template <class T, class S, size_t... I>
bool sameFieldsBut(const T& a, const T& b, S T::*skip, std::index_sequence<I...>) {
  constexpr auto fields = json::fieldsOfType<T>();
  return (... && [&] {
    constexpr auto f = std::get<I>(fields);
    if constexpr (std::is_same_v<typename decltype(f)::Member, S>) {
      if (f.member == skip) {
        return true;
      }
    }
    return sameEncoding(a.*(f.member), b.*(f.member));
  }());
}

// The same answer for every field of the record but the one of `skip`.
template <json::Record T, class S>
bool sameEncodingBut(const T& a, const T& b, S T::*skip) {
  return sameFieldsBut(a, b, skip, std::make_index_sequence<json::Codec<T>::count>{});
}

}  // namespace lf::json
