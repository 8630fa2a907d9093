// The route table: method, path pattern, guard and handler of every endpoint. Read this first.

#include "server/pages.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"

namespace lf {

std::vector<ApiRoute> Server::routes() {
  auto page = [](std::string_view (*body)()) {
    return [body](http::Request&, http::Response& res) { servePage(res, body()); };
  };
  auto plain = [this](void (Server::*h)(http::Request&, http::Response&)) {
    return [this, h](http::Request& req, http::Response& res) { (this->*h)(req, res); };
  };
  auto byPrincipal = [this](void (Server::*h)(http::Request&, http::Response&, const principal&)) {
    return [this, h](http::Request& req, http::Response& res, const principal& p) {
      (this->*h)(req, res, p);
    };
  };
  auto byOrg = [this](void (Server::*h)(http::Request&, http::Response&, const orgCtx&)) {
    return [this, h](http::Request& req, http::Response& res, const orgCtx& c) {
      (this->*h)(req, res, c);
    };
  };
  // Slow work runs off the I/O threads, each kind on its own pool.
  using enum http::Work;
  return {
      {"GET", "/api/public", asPublic(plain(&Server::getPublic))},
      {"POST", "/api/setup", asPublic(plain(&Server::postSetup)), PublicHashing},
      {"POST", "/api/login", asPublic(plain(&Server::postLogin)), PublicHashing},
      {"GET", "/auth/r/{id}", asPublic(page(&pages::signin))},

      {"POST", "/api/logout", asUser(byPrincipal(&Server::postLogout))},
      {"GET", "/api/me", asUser(byPrincipal(&Server::getMe))},
      {"PUT", "/api/me", asUser(byPrincipal(&Server::putMe))},
      {"POST", "/api/me/password", asUser(byPrincipal(&Server::postPassword)), Hashing},
      {"GET", "/api/me/sessions", asUser(byPrincipal(&Server::getSessions))},
      {"DELETE", "/api/me/sessions/{id}", asUser(byPrincipal(&Server::deleteSession))},
      {"POST", "/api/me/sessions/revoke-others",
       asUser(byPrincipal(&Server::revokeOtherSessions))},

      {"GET", "/api/orgs", asPrincipal(plain(&Server::listOrgs))},
      {"POST", "/api/orgs", asServerAdmin(byPrincipal(&Server::createOrg))},
      {"PUT", "/api/orgs/{org}", asOrgAdmin(byOrg(&Server::updateOrg))},
      {"DELETE", "/api/orgs/{org}", asOrgAdmin(byOrg(&Server::deleteOrg))},
      {"GET", "/api/orgs/{org}/roles", asMember(byOrg(&Server::listRoles))},
      {"POST", "/api/orgs/{org}/roles", asOrgAdmin(byOrg(&Server::saveRole))},
      {"PUT", "/api/orgs/{org}/roles/{role}", asOrgAdmin(byOrg(&Server::saveRole))},
      {"DELETE", "/api/orgs/{org}/roles/{role}", asOrgAdmin(byOrg(&Server::deleteRole))},
      {"GET", "/api/orgs/{org}/members", asOrgAdmin(byOrg(&Server::listMembers))},
      {"PUT", "/api/orgs/{org}/members/{user}", asOrgAdmin(byOrg(&Server::setMemberRole))},
      {"DELETE", "/api/orgs/{org}/members/{user}", asOrgAdmin(byOrg(&Server::removeMember))},

      {"GET", "/api/edges", asPrincipal(plain(&Server::listEdges))},
      {"POST", "/api/edges", asServerAdmin(byPrincipal(&Server::createEdge))},
      {"PUT", "/api/edges/{id}", asServerAdmin(byPrincipal(&Server::updateEdge))},
      {"DELETE", "/api/edges/{id}", asServerAdmin(byPrincipal(&Server::deleteEdge))},
      {"POST", "/api/orgs/{org}/sites", asOrgAdmin(byOrg(&Server::createSite))},
      {"PUT", "/api/orgs/{org}/sites/{id}", asOrgAdmin(byOrg(&Server::updateSite))},
      {"DELETE", "/api/orgs/{org}/sites/{id}", asOrgAdmin(byOrg(&Server::deleteSite))},
      {"GET", "/api/orgs/{org}/sites/{id}/containers",
       asOrgAdmin(byOrg(&Server::siteContainers))},
      {"GET", "/api/orgs/{org}/sites/{id}/discovered",
       asOrgAdmin(byOrg(&Server::siteDiscovered))},
      {"POST", "/api/orgs/{org}/domains", asOrgAdmin(byOrg(&Server::addDomain))},
      {"DELETE", "/api/orgs/{org}/domains/{id}", asOrgAdmin(byOrg(&Server::deleteDomain))},
      {"POST", "/api/orgs/{org}/domains/{id}/check", asOrgAdmin(byOrg(&Server::checkDomain)),
       Resolve},

      {"POST", "/api/orgs/{org}/mappings", asOrgAdmin(byOrg(&Server::createMapping)), Hashing},
      {"PUT", "/api/orgs/{org}/mappings/{id}", asOrgAdmin(byOrg(&Server::updateMapping)),
       Hashing},
      {"DELETE", "/api/orgs/{org}/mappings/{id}", asOrgAdmin(byOrg(&Server::deleteMapping))},
      {"POST", "/api/orgs/{org}/mappings/{id}/revoke",
       asOrgAdmin(byOrg(&Server::revokeMappingVisitors))},
  };
}

std::shared_ptr<const http::Router> Server::Handler() { return handlerFor(routes()); }

std::shared_ptr<const http::Router> Server::handlerFor(std::vector<ApiRoute> table) {
  std::vector<http::Route> rows;
  rows.reserve(table.size());
  for (ApiRoute& r : table) {
    rows.push_back(http::Route{std::move(r.method), std::move(r.pattern),
                               std::move(r.guarded.handler), r.work, r.bodyLimit});
  }
  http::Route root{"", "/", [this](http::Request& req, http::Response& res) {
                     serveRoot(req, res);
                   }};
  auto busy = [](http::Request&, http::Response& res, int code) {
    fail(res, code,
         code == 429 ? "Too many attempts. Wait a few minutes and try again."
                     : "The server is busy. Try again in a moment.");
  };
  return std::make_shared<const http::Router>(std::move(rows), std::move(root), busy);
}

// Every request no route takes: the dashboard for its own paths, else a plain 404.
void Server::serveRoot(http::Request& req, http::Response& res) {
  if (isDashboardPath(req.path)) {
    servePage(res, pages::dashboard());
    return;
  }
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace lf
