#pragma once
// Sealing of secret fields at the store boundary: records are open in memory, sealed on the
// way to disk and opened on the way back. Which fields are sealed is read from each record's
// field table. The box is immutable, so these are safe from any thread.

#include <string>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "lib/secretbox/secretbox.hpp"

namespace lf {

// The box from the configured key, else from "master.key" in the data directory, which is
// created (mode 0600) with a fresh key when it does not exist.
Result<secretbox::Box> masterBox(const std::string& dir, const std::string& configuredKey);

// A copy of the record with its sealed fields sealed; the record itself is not changed.
template <class T>
T sealed(const secretbox::Box& box, const T& rec) {
  T copy = rec;
  if constexpr (json::Record<T>) {
    json::forEachSealed(copy, [&](std::string& v, std::string_view) { v = box.Seal(v); });
  }
  return copy;
}

Error joinErrors(const std::vector<Error>& errors);

// Opens the sealed fields in place; when several fail, one error holds each on its own line.
template <class T>
Status unseal(const secretbox::Box& box, T& rec) {
  if constexpr (json::Record<T>) {
    std::vector<Error> errors;
    json::forEachSealed(rec, [&](std::string& v, std::string_view) {
      auto opened = box.Open(v);
      if (opened) {
        v = std::move(*opened);
      } else {
        errors.push_back(opened.error());
      }
    });
    if (!errors.empty()) {
      return fail(joinErrors(errors));
    }
  }
  return {};
}

}  // namespace lf
