#include "base/json/codec.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lf::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a JSON string: printable ASCII except '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    // JSON demands escapes only for bytes below 0x20, the quote and the backslash, so 0x7f counts
    // as plain too.
    t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  }
  return t;
}();

// True when one of the eight bytes is a control byte, '"', '\\' or not ASCII. Exact for
// "none of them", which is all the caller relies on.
constexpr bool blockNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting one from a zero byte borrows and sets its high bit, and ~v shows the bit was clear
  // before. XOR with 0x22 makes each quote such a zero byte. A borrow may also flag the byte above
  // a real match, which changes nothing, as the block is flagged already.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (control | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | (w & kHigh)) != 0;
}

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Length of the leading part of the text that is written as it is; usually all of it.
size_t plainPrefix(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (blockNeedsCare(load8(p + i))) {
      break;
    }
  }
  // Reached only when the loop ran to its end; a block that stopped it leaves i + 8 within n. For
  // 13 bytes the loop checks 0 to 7, and this step loads 5 to 12. The padding letter is itself
  // plain, so it never raises a flag.
  if (i + 8 > n && i < n) {
    // The last few bytes as one block: overlapping the checked part, or padded when short.
    uint64_t w = 0x6161616161616161ull;  // "aaaaaaaa"
    if (n >= 8) {
      w = load8(p + n - 8);
    } else {
      std::memcpy(&w, p, n);
    }
    if (!blockNeedsCare(w)) {
      return n;
    }
  }
  // Finds the exact byte to stop at, since the block test only says that there is one.
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) {
    ++i;
  }
  return i;
}

// Appends [","] '"' text '"' [":"] with a single size check.
void appendQuoted(std::string& out, bool comma, std::string_view text, bool colon) {
  size_t at = out.size();
  size_t total = at + text.size() + 2 + (comma ? 1 : 0) + (colon ? 1 : 0);
  // The first `at` bytes are kept and the new ones hold no defined content, so the lambda must
  // fill everything up to total. The text must not point into out, whose buffer may move.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* d = buf + at;
    if (comma) {
      *d++ = ',';
    }
    *d++ = '"';
    if (!text.empty()) {
      std::memcpy(d, text.data(), text.size());
      d += text.size();
    }
    *d++ = '"';
    if (colon) {
      *d = ':';
    }
    return total;
  });
}

}  // namespace

void Writer::string(std::string_view text) {
  const char* data = text.data();
  size_t n = text.size();
  size_t i = plainPrefix(data, n);
  if (i == n) {
    appendQuoted(out_, false, text, false);
    return;
  }
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t run = 0;  // start of the pending run of bytes that need no escaping
  // Plain stretches are only counted and then copied in one piece. For a"b the loop stops at 1,
  // appends a and the escaped quote, sets run to 2, and the append after the loop adds b.
  while (i < n) {
    unsigned char c = p[i];
    if (kPlain[c]) {
      i += plainPrefix(data + i, n - i);
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(text.substr(i));
      if (len > 0) {
        i += len;
        continue;
      }
    }
    out_.append(data + run, i - run);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        if (c >= 0x80) {
          out_.append("\\ufffd");
        } else {
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 15]);
        }
    }
    ++i;
    run = i;
  }
  out_.append(data + run, n - run);
  out_.push_back('"');
}

void Writer::integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  // JSON has no notation for NaN or infinity, so they become 0 and the output stays valid.
  if (!std::isfinite(v)) {
    out_.append("0");
    return;
  }
  out_.append(fmt::format("{}", v));
}

void Writer::key(std::string_view name, bool& first) {
  bool comma = !first;
  first = false;
  // Keys are nearly always plain names from a field table.
  if (plainPrefix(name.data(), name.size()) == name.size()) {
    appendQuoted(out_, comma, name, true);
    return;
  }
  if (comma) {
    out_.push_back(',');
  }
  string(name);
  out_.push_back(':');
}

Error typeError(const Path* path, std::string_view want) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) {
    chain.push_back(p);
  }
  std::string where;
  // The chain was collected from the innermost step outwards, so it is read backwards: targets,
  // then [0], then .port. A null path, the root value, gives the message without a place.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& p = **it;
    if (p.isIndex) {
      where += fmt::format("[{}]", p.index);
    } else {
      if (!where.empty()) {
        where += '.';
      }
      where += p.key;
    }
  }
  if (where.empty()) {
    return Error(fmt::format("want {}", want));
  }
  return Error(fmt::format("{}: want {}", where, want));
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Built by hand: decoding makes one path per member, so this is on the hot path of loading.
Status decodeInteger(const Value& v, int64_t min, uint64_t max, int64_t& out, const Path* path) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < min || (n > 0 && static_cast<uint64_t>(n) > max)) {
      return fail(typeError(path, "integer in range"));
    }
    out = n;
    return {};
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (n > max || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(typeError(path, "integer in range"));
    }
    out = static_cast<int64_t>(n);
    return {};
  }
  return fail(typeError(path, "integer"));
}

Status Codec<Time>::decode(const Value& v, Time& out, const Path* path) {
  if (!v.is_string()) {
    return fail(typeError(path, "RFC 3339 time"));
  }
  auto t = Time::parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) {
    return fail(typeError(path, "RFC 3339 time"));
  }
  out = *t;
  return {};
}

Status Codec<RawJSON>::decode(const Value& v, RawJSON& out, const Path*) {
  // The text is written anew from the parsed value, so spacing between tokens is not kept.
  out.text = boost::json::serialize(v);
  return {};
}

void Codec<Value>::encode(Writer& w, const Value& v) { w.raw(boost::json::serialize(v)); }

Result<Value> parse(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A number at the end of the text, such as 12, is not done yet, since another digit could
  // follow. finish completes it, and reports an error when the text is empty or cut off.
  if (!ec && !p.done()) {
    p.finish(ec);
  }
  if (ec) {
    return fail(Error(ec.message()));
  }
  return p.release();
}

struct Decoder::Impl {
  static constexpr size_t kArenaBytes = 64 * 1024;
  std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(kArenaBytes);
  // Made anew for every text: a released arena still doubles the size of its next block, so
  // one kept for many large texts soon asks for more memory than there is.
  std::optional<boost::json::monotonic_resource> arena;
  boost::json::stream_parser parser;
  Value last;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}

Decoder::~Decoder() {
  impl_->last = Value();
  impl_->parser.reset();
}

Result<const Value*> Decoder::parse(std::string_view text) {
  Impl& d = *impl_;
  // The previous value and the parser let go of the arena before it is reused.
  d.last = Value();
  d.parser.reset();
  d.arena.emplace(d.buffer.get(), Impl::kArenaBytes);
  d.parser.reset(&*d.arena);
  boost::system::error_code ec;
  d.parser.write_some(text.data(), text.size(), ec);
  if (!ec && !d.parser.done()) {
    d.parser.finish(ec);
  }
  if (ec) {
    return fail(Error(ec.message()));
  }
  d.last = d.parser.release();
  return &d.last;
}

}  // namespace lf::json
