// A change that reaches an organization's records while its request is between the guard and the
// save: the organization is deleted, or the caller loses the administrator's role. The request
// then answers as the guard would have, and nothing of it is stored.

#include <gtest/gtest.h>

#include <mutex>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"

namespace lf::test {
namespace {

// Runs one change, once, on the first request of the given method and path that the
// organization guard admits, before its handler goes on.
struct Midway {
  std::mutex mu;
  std::string method, path;
  std::function<void()> change;

  void arm(std::string m, std::string p, std::function<void()> c) {
    std::lock_guard lock(mu);
    method = std::move(m);
    path = std::move(p);
    change = std::move(c);
  }
  void operator()(const http::Request& req) {
    std::function<void()> run;
    {
      std::lock_guard lock(mu);
      if (req.method == method && req.path == path) {
        run = std::exchange(change, nullptr);
      }
    }
    if (run) {
      run();
    }
  }
};

Options withMidway(const std::shared_ptr<Midway>& midway) {
  Options o = TestServer::testOptions();
  o.AfterOrgGuard = [midway](const http::Request& req) { (*midway)(req); };
  return o;
}

struct Create {
  std::string what, rest, body;
};

// One create of each kind of organization record; each succeeds when nothing meets it midway.
std::vector<Create> creates(const std::string& memberRole) {
  return {
      {"a mapping with a password", "/mappings",
       R"({"proto":"tcp","edgeId":"e1","port":2222,"enabled":true,)"
       R"("targets":[{"siteId":"s1","host":"127.0.0.1","port":5432}],)"
       R"("auth":{"password":true},"newPassword":"correct-battery-staple"})"},
      {"a site", "/sites", R"({"name":"branch"})"},
      {"a domain", "/domains", R"({"name":"midway.example.net"})"},
      {"an API key", "/apikeys", R"({"name":"deploy"})"},
      {"a role", "/roles", R"({"name":"auditors"})"},
      {"an invitation", "/invites",
       R"({"email":"new@example.com","roleId":")" + memberRole + "\"}"},
      {"an alert channel", "/alerts/channels",
       R"({"name":"hook","kind":"webhook","target":"https://hooks.example.net/x",)"
       R"("format":"json","enabled":true})"},
      {"a DKIM key", "/dkim", R"({"domain":"midway.example.net","selector":"s1"})"},
  };
}

// Entity rows that mention the organization: its own, and every record of it.
size_t rowsOf(TestServer& ts, const std::string& orgID) {
  auto disk = openDisk(ts.dir());
  return std::stoul(
      column(disk, "SELECT count(*) FROM entities WHERE instr(data, '" + orgID + "') > 0").at(0));
}

struct Race {
  std::shared_ptr<Midway> midway = std::make_shared<Midway>();
  TwoOrgs f{TestServer(withMidway(midway))};
  std::string olgaID = insertUser(f.ts, "olga@example.com", "olga-password-1");
  Headers olga = cookieOf(insertSession(f.ts, olgaID));

  Race() {
    addEdgeSiteAndDomain(f.ts, f.other);
    insertMember(f.ts, olgaID, f.other, roleNamed(f.ts, f.other, "Admin"));
  }
  std::string memberRole() { return roleNamed(f.ts, f.other, "Member"); }
  // The change runs on `side`, opened here before the create's own connection.
  Reply post(const Create& c, const Headers& caller, std::function<void()> change) {
    EXPECT_EQ(side.call("GET", f.ts.url("/api/public")).status, 200);
    std::string path = f.path(c.rest, f.other);
    midway->arm("POST", path, std::move(change));
    return f.ts.call("POST", path, c.body, caller);
  }
  Reply sideCall(const std::string& method, const std::string& path, const std::string& body,
                 const Headers& caller) {
    return side.call(method, f.ts.url(path), body, caller);
  }

 private:
  KeptConnection side;
};

TEST(OrgMidway, ACreateMeetingTheDeletionOfItsOrganizationStoresNothing) {
  for (size_t i = 0; i < creates("").size(); ++i) {
    Race r;
    Create c = creates(r.memberRole()).at(i);
    Reply deleted;
    Reply created = r.post(c, r.f.admin, [&] {
      deleted = r.sideCall("DELETE", "/api/orgs/" + r.f.other, "", r.f.admin);
    });
    EXPECT_EQ(deleted.status, 200) << c.what;
    EXPECT_EQ(created.status, 404) << c.what;
    EXPECT_EQ(created.body, errorBody("No such organization")) << c.what;
    EXPECT_EQ(rowsOf(r.f.ts, r.f.other), 0u) << c.what;
  }
}

TEST(OrgMidway, ACreateByACallerWhoLostTheAdministratorRoleStoresNothing) {
  for (size_t i = 0; i < creates("").size(); ++i) {
    Race r;
    Create c = creates(r.memberRole()).at(i);
    std::string member = r.memberRole();
    size_t before = rowsOf(r.f.ts, r.f.other);
    Reply created = r.post(c, r.olga, [&] {
      Reply demoted =
          r.sideCall("PUT", r.f.path("/members/" + r.olgaID, r.f.other),
                     boost::json::serialize(boost::json::object{{"roleId", member}}), r.f.admin);
      EXPECT_EQ(demoted.status, 200) << demoted.body;
    });
    EXPECT_EQ(created.status, 403) << c.what;
    EXPECT_EQ(created.body, errorBody("Organization administrators only")) << c.what;
    EXPECT_EQ(rowsOf(r.f.ts, r.f.other), before) << c.what;
  }
}

}  // namespace
}  // namespace lf::test
