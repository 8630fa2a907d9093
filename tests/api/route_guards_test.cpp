// The production route table: each listed route carries the guard its area asks for, and on the
// routes of the caller's own account and second factor, organizations, invitations, API keys and
// server administration every kind of caller meets that guard's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "api/fixtures.hpp"

namespace lf::test {
namespace {

enum class Caller { Nobody, Member, OrgAdmin, Outsider, ServerAdminUser, OrgKey, ServerKey };
enum class Outcome { Passed, SignIn, NotServerAdmin, NoOrg, NotOrgAdmin };

std::string nameOf(Outcome o) {
  switch (o) {
    case Outcome::Passed:
      return "passed";
    case Outcome::SignIn:
      return "sign in";
    case Outcome::NotServerAdmin:
      return "server administrators only";
    case Outcome::NoOrg:
      return "no such organization";
    case Outcome::NotOrgAdmin:
      return "organization administrators only";
  }
  return "?";
}

// What the guard answers the caller; nullopt for guards these routes never use.
std::optional<Outcome> expected(Guard g, Caller c) {
  const bool key = c == Caller::OrgKey || c == Caller::ServerKey;
  const bool plainUser = c == Caller::Member || c == Caller::OrgAdmin || c == Caller::Outsider;
  if (c == Caller::Nobody && g != Guard::Public) {
    return Outcome::SignIn;
  }
  switch (g) {
    case Guard::Public:
    case Guard::Principal:
      return Outcome::Passed;
    case Guard::User:
      return key ? Outcome::SignIn : Outcome::Passed;
    case Guard::ServerAdmin:
      if (c == Caller::OrgKey) {
        return Outcome::SignIn;
      }
      return plainUser ? Outcome::NotServerAdmin : Outcome::Passed;
    case Guard::ServerAdminUser:
      if (key) {
        return Outcome::SignIn;
      }
      return plainUser ? Outcome::NotServerAdmin : Outcome::Passed;
    case Guard::Member:
      return c == Caller::Outsider ? Outcome::NoOrg : Outcome::Passed;
    case Guard::OrgAdmin:
      if (c == Caller::Outsider) {
        return Outcome::NoOrg;
      }
      return c == Caller::Member ? Outcome::NotOrgAdmin : Outcome::Passed;
    case Guard::Agent:
    case Guard::Visitor:
      return std::nullopt;
  }
  return std::nullopt;
}

// The guard refusal a reply is, or Passed when it is none of them.
Outcome outcomeOf(const Reply& r) {
  const std::map<std::pair<long, std::string>, Outcome> refusals = {
      {{401, errorBody("Sign in to continue.")}, Outcome::SignIn},
      {{403, errorBody("Server administrators only")}, Outcome::NotServerAdmin},
      {{404, errorBody("No such organization")}, Outcome::NoOrg},
      {{403, errorBody("Organization administrators only")}, Outcome::NotOrgAdmin},
  };
  auto it = refusals.find({r.status, r.body});
  return it == refusals.end() ? Outcome::Passed : it->second;
}

// The route prefixes whose every route runs through the caller matrix below.
const std::vector<std::string_view> kCoveredPrefixes = {
    // clang-format off
    "/api/me",
    "/api/logout",
    "/api/orgs",
    "/api/admin/users",
    "/api/admin/settings",
    "/api/admin/idps",
    "/api/login/totp",
    "/api/invites",
    "/api/admin/apikeys",
    "/api/admin/alerts",
    "/api/admin/audit",
    "/api/admin/update",
    "/api/versions",
    "/api/edges/{id}/update",
    // clang-format on
};

bool covered(const std::string& pattern) {
  return std::ranges::any_of(kCoveredPrefixes,
                             [&](std::string_view p) { return pattern.starts_with(p); });
}

const std::string kOrg = "0000000000aa";

// The guard each route carries, by area; every route listed here is in the table.
struct Area {
  std::string_view name;
  std::map<std::string, Guard> guards;
};

TEST(RouteGuards, EachAreasRoutesCarryTheirGuards) {
  TestServer ts;
  const std::vector<Area> areas = {
      {"Account and organization routes",
       {
           {"POST /api/logout", Guard::User},
           {"GET /api/me", Guard::User},
           {"PUT /api/me", Guard::User},
           {"POST /api/me/password", Guard::User},
           {"GET /api/me/sessions", Guard::User},
           {"DELETE /api/me/sessions/{id}", Guard::User},
           {"POST /api/me/sessions/revoke-others", Guard::User},
           {"GET /api/orgs", Guard::Principal},
           {"POST /api/orgs", Guard::ServerAdmin},
           {"PUT /api/orgs/{org}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/roles", Guard::Member},
           {"POST /api/orgs/{org}/roles", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/roles/{role}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/roles/{role}", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/members", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/members/{user}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/members/{user}", Guard::OrgAdmin},
       }},
      {"Administration routes",
       {
           {"GET /api/admin/users", Guard::ServerAdmin},
           {"POST /api/admin/users", Guard::ServerAdmin},
           {"PUT /api/admin/users/{id}", Guard::ServerAdmin},
           {"DELETE /api/admin/users/{id}", Guard::ServerAdmin},
           {"GET /api/admin/settings", Guard::ServerAdmin},
           {"PUT /api/admin/settings", Guard::ServerAdmin},
           {"POST /api/admin/settings/test-mail", Guard::ServerAdmin},
           {"GET /api/admin/idps", Guard::ServerAdmin},
           {"POST /api/admin/idps", Guard::ServerAdmin},
           {"PUT /api/admin/idps/{id}", Guard::ServerAdmin},
           {"DELETE /api/admin/idps/{id}", Guard::ServerAdmin},
           {"GET /auth/oidc/{id}/start", Guard::Public},
           {"GET /auth/oidc/callback", Guard::Public},
       }},
      {"Second factor, invitation and key routes",
       {
           {"POST /api/login/totp", Guard::Public},
           {"POST /api/me/2fa/setup", Guard::User},
           {"POST /api/me/2fa/enable", Guard::User},
           {"POST /api/me/2fa/disable", Guard::User},
           {"GET /api/invites/{token}", Guard::Public},
           {"POST /api/invites/accept", Guard::Public},
           {"GET /api/orgs/{org}/invites", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/invites", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/invites/{id}", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/apikeys", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/apikeys", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/apikeys/{id}", Guard::OrgAdmin},
           {"GET /api/admin/apikeys", Guard::ServerAdminUser},
           {"POST /api/admin/apikeys", Guard::ServerAdminUser},
           {"DELETE /api/admin/apikeys/{id}", Guard::ServerAdminUser},
           {"POST /api/admin/settings/vintrel-sync", Guard::ServerAdmin},
       }},
      {"Agent and state routes",
       {
           {"GET /edge/config", Guard::Agent},
           {"GET /site/config", Guard::Agent},
           {"POST /edge/report", Guard::Agent},
           {"POST /site/report", Guard::Agent},
           {"GET /api/orgs/{org}/state", Guard::Member},
       }},
      {"Edge, site and domain routes",
       {
           {"GET /api/edges", Guard::Principal},
           {"POST /api/edges", Guard::ServerAdmin},
           {"PUT /api/edges/{id}", Guard::ServerAdmin},
           {"DELETE /api/edges/{id}", Guard::ServerAdmin},
           {"POST /api/orgs/{org}/sites", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/sites/{id}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/sites/{id}", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/sites/{id}/containers", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/sites/{id}/discovered", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/domains", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/domains/{id}", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/domains/{id}/check", Guard::OrgAdmin},
       }},
      {"Log and traffic routes",
       {
           {"POST /edge/logs", Guard::Agent},
           {"GET /api/orgs/{org}/logs", Guard::OrgAdmin},
           {"GET /api/admin/audit", Guard::ServerAdmin},
           {"GET /api/orgs/{org}/stats", Guard::Member},
           {"GET /api/orgs/{org}/traffic", Guard::Member},
           {"GET /api/orgs/{org}/traffic/{id}", Guard::Member},
       }},
      {"Mail relay routes",
       {
           {"POST /api/orgs/{org}/mail-egress", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/mail-egress/{id}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/mail-egress/{id}", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/dkim", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/dkim", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/dkim/{id}", Guard::OrgAdmin},
       }},
      {"Exposure routes",
       {
           {"POST /api/orgs/{org}/expose", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/expose", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/expose/{id}", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/expose/{id}/renew", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/expose/{id}", Guard::OrgAdmin},
       }},
      {"Share link and metrics routes",
       {
           {"GET /api/orgs/{org}/mappings/{id}/shares", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/mappings/{id}/shares", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/mappings/{id}/shares/{share}", Guard::OrgAdmin},
           {"GET /metrics", Guard::Public},
       }},
      {"Alert routes",
       {
           {"GET /api/orgs/{org}/alerts", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/alerts/channels", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/alerts/channels/{id}", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/alerts/channels/{id}", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/alerts/channels/{id}/test", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/alerts/settings", Guard::OrgAdmin},
           {"PUT /api/orgs/{org}/alerts/traffic", Guard::OrgAdmin},
           {"GET /api/admin/alerts", Guard::ServerAdmin},
           {"POST /api/admin/alerts/channels", Guard::ServerAdmin},
           {"PUT /api/admin/alerts/channels/{id}", Guard::ServerAdmin},
           {"DELETE /api/admin/alerts/channels/{id}", Guard::ServerAdmin},
           {"POST /api/admin/alerts/channels/{id}/test", Guard::ServerAdmin},
       }},
      {"DMARC routes",
       {
           {"GET /api/orgs/{org}/dmarc", Guard::OrgAdmin},
           {"POST /api/orgs/{org}/dmarc", Guard::OrgAdmin},
           {"DELETE /api/orgs/{org}/dmarc/{domain}", Guard::OrgAdmin},
       }},
      {"Visitor sign-in routes",
       {
           {"GET /auth/r/{id}", Guard::Public},
           {"GET /auth/r/{id}/info", Guard::Public},
           {"POST /auth/r/{id}/password", Guard::Visitor},
           {"POST /auth/r/{id}/pin", Guard::Visitor},
           {"POST /auth/r/{id}/sso", Guard::Visitor},
           {"POST /auth/r/{id}/share", Guard::Visitor},
           {"POST /auth/r/{id}/email/start", Guard::Visitor},
           {"POST /auth/r/{id}/email/verify", Guard::Visitor},
           {"GET /api/me/resources", Guard::User},
       }},
      {"Update routes",
       {
           {"GET /api/admin/update", Guard::ServerAdmin},
           {"POST /api/admin/update/apply", Guard::ServerAdmin},
           {"GET /api/admin/update/status", Guard::ServerAdmin},
           {"GET /api/versions", Guard::User},
           {"POST /api/edges/{id}/update", Guard::ServerAdmin},
           {"GET /api/edges/{id}/update/log", Guard::ServerAdmin},
           {"POST /api/orgs/{org}/sites/{id}/update", Guard::OrgAdmin},
           {"GET /api/orgs/{org}/sites/{id}/update/log", Guard::OrgAdmin},
       }},
  };
  for (const Area& area : areas) {
    SCOPED_TRACE(area.name);
    EXPECT_EQ(guardsOf(ts.server(), area.guards), area.guards);
  }
}

TEST(RouteGuards, EveryCallerGetsTheAnswerOfTheRoutesGuard) {
  TestServer ts;
  std::string member = insertUser(ts, "member@example.com", "");
  std::string boss = insertUser(ts, "boss@example.com", "");
  std::string outsider = insertUser(ts, "outsider@example.com", "");
  std::string root = insertUser(ts, "root@example.com", "", true);
  changeState(ts, [&](state& st) {
    st.Orgs.push_back(Org{.ID = kOrg, .Name = "Acme"});
    st.Roles.push_back(Role{"0000000000a1", kOrg, "Admin", true, true});
    st.Roles.push_back(Role{"0000000000a2", kOrg, "Member", false, true});
    st.Members.push_back(Member{member, kOrg, "0000000000a2"});
    st.Members.push_back(Member{boss, kOrg, "0000000000a1"});
  });
  struct Who {
    Caller caller;
    std::string name;
    Headers headers;
  };
  const std::vector<Who> callers = {
      {Caller::Nobody, "nobody", {}},
      {Caller::Member, "plain member", cookieOf(insertSession(ts, member))},
      {Caller::OrgAdmin, "organization administrator", cookieOf(insertSession(ts, boss))},
      {Caller::Outsider, "user of no organization", cookieOf(insertSession(ts, outsider))},
      {Caller::ServerAdminUser, "server administrator", cookieOf(insertSession(ts, root))},
      {Caller::OrgKey, "organization key", bearerOf(insertKey(ts, kOrg, "ci").token())},
      {Caller::ServerKey, "server key", bearerOf(insertKey(ts, "", "ops").token())},
  };
  const std::map<std::string, std::string> params = {{"org", kOrg}, {"user", member}};
  // Every call starts from the same state, so a caller that passes and changes something (signs
  // out, deletes the organization) leaves nothing behind for the next.
  const state start = stateOf(ts);

  size_t tested = 0;
  for (const ApiRoute& route : routes(ts.server())) {
    if (!covered(route.pattern)) {
      continue;
    }
    ++tested;
    // Each {name} segment of the pattern becomes its value, or an id that names nothing.
    std::string path;
    for (size_t at = 0; at < route.pattern.size();) {
      size_t open = route.pattern.find('{', at);
      size_t close = route.pattern.find('}', open);
      if (open == std::string::npos || close == std::string::npos) {
        path += route.pattern.substr(at);
        break;
      }
      path += route.pattern.substr(at, open - at);
      auto value = params.find(route.pattern.substr(open + 1, close - open - 1));
      path += value == params.end() ? "0000000000ff" : value->second;
      at = close + 1;
    }
    const std::string body = route.method == "POST" || route.method == "PUT" ? "{}" : "";
    const Guard guard = route.guarded.guard;

    std::set<Outcome> refusals;
    for (const Who& w : callers) {
      if (auto o = expected(guard, w.caller); o && *o != Outcome::Passed) {
        refusals.insert(*o);
      }
    }
    for (const Who& w : callers) {
      std::string what = route.method + " " + path + " by " + w.name;
      std::optional<Outcome> want = expected(guard, w.caller);
      if (!want) {
        ADD_FAILURE() << what << ": no expectation for this guard";
        continue;
      }
      Outcome got = outcomeOf(ts.call(route.method, path, body, w.headers));
      if (*want == Outcome::Passed) {
        EXPECT_FALSE(refusals.contains(got)) << what << " was refused: " << nameOf(got);
      } else {
        EXPECT_EQ(nameOf(got), nameOf(*want)) << what;
      }
      changeState(ts, [&](state& st) { st = start; });
    }
  }
  EXPECT_GE(tested, 40u);
}

}  // namespace
}  // namespace lf::test
