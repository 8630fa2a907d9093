/*
 * Rebuilds a visitor's request as a client call to the target and copies the answer back. The path
 * is escaped again and the headers are filtered on the way out; the same filter is applied to the
 * answer's headers on the way back. No state is kept between calls.
 */
#include "standins/proxy.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <chrono>

#include "base/hostport.hpp"
#include "base/text.hpp"
#include "standins/client.hpp"
#include "standins/visitor.hpp"

namespace lf::standins {

namespace {

// pchars lacks the slash, so it is added to keep path separators: "/a b/c" becomes "/a%20b/c".
constexpr auto kPathChars = boost::urls::pchars + '/';

// Headers of one connection, and those that each side of the proxy sets itself.
bool leftOut(std::string_view name) {
  // Entries must be in lower case, since the name is lowered before it is compared.
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive",          "transfer-encoding",  "te",   "trailer",
      "upgrade",    "proxy-authorization", "proxy-authenticate", "host", "content-length",
      "expect",     "proxy-connection"};
  std::string low = lower(name);
  for (std::string_view n : kNames) {
    if (low == n) {
      return true;
    }
  }
  return false;
}

// The Cookie header without the edge's own session cookies, which the target must not see.
std::string withoutSessions(std::string_view cookies) {
  std::string out;
  const std::string prefix = sessionCookieName("");
  while (!cookies.empty()) {
    size_t semi = cookies.find(';');
    std::string part = trimmed(cookies.substr(0, semi));
    // Without a further semicolon the rest becomes empty, which ends the loop. Empty parts are
    // skipped, so "a=1; ; b=2" comes out as "a=1; b=2".
    cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
    if (part.empty() || part.starts_with(prefix)) {
      continue;
    }
    out += (out.empty() ? "" : "; ") + part;
  }
  return out;
}

HeaderList forwardedHeaders(const http::Request& req, const model::Mapping& m) {
  HeaderList out;
  for (const auto& [name, value] : req.headers.list()) {
    if (leftOut(name)) {
      continue;
    }
    if (lower(name) == "cookie") {
      std::string kept = withoutSessions(value);
      // A Cookie header that held nothing but session cookies is dropped rather than sent empty.
      if (!kept.empty()) {
        out.emplace_back(name, kept);
      }
      continue;
    }
    out.emplace_back(name, value);
  }
  std::string host(req.header("Host"));
  // The filter removed the visitor's Host, so exactly one is added here: the mapping's rewrite if
  // it has one, else the original. X-Forwarded-Host carries the original either way.
  out.emplace_back("Host", m.RewriteHost.empty() ? host : m.RewriteHost);
  auto peer = splitHostPort(req.remoteAddr);
  // Falls back to the whole remote address when it does not split into host and port.
  out.emplace_back("X-Forwarded-For", peer ? peer->first : req.remoteAddr);
  out.emplace_back("X-Forwarded-Proto", "http");
  out.emplace_back("X-Forwarded-Host", host);
  return out;
}

}  // namespace

std::string requestURI(const http::Request& req) {
  std::string uri = boost::urls::encode(req.path, kPathChars);
  if (!req.query.empty()) {
    uri += "?" + req.query;
  }
  return uri;
}

void forward(const http::Request& req, http::Response& res, const model::Mapping& m,
             const model::Target& target) {
  Call call{req.method,
            "http://" + joinHostPort(target.Host, std::to_string(target.Port)) + requestURI(req),
            forwardedHeaders(req, m), req.body, std::chrono::seconds(30)};
  Client client;
  auto answer = client.send(call);
  // A status of 0 is treated like a failed call and also gives the 502.
  if (!answer || answer->status == 0) {
    res.status = 502;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "502 the target of this mapping cannot be reached\n";
    return;
  }
  res.status = static_cast<int>(answer->status);
  // The target's length and connection headers describe its own connection, so they are not passed
  // on.
  for (const auto& [name, value] : answer->headers) {
    if (!leftOut(name)) {
      res.headers.add(name, value);
    }
  }
  res.body = std::move(answer->body);
}

}  // namespace lf::standins
