/*
 * Looks up and edits header fields by scanning a list kept in insertion order, and extracts path
 * parameters, cookies and query values on demand. Nothing is cached, so each cookie or query call
 * parses the raw text again. Header and path-parameter lookups return views into the Request's own
 * strings, valid only until those strings change, while cookies and query values come back as
 * copies.
 */
#include "base/http/message.hpp"

#include <boost/url/parse_query.hpp>

#include "base/json/codec.hpp"

namespace lf::http {

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (json::equalFoldASCII(k, name)) {
      return v;
    }
  }
  return {};
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (json::equalFoldASCII(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing comes first, so name and value must not be views into a field being replaced.
  std::erase_if(items_, [&](const auto& kv) { return json::equalFoldASCII(kv.first, name); });
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.all("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      // Advances before the checks below, so continue moves on to the next pair: "a=1; b=2" leaves
      // " b=2", whose space trim drops.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) {
        continue;
      }
      std::string_view value = trim(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::queryValue(std::string_view name) const {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) {
    return {};
  }
  // Plus becomes a space in keys and values alike: "a+b" decodes to "a b".
  boost::urls::encoding_opts plusIsSpace(true, false, false);
  for (auto p : *parsed) {
    if (p.key.decode(plusIsSpace) == name) {
      return p.has_value ? p.value.decode(plusIsSpace) : std::string();
    }
  }
  return {};
}

}  // namespace lf::http
