// The visitor frame shared by the sign-in routes: the body, the protected mapping, the rate
// limit and the return address, checked in that order before a method runs.

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "server/accounts/limiter.hpp"
#include "server/http/reply.hpp"
#include "server/visitors/resauth.hpp"

namespace lf {

namespace {

constexpr size_t kAttempts = 12;
constexpr auto kAttemptWindow = std::chrono::minutes(5);

constexpr std::string_view kIncomplete =
    "This sign-in link is incomplete. Open the page you wanted again and you will be brought "
    "back here.";
constexpr std::string_view kNotValid =
    "This sign-in link is not valid. Open the page you wanted again and you will be brought "
    "back here.";
constexpr std::string_view kElsewhere =
    "This sign-in link points somewhere else. Open the page you wanted again and you will be "
    "brought back here.";

// The body as one JSON object whose values are all text.
bool readVisitorBody(http::Response& res, const http::Request& req, VisitorInput& in) {
  json::Value v;
  if (!decodeBody(res, req, v)) {
    return false;
  }
  bool allText =
      v.is_object() && std::all_of(v.as_object().begin(), v.as_object().end(),
                                   [](const auto& kv) { return kv.value().is_string(); });
  if (!allText || !json::decodeValue(v, in)) {
    fail(res, 400, "invalid request body");
    return false;
  }
  return true;
}

}  // namespace

const model::Mapping* protectedMappingLocked(Server& srv, std::string_view id) {
  const model::Mapping* m = findByID(srv.st.Mappings, id);
  if (m == nullptr || !model::Web(m->Proto) || !m->Auth.Protected() || !m->Enabled) {
    return nullptr;
  }
  return m;
}

Status checkReturn(const model::Mapping& m, std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  // The parser lets "host:-1/" through as a path after the host that does not begin with "/";
  // no valid address has one.
  bool pathless = url && !url->encoded_path().empty() && !url->encoded_path().starts_with('/');
  if (!url || pathless || url->encoded_host().empty() ||
      (url->scheme_id() != boost::urls::scheme::http &&
       url->scheme_id() != boost::urls::scheme::https)) {
    return fail(std::string(kIncomplete));
  }
  bool https = url->scheme_id() == boost::urls::scheme::https;
  if (https != (m.Proto == "https")) {
    return fail(std::string(kNotValid));
  }
  // The encoded host is compared, so a percent-escaped name never passes for the mapping's.
  std::string name = lower(url->encoded_host());
  std::string port = url->port().empty() ? (https ? "443" : "80") : std::string(url->port());
  if (!model::HostMatches(m.Hostname, name) || port != std::to_string(m.Port)) {
    return fail(std::string(kElsewhere));
  }
  return {};
}

Guarded asVisitor(Server& srv, std::string kind, VisitorHandler h) {
  return {Guard::Visitor,
          [&srv, kind = std::move(kind), h](http::Request& req, http::Response& res) {
            VisitorInput in;
            if (!readVisitorBody(res, req, in)) {
              return;
            }
            std::string id(req.param("id"));
            std::optional<model::Mapping> m;
            {
              MutexLock lock(srv.mu);
              if (const model::Mapping* found = protectedMappingLocked(srv, id)) {
                m = *found;
              }
            }
            if (!m) {
              fail(res, 404, "That page does not exist. Check the address.");
              return;
            }
            // Counted only for a mapping that exists, so made-up ids leave nothing behind.
            std::string key = "res|" + kind + "|" + clientIP(req) + "|" + m->ID;
            if (!allowAttempt(srv, key, kAttempts, kAttemptWindow, clientNetwork(req))) {
              fail(res, 429, "Too many attempts. Wait a few minutes and try again.");
              return;
            }
            if (auto ok = checkReturn(*m, in.Return); !ok) {
              fail(res, 400, ok.error().message());
              return;
            }
            h(srv, req, res, VisitorCall{std::move(*m), std::move(in)});
          }};
}

}  // namespace lf
