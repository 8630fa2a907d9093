// Domains: the DNS domains an organization owns, under which its web hostnames must lie. A
// domain and its parents and children belong to one organization at most. The DNS check
// compares what the system resolver answers with the addresses the domain should point to; it
// resolves without holding mu.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "base/format.hpp"
#include "base/text.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/network/domains.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

struct CheckReply {
  std::vector<std::string> Resolved;
  bool Matches = false;
  std::string Error;
};
constexpr auto fieldsOf(const CheckReply*) {
  return std::tuple{json::field("resolved", &CheckReply::Resolved),
                    json::field("matches", &CheckReply::Matches),
                    json::field("error", &CheckReply::Error, json::omitEmpty)};
}

// The text form of one resolved address; empty for a family other than IPv4 and IPv6.
std::string addressText(const addrinfo& ai) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (ai.ai_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr;
  } else if (ai.ai_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(ai.ai_family, raw, buf, sizeof buf) == nullptr) {
    return "";
  }
  return buf;
}

}  // namespace

bool domainsOverlap(std::string_view a, std::string_view b) {
  auto under = [](std::string_view child, std::string_view parent) {
    return child.size() > parent.size() && child.ends_with(parent) &&
           child[child.size() - parent.size() - 1] == '.';
  };
  return a == b || under(a, b) || under(b, a);
}

Result<std::vector<std::string>> systemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(format("lookup %s: %s", name, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  std::vector<std::string> addrs;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (std::string text = addressText(*ai); !text.empty()) {
      addrs.push_back(std::move(text));
    }
  }
  return addrs;
}

void addDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  model::Domain d;
  if (!decode(res, req, d)) {
    return;
  }
  d.Name = lowerTrimmed(d.Name);
  if (!validHostname(d.Name) || d.Name.starts_with("*.")) {
    fail(res, 400, "enter a domain like example.com");
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  if (!d.EdgeID.empty()) {
    const model::Edge* edge = findByID(srv.st.Edges, d.EdgeID);
    if (edge == nullptr || !edgeAllowedFor(*edge, ctx.Org.ID)) {
      fail(res, 400, "choose an edge");
      return;
    }
  }
  for (const model::Domain& other : srv.st.Domains) {
    if (other.OrgID != ctx.Org.ID && domainsOverlap(other.Name, d.Name)) {
      fail(res, 400, "that domain (or a parent/child of it) belongs to another organization");
      return;
    }
    if (other.OrgID == ctx.Org.ID && other.Name == d.Name) {
      fail(res, 400, "you already added that domain");
      return;
    }
  }
  d.ID = newID();
  d.OrgID = ctx.Org.ID;
  srv.st.Domains.push_back(d);
  srv.touched.add(d);
  // Agents never see domains, so no version bump.
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "domain.add", d.Name);
  writeJSON(res, 200, d);
}

void deleteDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  if (const model::Domain* d = findByID(srv.st.Domains, id);
      d != nullptr && d->OrgID == ctx.Org.ID) {
    srv.touched.removed<model::Domain>(id);
  }
  std::erase_if(srv.st.Domains,
                [&](const model::Domain& d) { return d.ID == id && d.OrgID == ctx.Org.ID; });
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

void checkDomain(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  model::Domain domain;
  std::vector<std::string> expected;
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve;
  {
    MutexLock lock(srv.mu);
    auto it =
        std::find_if(srv.st.Domains.begin(), srv.st.Domains.end(),
                     [&](const model::Domain& d) { return d.ID == id && d.OrgID == ctx.Org.ID; });
    if (it == srv.st.Domains.end()) {
      fail(res, 404, "no such domain");
      return;
    }
    domain = *it;
    if (const model::Edge* edge = findByID(srv.st.Edges, domain.EdgeID); edge != nullptr) {
      expected = edge->IPs;
    }
    resolve = srv.resolveHost;
  }
  if (!domain.IP.empty()) {
    expected.push_back(domain.IP);
  }
  auto addrs = resolve(domain.Name);
  if (!addrs) {
    writeJSON(res, 200, CheckReply{{}, false, "no DNS record found"});
    return;
  }
  std::sort(addrs->begin(), addrs->end());
  bool matches = std::any_of(addrs->begin(), addrs->end(), [&](const std::string& a) {
    return std::find(expected.begin(), expected.end(), a) != expected.end();
  });
  writeJSON(res, 200, CheckReply{std::move(*addrs), matches, ""});
}

}  // namespace lf
