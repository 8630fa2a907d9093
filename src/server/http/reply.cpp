/*
 * Shapes the replies handlers send and reads what they need from a request. The JSON writers share
 * jsonHead for status and headers, and errors take the same path as any other value: fail builds
 * the object and passes it to writeJSON. The helpers that return bool have already written the
 * reply when they give false, so the caller must return without writing another.
 */
#include "server/http/reply.hpp"

#include <algorithm>

#include "base/hostport.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "server/http/input_limits.hpp"

namespace lf {

namespace {

struct ErrorReply {
  std::string Error;
};

constexpr auto fieldsOf(const ErrorReply*) {
  return std::tuple{json::field("error", &ErrorReply::Error)};
}

}  // namespace

namespace {

void jsonHead(http::Response& res, int status) {
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.headers.set("Cache-Control", "no-store");
}

}  // namespace

void writeJSONText(http::Response& res, int status, std::string json) {
  jsonHead(res, status);
  json += '\n';
  res.body = std::move(json);
}

void writeSharedJSON(http::Response& res, int status, std::shared_ptr<const std::string> json) {
  jsonHead(res, status);
  // Drops text set earlier, so that the reply carries the shared bytes alone.
  res.body.clear();
  res.sharedBody = std::move(json);
}

void writeOK(http::Response& res) { writeJSONText(res, 200, R"({"ok":true})"); }

bool stored(http::Response& res, const Status& saved) {
  if (!saved) {
    // The cause is in the process log; the client learns only that nothing was kept.
    fail(res, 500, "the change could not be saved; try again");
  }
  return saved.has_value();
}

void fail(http::Response& res, int status, std::string_view message) {
  ErrorReply reply{std::string(message)};
  // Raises an ASCII letter only: "name is required" goes out as "Name is required", while an empty
  // message or one starting with a digit stays as it is.
  if (!reply.Error.empty() && reply.Error[0] >= 'a' && reply.Error[0] <= 'z') {
    reply.Error[0] = static_cast<char>(reply.Error[0] - 'a' + 'A');
  }
  writeJSON(res, status, reply);
}

bool decodeBody(http::Response& res, const http::Request& req, json::Value& out) {
  if (req.bodyTooLarge) {
    fail(res, 400, "invalid request body");
    return false;
  }
  auto v = json::parse(req.body);
  if (!v) {
    fail(res, 400, "invalid request body");
    return false;
  }
  out = std::move(*v);
  return true;
}

bool requireName(http::Response& res, std::string& name) {
  // Trimming comes before the length check, so surrounding spaces don't count against the limit.
  name = trimmed(name);
  if (name.empty()) {
    fail(res, 400, "name is required");
    return false;
  }
  return withinBounds(res, {textBound("name", name)});
}

void writeNotFound(http::Response& res) {
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

std::string bearer(const http::Request& req) {
  std::string_view h = req.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // A header without the prefix comes back unchanged, so a bare token reads the same as a prefixed
  // one.
  if (h.starts_with(prefix)) {
    h.remove_prefix(prefix.size());
  }
  return std::string(h);
}

std::string clientIP(const http::Request& req) {
  auto hp = splitHostPort(req.remoteAddr);
  return hp ? hp->first : req.remoteAddr;
}

std::string clientNetwork(const http::Request& req) {
  std::string ip = clientIP(req);
  auto addr = parseIP(ip);
  if (!addr || addr->v4) {
    return addr ? ipText(*addr) : ip;
  }
  // Keeps the first eight bytes: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  std::fill(addr->bytes.begin() + 8, addr->bytes.end(), 0);
  return ipText(*addr) + "/64";
}

}  // namespace lf
