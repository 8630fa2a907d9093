#pragma once
// Protected mappings put straight into the store for the visitor sign-in tests: an edge with a
// hand-off key, the default organization's mapping "Wiki" with a stored password and PIN, and
// helpers that post to the sign-in routes and read the hand-off token back.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "api/fixtures.hpp"
#include "base/bcrypt.hpp"
#include "lib/authtoken/authtoken.hpp"

namespace lf::test {

inline constexpr std::string_view kEdgeKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view kWikiPassword = "wiki pass";
inline constexpr std::string_view kWikiPin = "4321";

struct Visitors : ::testing::Test {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;

  explicit Visitors(Options options = TestServer::testOptions()) : ts(std::move(options)) {
    auto password = bcryptHash(kWikiPassword);
    auto pin = bcryptHash(kWikiPin);
    changeState(ts, [&](state& st) {
      model::Edge e;
      e.ID = "e1";
      e.Name = "edge";
      e.AuthKey = std::string(kEdgeKey);
      st.Edges.push_back(e);
      model::Mapping m = mapping("m1", "Wiki", "wiki.example.com");
      m.Auth.Password = m.Auth.Pin = true;
      st.Mappings.push_back(m);
      st.Secrets[m.ID] = Secret{*password, *pin};
    });
  }

  // An enabled http mapping of the default organization on port 80 of edge "e1", no method on.
  model::Mapping mapping(const std::string& id, const std::string& name,
                         const std::string& host) const {
    model::Mapping m;
    m.ID = id;
    m.OrgID = org;
    m.Name = name;
    m.Proto = "http";
    m.EdgeID = "e1";
    m.Port = 80;
    m.Hostname = host;
    m.Enabled = true;
    return m;
  }
  void add(const model::Mapping& m) {
    changeState(ts, [&](state& st) { st.Mappings.push_back(m); });
  }

  // POST /auth/r/{id}/{method} with the fields and, unless given, the mapping's own return.
  Reply post(const std::string& id, const std::string& method, boost::json::object body,
             const Headers& headers = {}) {
    if (!body.contains("return")) {
      body["return"] = "http://wiki.example.com/docs?a=1";
    }
    return ts.call("POST", "/auth/r/" + id + "/" + method, boost::json::serialize(body), headers);
  }

  // The claims of the token in a redirect reply, checked under the edge key for the mapping at
  // its current epoch; an error when the reply is no such hand-off.
  Result<authtoken::Token> handedOver(const Reply& r, const std::string& id) {
    if (r.status != 200 || !r.json().is_object() || !r.json().as_object().contains("redirect")) {
      return fail("no redirect in " + std::to_string(r.status) + " " + r.body);
    }
    std::string to(r.json().at("redirect").as_string());
    size_t t = to.find("?t=");
    size_t amp = to.find("&r=");
    if (t == std::string::npos || amp == std::string::npos) {
      return fail("no token in " + to);
    }
    state st = stateOf(ts);
    const model::Mapping* m = findIn(st.Mappings, id);
    return authtoken::Verify(kEdgeKey, to.substr(t + 3, amp - t - 3), id, m ? m->AuthEpoch : -1,
                             Time::now());
  }
  // The subject handed over, or why there is none.
  std::string subjectOf(const Reply& r, const std::string& id) {
    auto claims = handedOver(r, id);
    return claims ? claims->Sub : claims.error().message();
  }
};

}  // namespace lf::test
