#pragma once
// Request and reply conventions shared by every handler: JSON replies that are never cached,
// errors as {"error": text} with a capital first letter, bodies of at most 1 MiB decoded
// through the record codec, and how the caller's token and address are read.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/http/message.hpp"
#include "base/json/codec.hpp"

namespace lf {

void writeJSONText(http::Response& res, int status, std::string json);
// The same reply with bytes other answers share: JSON text that already ends in the newline
// writeJSONText adds.
void writeSharedJSON(http::Response& res, int status, std::shared_ptr<const std::string> json);

template <class T>
void writeJSON(http::Response& res, int status, const T& value) {
  writeJSONText(res, status, json::encode(value));
}

void fail(http::Response& res, int status, std::string_view message);
// {"ok": true}
void writeOK(http::Response& res);
// The plain-text 404 of a path nobody serves.
void writeNotFound(http::Response& res);
// Whether the change reached the disk; when it did not, answers 500 and the handler returns
// (the state is already back as before the request).
bool stored(http::Response& res, const Status& saved);

template <class... A>
void failf(http::Response& res, int status, std::string_view pattern, const A&... args) {
  fail(res, status, format(pattern, args...));
}

bool decodeBody(http::Response& res, const http::Request& req, json::Value& out);

// Reads the body into the target; on any failure answers 400 "invalid request body" and
// gives false, and the handler returns.
template <class T>
bool decode(http::Response& res, const http::Request& req, T& target) {
  json::Value v;
  if (!decodeBody(res, req, v)) {
    return false;
  }
  if (!json::decodeValue(v, target)) {
    fail(res, 400, "invalid request body");
    return false;
  }
  return true;
}

// Trims the name in place; when nothing is left, answers 400 "name is required", when it is
// longer than a name may be, 400 with that limit, and gives false.
bool requireName(http::Response& res, std::string& name);

// The Authorization header without a leading "Bearer ".
std::string bearer(const http::Request& req);
// The host part of the connection's peer address.
std::string clientIP(const http::Request& req);
// The network a client address stands for when counting what one client may hold: the
// address itself for IPv4, its /64 for IPv6 (one host usually has a whole /64).
std::string clientNetwork(const http::Request& req);

}  // namespace lf
