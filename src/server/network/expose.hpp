#pragma once
// Temporary exposures: one request publishes a local service for a limited time. An exposure
// is an ordinary mapping tagged "ephemeral" whose one target is on a companion site, also
// tagged "ephemeral", made for it; its expiry lives only in Server::expose, so after a restart
// the first sweep removes every exposure. Handlers and the sweep run under mu.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "server/http/guards.hpp"

namespace lf {

// An exposure as the API answers it.
struct ExposeOut {
  std::string ID;
  std::string Proto;
  std::string URL;
  std::string Host;
  int64_t Port = 0;
  std::string Hostname;
  std::string SiteToken;   // only in the answer of create
  std::string Lanterfell;  // only in the answer of create: where the site agent connects
  bool Protected = false;
  Time ExpiresAt;
  bool Live = false;
  std::string Error;
};

constexpr auto fieldsOf(const ExposeOut*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &ExposeOut::ID),
                    field("proto", &ExposeOut::Proto),
                    field("url", &ExposeOut::URL, omitEmpty),
                    field("host", &ExposeOut::Host),
                    field("port", &ExposeOut::Port),
                    field("hostname", &ExposeOut::Hostname, omitEmpty),
                    field("siteToken", &ExposeOut::SiteToken, omitEmpty),
                    field("lanterfell", &ExposeOut::Lanterfell, omitEmpty),
                    field("protected", &ExposeOut::Protected),
                    field("expiresAt", &ExposeOut::ExpiresAt),
                    field("live", &ExposeOut::Live),
                    field("error", &ExposeOut::Error, omitEmpty)};
}

// The name in lower case with every run of other characters than a-z and 0-9 as one "-",
// trimmed of "-", at most 20 bytes; "expose" when nothing is left.
std::string exposeSlug(std::string_view name);
// 0 is the default of 300 seconds; otherwise 30 to 86400 seconds.
Result<std::chrono::seconds> exposeTTL(int64_t seconds);

// Removes every exposure whose expiry passed or is unknown, with its companion sites, and
// every companion site no mapping uses any more; bumps when something went.
[[nodiscard]] Status sweepExposedLocked(Server& srv) REQUIRES(srv.mu);

void createExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void listExposes(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void getExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void renewExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteExpose(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
