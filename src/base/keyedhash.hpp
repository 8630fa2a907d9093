#pragma once
// A string hash keyed with a secret drawn once per process (SipHash-2-4), for hash tables whose
// keys come from outside: without the key nobody can choose many keys that land in one bucket
// and turn the table's linear work quadratic. Safe to call from any thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lf {

uint64_t sipHash24(const std::array<unsigned char, 16>& key, std::string_view data);

// SipHash-2-4 of the text under the process key.
struct KeyedHash {
  size_t operator()(std::string_view text) const noexcept;
};

// The views must outlive the table; the texts they point to must not move.
using KeyedStringSet = std::unordered_set<std::string_view, KeyedHash>;
template <class V>
using KeyedStringMap = std::unordered_map<std::string_view, V, KeyedHash>;

}  // namespace lf
