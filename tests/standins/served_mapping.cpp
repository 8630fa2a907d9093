/*
 * Answers visitors of one mapping by forwarding to the target, redirecting to sign-in, or setting
 * a session cookie. On a protected mapping, handle() sends a visitor without a valid cookie to the
 * sign-in address; callback() later checks the token they bring, sets the cookie and redirects
 * again, and handle() then forwards. Each request takes one snapshot through current() and keeps
 * it to its end, so update() can swap the settings without mixing old and new.
 */
#include "standins/served_mapping.hpp"

#include <utility>
#include <vector>

#include "base/time.hpp"
#include "lib/authtoken/authtoken.hpp"
#include "standins/proxy.hpp"
#include "standins/visitor.hpp"

namespace lf::standins {

namespace {

void textReply(http::Response& res, int status, std::string text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.body = std::move(text);
}

void redirect(http::Response& res, const std::string& location) {
  res.status = 302;
  res.headers.set("Location", location);
  res.headers.set("Cache-Control", "no-store");
}

// The host the visitor asked for, when it looks like one; else the mapping's own.
std::string visitorHost(const http::Request& req, const model::Mapping& m) {
  std::string_view host = req.header("Host");
  bool plausible = !host.empty() && host.size() <= 255 &&
                   host.find_first_not_of(
                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                       "0123456789.-:[]") == std::string_view::npos;
  if (plausible) {
    return std::string(host);
  }
  // 80 is the default port of http and is left out: a.test on port 8080 gives "a.test:8080", on
  // port 80 just "a.test".
  return m.Port == 80 ? m.Hostname : m.Hostname + ":" + std::to_string(m.Port);
}

bool hasSession(const http::Request& req, const Serving& s) {
  auto cookie = req.cookie(sessionCookieName(s.mapping.ID));
  return cookie && validSession(s.sessionKey, *cookie, s.mapping, Time::now());
}

}  // namespace

ServedMapping::ServedMapping(Serving serving)
    : serving_(std::make_shared<const Serving>(std::move(serving))) {}

Result<std::unique_ptr<ServedMapping>> ServedMapping::open(Serving serving, uint16_t port) {
  std::unique_ptr<ServedMapping> sm(new ServedMapping(std::move(serving)));
  // The handlers keep this raw pointer; it stays valid when the unique_ptr is moved out, since the
  // object itself does not move.
  ServedMapping* self = sm.get();
  std::vector<http::Route> routes{
      {"GET", std::string(authtoken::kCallbackPath),
       [self](http::Request& req, http::Response& res) { self->callback(req, res); }}};
  http::Route everything{
      "", "/", [self](http::Request& req, http::Response& res) { self->handle(req, res); }};
  auto router = std::make_shared<const http::Router>(std::move(routes), std::move(everything));
  sm->http_ =
      std::make_unique<http::HttpServer>(router, sm->hub_, http::ServerOptions{.ioThreads = 2});
  auto bound = sm->http_->listen("127.0.0.1:" + std::to_string(port));
  if (!bound) {
    return fail(bound.error());
  }
  sm->port_ = *bound;
  sm->http_->start();
  return sm;
}

// The handlers use the members, so the server stops before they are destroyed. A failed listen in
// open() also ends here, with http_ already set.
ServedMapping::~ServedMapping() { http_->stop(); }

void ServedMapping::update(Serving serving) {
  auto next = std::make_shared<const Serving>(std::move(serving));
  MutexLock lock(mu_);
  serving_ = std::move(next);
}

std::shared_ptr<const Serving> ServedMapping::current() const {
  MutexLock lock(mu_);
  return serving_;
}

Traffic ServedMapping::takeTraffic() {
  MutexLock lock(mu_);
  // Reading and resetting under one lock puts each counted request in exactly one call's result.
  return std::exchange(traffic_, Traffic{});
}

void ServedMapping::count(const http::Request& req, const http::Response& res) {
  MutexLock lock(mu_);
  traffic_.requests += 1;
  traffic_.bytesIn += static_cast<int64_t>(req.body.size());
  traffic_.bytesOut += static_cast<int64_t>(res.body.size());
}

void ServedMapping::handle(http::Request& req, http::Response& res) {
  auto s = current();
  const model::Mapping& m = s->mapping;
  if (m.Auth.Protected() && !hasSession(req, *s)) {
    std::string returnURL = "http://" + visitorHost(req, m) + requestURI(req);
    redirect(res, signInAddress(s->signInBase, m.ID, returnURL, req.queryValue("lf_share")));
  } else {
    forward(req, res, m, s->target);
  }
  // Sign-in redirects count as traffic too; the answers of callback() do not.
  count(req, res);
}

void ServedMapping::callback(http::Request& req, http::Response& res) {
  auto s = current();
  Time now = Time::now();
  auto claims =
      authtoken::Verify(s->authKey, req.queryValue("t"), s->mapping.ID, s->mapping.AuthEpoch, now);
  if (!claims) {
    textReply(
        res, 403,
        "Sign-in refused: " + claims.error().message() + ". Open the page again to sign in.\n");
    return;
  }
  std::string session = issueSession(s->sessionKey, s->mapping, claims->Sub, now);
  // Lax still sends the cookie on a top-level GET from another site, so a visitor who follows a
  // link keeps the session; HttpOnly hides it from scripts.
  res.headers.add("Set-Cookie", sessionCookieName(s->mapping.ID) + "=" + session +
                                    "; Path=/; HttpOnly; SameSite=Lax");
  redirect(res, safeReturnPath(req.queryValue("r")));
}

}  // namespace lf::standins
