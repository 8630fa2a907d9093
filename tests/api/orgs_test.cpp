// Organizations, roles and members through the API: creation with the built-in roles, who sees
// which organization, renaming and the local-access flag, the deletion cascade, the role rules
// and the rule that an organization keeps an administrator.

#include <gtest/gtest.h>

#include <map>

#include "api/fixtures.hpp"
#include "server/state/entities.hpp"

namespace lf::test {
namespace {

const std::string kOrgAdminsOnly = "Organization administrators only";

Reply put(TestServer& ts, const std::string& path, const std::string& body, const Headers& h) {
  return ts.call("PUT", path, body, h);
}

// The ids keep the order of the reply, so comparing the result also checks the order of the list.
std::vector<std::string> idsOf(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& v : list.as_array()) {
    ids.emplace_back(v.at("id").as_string());
  }
  return ids;
}

// Every record key of every list and table of a state, by entity kind.
struct KeysByKind {
  // Borrowed: the state must outlive this visitor.
  const state* st;
  std::map<std::string, std::vector<std::string>> keys;

  // Kinds that hold a single value have no record keys, so they are left out of the result.
  template <class M>
  void single(std::string_view, M) {}
  template <class M, class F>
  void list(std::string_view kind, M member, F idOf) {
    // Indexing creates the entry even when the list is empty. A kind without records therefore
    // appears with no keys, and the deletion test can notice that its fixture lacks one.
    auto& out = keys[std::string(kind)];
    for (const auto& r : st->*member) {
      out.push_back(idOf(r));
    }
  }
  template <class M>
  void table(std::string_view kind, M member) {
    auto& out = keys[std::string(kind)];
    // Tables hold their key beside the record and not in it, so no function for the id is needed.
    for (const auto& kv : st->*member) {
      out.push_back(kv.first);
    }
  }
};

// The kinds come from visitKinds, so a kind added there takes part in the comparison without a
// change here.
std::map<std::string, std::vector<std::string>> keysOf(const state& st) {
  KeysByKind v{&st, {}};
  visitKinds(v);
  return v.keys;
}

// A record of the organization with only its identifiers set.
template <class T>
T owned(const std::string& id, const std::string& orgID) {
  // Works for any type with ID and OrgID members; the other fields keep their defaults.
  T r;
  r.ID = id;
  r.OrgID = orgID;
  return r;
}

// The starting epoch is a parameter so that a test can tell a mapping whose epoch was raised from
// one left alone.
model::Mapping mappingOf(const std::string& id, const std::string& orgID, int64_t epoch) {
  auto m = owned<model::Mapping>(id, orgID);
  m.AuthEpoch = epoch;
  return m;
}

model::Edge edgeOf(const std::string& id, std::vector<std::string> orgIDs) {
  model::Edge e;
  e.ID = id;
  e.OrgIDs = std::move(orgIDs);
  return e;
}

// One record of the organization in every list that organizations own; every key begins with
// the tag.
void addOrgRecords(state& st, const std::string& tag) {
  // The tag "a" gives the organization "a-org". The deletion test relies on these names both in
  // its request path and when it sorts the keys by their prefix.
  const std::string org = tag + "-org";
  const std::string mapping = tag + "-map";
  st.Orgs.push_back(Org{.ID = org, .Name = tag});
  st.Roles.push_back(Role{tag + "-role", org, "Admin", true, true});
  // The user named here has no record of its own. Users do not belong to an organization, and the
  // deletion test counts them among the kinds that stay.
  st.Members.push_back(Member{tag + "-user", org, tag + "-role"});
  st.Invites.push_back(owned<Invite>(tag + "-invite", org));
  st.APIKeys.push_back(owned<APIKey>(tag + "-key", org));
  st.Sites.push_back(owned<model::Site>(tag + "-site", org));
  st.Domains.push_back(owned<model::Domain>(tag + "-domain", org));
  st.Mappings.push_back(owned<model::Mapping>(mapping, org));
  // Secrets and totals are tied to the organization only through the mapping id used as their key,
  // so a deletion has to reach them by way of the mapping.
  st.Secrets[mapping] = Secret{"hash", ""};
  st.Totals[mapping] = Total{1, 2, 3};
  st.Shares.push_back(owned<ShareLink>(tag + "-share", org));
  st.Shares.back().MappingID = mapping;
  st.MailEgress.push_back(owned<model::MailEgress>(tag + "-relay", org));
  st.DKIM.push_back(owned<model::DKIMKey>(tag + "-dkim", org));
  st.Channels.push_back(owned<AlertChannel>(tag + "-channel", org));
  // Records that name the organization but are not its own.
  st.IdPs.push_back(owned<IdP>(tag + "-idp", org));
}

TEST(Orgs, NewOrganizationHasTheBuiltInRolesAndItsCreatorAsAdmin) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  std::string adminID = stateOf(ts).Users[0].ID;
  int64_t version = stateOf(ts).Version;

  // The blanks around the name are there to be trimmed: the reply, the state and the audit row all
  // hold "Acme".
  Reply made = ts.call("POST", "/api/orgs", R"({"name":"  Acme  "})", cookieOf(admin));
  EXPECT_EQ(made.status, 200);
  std::string acme(made.json().at("id").as_string());
  EXPECT_EQ(made.body, R"({"id":")" + acme + R"(","name":"Acme","allowLocal":false})" + "\n");
  EXPECT_EQ(stateOf(ts).Version, version) << "creating an organization is not an agent change";

  std::string adminRole = roleNamed(ts, acme, "Admin");
  std::string memberRole = roleNamed(ts, acme, "Member");
  // Role ids are generated, so they are looked up by name first and then built into the expected
  // body. Comparing whole bodies also fixes the field order and the closing newline.
  EXPECT_EQ(ts.call("GET", "/api/orgs/" + acme + "/roles", "", cookieOf(admin)).body,
            R"([{"id":")" + adminRole + R"(","orgId":")" + acme +
                R"(","name":"Admin","admin":true,"builtin":true},{"id":")" + memberRole +
                R"(","orgId":")" + acme + R"(","name":"Member","admin":false,"builtin":true}])" +
                "\n");
  EXPECT_EQ(ts.call("GET", "/api/orgs/" + acme + "/members", "", cookieOf(admin)).body,
            R"([{"userId":")" + adminID +
                R"(","email":"admin@example.com","name":"Admin","roleId":")" + adminRole +
                R"(","totp":false,"sso":false}])" + "\n");

  // An empty organization id makes this a key for the whole server, which may create
  // organizations.
  KeyToken ops = insertKey(ts, "", "ops");
  Reply byKey =
      ts.call("POST", "/api/orgs", R"({"name":"Robots","allowLocal":true})", bearerOf(ops.token()));
  EXPECT_EQ(byKey.status, 200);
  std::string robots(byKey.json().at("id").as_string());
  EXPECT_TRUE(byKey.json().at("allowLocal").as_bool());
  EXPECT_EQ(ts.call("GET", "/api/orgs/" + robots + "/members", "", cookieOf(admin)).body, "[]\n");
  // The state is searched as well because the member list leaves out memberships whose user does
  // not exist. A membership made for the key could be hidden there and still be stored.
  for (const Member& m : stateOf(ts).Members) {
    EXPECT_NE(m.OrgID, robots) << "a key is nobody to make a member of";
  }

  Reply blank = ts.call("POST", "/api/orgs", R"({"name":" "})", cookieOf(admin));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, errorBody("Name is required"));

  // The actor is the e-mail address for a session and "apikey:" with the key's name for a key. The
  // refused blank name adds no row.
  EXPECT_EQ(auditRows(ts, "org.create"),
            (std::vector<AuditRow>{{acme, "admin@example.com", "org.create", "Acme"},
                                   {robots, "apikey:ops", "org.create", "Robots"}}));
}

TEST(Orgs, ListShowsEachCallerWhatItMayReach) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  // The organization that exists right after setup comes first in the list, before the two created
  // here.
  std::string def = stateOf(ts).Orgs[0].ID;
  std::string a = createOrg(ts, cookieOf(admin), "A");
  std::string b = createOrg(ts, cookieOf(admin), "B");
  std::string member = insertUser(ts, "m@example.com", "");
  insertMember(ts, member, a, roleNamed(ts, a, "Member"));
  std::string outsider = insertUser(ts, "o@example.com", "");

  struct Case {
    std::string caller;
    Headers headers;
    std::vector<std::string> want;
  };
  // The expected ids stand in order of creation. A user without any organization gets an empty
  // list with status 200, not a refusal, and an organization's key sees that organization alone.
  const std::vector<Case> cases = {
      {"server administrator", cookieOf(admin), {def, a, b}},
      {"server key", bearerOf(insertKey(ts, "", "ops").token()), {def, a, b}},
      {"member of A", cookieOf(insertSession(ts, member)), {a}},
      {"user of no organization", cookieOf(insertSession(ts, outsider)), {}},
      {"key of B", bearerOf(insertKey(ts, b, "ci").token()), {b}},
  };
  for (const Case& c : cases) {
    Reply r = ts.call("GET", "/api/orgs", "", c.headers);
    EXPECT_EQ(r.status, 200) << c.caller;
    EXPECT_EQ(idsOf(r.json()), c.want) << c.caller;
  }
  // Having no credentials at all is different from having nothing to see: the answer is 401 and
  // not an empty list.
  Reply nobody = ts.call("GET", "/api/orgs");
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, errorBody("Sign in to continue."));
}

TEST(Orgs, UpdateRenamesAndOnlyServerAdministratorsSetLocalAccess) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  std::string acme = createOrg(ts, cookieOf(admin), "Acme");
  std::string boss = insertUser(ts, "boss@example.com", "");
  insertMember(ts, boss, acme, roleNamed(ts, acme, "Admin"));
  Headers bossH = cookieOf(insertSession(ts, boss));
  Headers keyH = bearerOf(insertKey(ts, acme, "ci").token());
  const std::string path = "/api/orgs/" + acme;

  // One request and the state expected after it. The steps work on the same organization in turn,
  // so name and flag carry over from the earlier steps, and a step cannot be moved without
  // changing those after it.
  struct Step {
    std::string caller;
    Headers headers;
    std::string body;
    long status;
    std::string reply;
    std::string name;
    bool allowLocal;
    int64_t versionRise;
  };
  const std::string localRefused = errorBody("Only a server administrator can change this");
  // A blank name keeps the old one, yet the save succeeds and raises the version. An organization
  // administrator who sends both fields is refused as a whole: "Hijack" is not stored, although
  // renaming alone is allowed. A null flag counts as not sent, so the key's last request goes
  // through as a plain rename.
  const std::vector<Step> steps = {
      {"admin, blank name", cookieOf(admin), R"({"name":"   "})", 200, kOKBody, "Acme", false, 1},
      {"admin, both", cookieOf(admin), R"({"name":" Renamed ","allowLocal":true})", 200, kOKBody,
       "Renamed", true, 1},
      {"org admin, both", bossH, R"({"name":"Hijack","allowLocal":false})", 403, localRefused,
       "Renamed", true, 0},
      {"org key, flag", keyH, R"({"allowLocal":false})", 403, localRefused, "Renamed", true, 0},
      {"org admin, name", bossH, R"({"name":"Mine"})", 200, kOKBody, "Mine", true, 1},
      {"org key, name", keyH, R"({"name":"Keyed","allowLocal":null})", 200, kOKBody, "Keyed", true,
       1},
  };
  for (const Step& s : steps) {
    // Read anew before each request, because the expected rise is relative: 1 for an accepted save
    // and 0 for a refused one.
    int64_t before = stateOf(ts).Version;
    Reply r = put(ts, path, s.body, s.headers);
    EXPECT_EQ(r.status, s.status) << s.caller;
    EXPECT_EQ(r.body, s.reply) << s.caller;
    state st = stateOf(ts);
    const Org* o = findIn(st.Orgs, acme);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Name, s.name) << s.caller;
    EXPECT_EQ(o->AllowLocal, s.allowLocal) << s.caller;
    EXPECT_EQ(st.Version, before + s.versionRise) << s.caller;
  }

  // Both callers may rename the organization, as the steps above show, but deleting it is kept for
  // server administrators.
  for (const Headers& h : {bossH, keyH}) {
    Reply r = ts.call("DELETE", path, "", h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("Server administrators only"));
  }
  EXPECT_NE(findIn(stateOf(ts).Orgs, acme), nullptr);
}

TEST(Orgs, DeleteRemovesEverythingOfTheOrganizationAndNothingElse) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  changeState(ts, [](state& st) {
    addOrgRecords(st, "a");
    addOrgRecords(st, "b");
    st.Edges.push_back(edgeOf("edge-a-only", {"a-org"}));
    st.Edges.push_back(edgeOf("edge-both", {"a-org", "b-org"}));
    st.Edges.push_back(edgeOf("edge-open", {}));
  });
  state before = stateOf(ts);
  // Kinds that organizations do not own keep every record.
  const std::vector<std::string> kept = {"user", "idp", "edge", "session"};
  auto want = keysOf(before);
  for (auto& [kind, keys] : want) {
    if (std::find(kept.begin(), kept.end(), kind) != kept.end()) {
      continue;
    }
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                            [](const std::string& k) { return k.starts_with("a-"); }))
        << "the fixture puts a record of the deleted organization into " << kind;
    std::erase_if(keys, [](const std::string& k) { return k.starts_with("a-"); });
  }

  Reply r = ts.call("DELETE", "/api/orgs/a-org", "", cookieOf(admin));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOKBody);
  auto check = [&](const char* when) {
    state st = stateOf(ts);
    EXPECT_EQ(keysOf(st), want) << when;
    EXPECT_EQ(st.Version, before.Version + 1) << when;
    std::map<std::string, std::vector<std::string>> edges;
    for (const model::Edge& e : st.Edges) {
      edges[e.ID] = e.OrgIDs;
    }
    EXPECT_EQ(edges, (std::map<std::string, std::vector<std::string>>{
                         {"edge-a-only", {"a-org"}}, {"edge-both", {"b-org"}}, {"edge-open", {}}}))
        << when;
    EXPECT_EQ(json::encode(st.Totals.at("b-map")), json::encode(before.Totals.at("b-map")));
  };
  check("at once");
  ts.restart();
  check("after a restart");
  EXPECT_EQ(ts.call("GET", "/api/orgs/a-org/roles", "", cookieOf(admin)).status, 404);
}

TEST(Roles, NamesAreUniqueAndBuiltInRolesAreFixed) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  std::string acme = createOrg(ts, cookieOf(admin), "Acme");
  std::string other = createOrg(ts, cookieOf(admin), "Other");
  const std::string roles = "/api/orgs/" + acme + "/roles";
  // The body also claims to be built in. That must be ignored: the role can be edited below, and
  // the final list shows it without the built-in mark. Its id is read back by name and not taken
  // from the request.
  ASSERT_EQ(
      ts.call("POST", roles, R"({"name":" Viewer ","id":"chosen","builtin":true})", cookieOf(admin))
          .body,
      kOKBody);
  std::string viewer = roleNamed(ts, acme, "Viewer");
  ASSERT_FALSE(viewer.empty());
  std::string held = roleNamed(ts, acme, "Member");
  insertMember(ts, insertUser(ts, "m@example.com", ""), acme, held);

  struct Case {
    std::string method, role, body;
    long status;
    std::string reply;
  };
  const std::string exists = errorBody("A role with that name exists");
  // Names clash without regard to case, so "viewer" and "ADMIN" are refused. A role does not clash
  // with itself, so "Viewer" may become "VIEWER". A role of another organization is answered with
  // the same 404 as an unknown id, although the caller administers the server.
  const std::vector<Case> cases = {
      {"POST", "", R"({"name":"viewer"})", 400, exists},
      {"POST", "", R"({"name":"ADMIN"})", 400, exists},
      {"POST", "", R"({"name":"  "})", 400, errorBody("Name is required")},
      {"PUT", viewer, R"({"name":"member"})", 400, exists},
      {"PUT", viewer, R"({"name":"VIEWER","admin":true})", 200, kOKBody},
      {"PUT", roleNamed(ts, acme, "Admin"), R"({"name":"Boss"})", 400,
       errorBody("Built-in roles can't be edited")},
      {"PUT", held, R"({"name":"Member"})", 400, errorBody("Built-in roles can't be edited")},
      {"PUT", "000000000000", R"({"name":"Ghost"})", 404, errorBody("No such role")},
      {"PUT", roleNamed(ts, other, "Member"), R"({"name":"Stolen"})", 404,
       errorBody("No such role")},
      {"DELETE", roleNamed(ts, acme, "Admin"), "", 400,
       errorBody("Built-in roles can't be deleted")},
      {"DELETE", "000000000000", "", 404, errorBody("No such role")},
      {"DELETE", roleNamed(ts, other, "Member"), "", 404, errorBody("No such role")},
  };
  for (const Case& c : cases) {
    // An empty role means the collection itself, which is the path for creating a role.
    std::string path = c.role.empty() ? roles : roles + "/" + c.role;
    Reply r = ts.call(c.method, path, c.body, cookieOf(admin));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.role << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.role << " " << c.body;
  }
  state st = stateOf(ts);
  std::vector<std::string> names;
  for (const Role& r : st.Roles) {
    if (r.OrgID == acme) {
      // Packs the flags into the name: "*" for an administrator role and "!" for a built-in one,
      // so "Admin*!" is both.
      names.push_back(r.Name + (r.Admin ? "*" : "") + (r.Builtin ? "!" : ""));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Admin*!", "Member!", "VIEWER*"}));
  // Just the two accepted saves are recorded, each with the name as it was saved. The refused
  // requests leave no row.
  EXPECT_EQ(auditRows(ts, "role.save"),
            (std::vector<AuditRow>{{acme, "admin@example.com", "role.save", "Viewer"},
                                   {acme, "admin@example.com", "role.save", "VIEWER"}}));
}

TEST(Roles, DeletingARoleFreesItFromMappingsAndSignsVisitorsOut) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  std::string acme = createOrg(ts, cookieOf(admin), "Acme");
  const std::string roles = "/api/orgs/" + acme + "/roles";
  ASSERT_EQ(ts.call("POST", roles, R"({"name":"Guests"})", cookieOf(admin)).body, kOKBody);
  std::string guests = roleNamed(ts, acme, "Guests");
  std::string user = insertUser(ts, "g@example.com", "");
  insertMember(ts, user, acme, guests);

  // The user still holds the role, so the deletion must be refused; otherwise the membership would
  // point at a role that no longer exists.
  Reply held = ts.call("DELETE", roles + "/" + guests, "", cookieOf(admin));
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.body, errorBody("That role still has members; move them first"));

  std::string plain = roleNamed(ts, acme, "Member");
  // Moves the member to another role directly in the state, so that the later epoch change can
  // come from nothing but the deletion of the role.
  changeState(ts, [&](state& st) {
    for (Member& m : st.Members) {
      if (m.UserID == user) {
        m.RoleID = plain;
      }
    }
    model::Mapping guarded = mappingOf("guarded", acme, 4);
    guarded.Auth.SSO = true;
    // The first entry shows that just the deleted role is taken out of the list and the others
    // remain.
    guarded.Auth.AllowedRoles = {"keep", guests};
    st.Mappings.push_back(guarded);
    // This mapping does not name the role, so its epoch has to stay at 4 while the guarded one
    // goes from 4 to 5.
    st.Mappings.push_back(mappingOf("open", acme, 4));
  });
  Reply gone = ts.call("DELETE", roles + "/" + guests, "", cookieOf(admin));
  EXPECT_EQ(gone.body, kOKBody);
  state st = stateOf(ts);
  EXPECT_TRUE(roleNamed(ts, acme, "Guests").empty());
  ASSERT_EQ(st.Mappings.size(), 2u);
  EXPECT_EQ(st.Mappings[0].Auth.AllowedRoles, std::vector<std::string>{"keep"});
  EXPECT_EQ(st.Mappings[0].AuthEpoch, 5);
  EXPECT_EQ(st.Mappings[1].AuthEpoch, 4);
}

// Epochs of the mappings in state order.
std::vector<int64_t> epochs(TestServer& ts) {
  std::vector<int64_t> out;
  // The loop keeps a temporary state alive because Mappings is a plain member of it. Reached
  // through a function call on the temporary, the list could be gone before the first pass.
  for (const model::Mapping& m : stateOf(ts).Mappings) {
    out.push_back(m.AuthEpoch);
  }
  return out;
}

TEST(Members, AnOrganizationKeepsAnAdministrator) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  KeyToken ops = insertKey(ts, "", "ops");
  Headers key = bearerOf(ops.token());
  // Created by a server key, so the organization starts without members.
  std::string acme = createOrg(ts, key, "Acme");
  std::string other = createOrg(ts, key, "Other");
  std::string adminRole = roleNamed(ts, acme, "Admin");
  std::string plainRole = roleNamed(ts, acme, "Member");
  std::string u1 = insertUser(ts, "u1@example.com", "");
  std::string u2 = insertUser(ts, "u2@example.com", "");
  std::string u3 = insertUser(ts, "u3@example.com", "");
  insertMember(ts, u1, acme, adminRole);
  insertMember(ts, u2, acme, adminRole);
  insertMember(ts, u3, acme, plainRole);
  changeState(ts, [&](state& st) {
    model::Mapping locked = mappingOf("locked", acme, 1);
    locked.Auth.Password = true;
    // Neither u2 nor any role is named here, yet the steps below expect the epoch to rise for u2
    // as well. A change of membership counts for this guarded mapping whether or not it lists the
    // user.
    locked.Auth.AllowedUsers = {u1, u3};
    st.Mappings.push_back(locked);
    st.Mappings.push_back(mappingOf("open", acme, 1));
    // Belongs to the other organization but lists u3, so it shows that removing u3 from one
    // organization leaves the mappings of another untouched.
    model::Mapping elsewhere = mappingOf("elsewhere", other, 1);
    elsewhere.Auth.Pin = true;
    elsewhere.Auth.AllowedUsers = {u3};
    st.Mappings.push_back(elsewhere);
  });
  const std::string members = "/api/orgs/" + acme + "/members/";
  const std::string needAdmin = errorBody("An organization needs at least one admin");
  auto role = [](const std::string& id) { return R"({"roleId":")" + id + R"("})"; };

  // The epochs are those expected after the step, in the order the mappings were added: locked,
  // open, elsewhere.
  struct Step {
    std::string what, method, user, body;
    long status;
    std::string reply;
    std::vector<int64_t> epochs;
  };
  // The order matters. Demoting u1 leaves u2 as the last administrator, which makes the next two
  // refusals possible, and u1 must be promoted again before u2 can be removed. The locked
  // mapping's epoch goes from 1 to 5 through the four accepted changes; refused steps leave it as
  // it was, and the other two mappings stay at 1.
  const std::vector<Step> steps = {
      {"demote one of two admins", "PUT", u1, role(plainRole), 200, kOKBody, {2, 1, 1}},
      {"demote the last admin", "PUT", u2, role(plainRole), 400, needAdmin, {2, 1, 1}},
      {"remove the last admin", "DELETE", u2, "", 400, needAdmin, {2, 1, 1}},
      {"role of another organization",
       "PUT",
       u3,
       role(roleNamed(ts, other, "Admin")),
       404,
       errorBody("No such member or role"),
       {2, 1, 1}},
      {"unknown role",
       "PUT",
       u3,
       role("000000000000"),
       404,
       errorBody("No such member or role"),
       {2, 1, 1}},
      {"not a member",
       "PUT",
       "000000000000",
       role(plainRole),
       404,
       errorBody("No such member or role"),
       {2, 1, 1}},
      {"remove a plain member", "DELETE", u3, "", 200, kOKBody, {3, 1, 1}},
      {"remove a non-member", "DELETE", u3, "", 404, errorBody("No such member"), {3, 1, 1}},
      {"promote", "PUT", u1, role(adminRole), 200, kOKBody, {4, 1, 1}},
      {"remove one of two admins", "DELETE", u2, "", 200, kOKBody, {5, 1, 1}},
  };
  for (const Step& s : steps) {
    Reply r = ts.call(s.method, members + s.user, s.body, cookieOf(admin));
    EXPECT_EQ(r.status, s.status) << s.what;
    EXPECT_EQ(r.body, s.reply) << s.what;
    EXPECT_EQ(epochs(ts), s.epochs) << s.what;
  }
  state st = stateOf(ts);
  // Removing u3 took it out of this list. The entry for u1 outlived both the demotion and the
  // promotion, since a change of role is not a removal.
  EXPECT_EQ(st.Mappings[0].Auth.AllowedUsers, std::vector<std::string>{u1});
  EXPECT_EQ(st.Mappings[2].Auth.AllowedUsers, std::vector<std::string>{u3});
  const std::string actor(kAdminEmail);
  // The detail names the new role by its name and not by its id. The refused changes are absent.
  EXPECT_EQ(auditRows(ts, "member.role"),
            (std::vector<AuditRow>{{acme, actor, "member.role", u1 + " -> Member"},
                                   {acme, actor, "member.role", u1 + " -> Admin"}}));
  EXPECT_EQ(auditRows(ts, "member.remove"),
            (std::vector<AuditRow>{{acme, actor, "member.remove", u3},
                                   {acme, actor, "member.remove", u2}}));

  // Members who all joined with a plain role: none of them may leave.
  std::string p = insertUser(ts, "p@example.com", "");
  insertMember(ts, p, other, roleNamed(ts, other, "Member"));
  // The organization was created by a key and has no administrator at all. The rule looks at who
  // would remain, so even a plain member's removal is refused, although it takes no administrator
  // away.
  Reply stuck = ts.call("DELETE", "/api/orgs/" + other + "/members/" + p, "", key);
  EXPECT_EQ(stuck.status, 400);
  EXPECT_EQ(stuck.body, needAdmin);
}

TEST(Members, ListIsSortedByEmailAndSkipsDeletedUsers) {
  TestServer ts;
  std::string admin = adminCookie(ts);
  // Created with a server key, so no creator joins and the list holds just the members added
  // below.
  std::string acme = createOrg(ts, bearerOf(insertKey(ts, "", "ops").token()), "Acme");
  std::string role = roleNamed(ts, acme, "Member");
  std::vector<std::string> ids;
  // Added out of alphabetical order, so a list in order of insertion would fail. The positions in
  // ids are 0 for zed, 1 for amy, 2 for gone and 3 for mia.
  for (const std::string email :
       {"zed@example.com", "amy@example.com", "gone@example.com", "mia@example.com"}) {
    ids.push_back(insertUser(ts, email, ""));
    insertMember(ts, ids.back(), acme, role);
  }
  changeState(ts, [&](state& st) {
    // Takes the user out of the state directly and leaves the membership in place, which is the
    // leftover the list has to skip.
    std::erase_if(st.Users, [&](const User& u) { return u.ID == ids[2]; });
    for (User& u : st.Users) {
      if (u.ID == ids[3]) {
        // The two settings behind the "totp" and "sso" flags: a second factor switched on, and a
        // link to an identity provider.
        u.TOTPEnabled = true;
        u.IdP = "corp";
      }
    }
  });
  // Builds one expected entry. The name is the part of the address before the "@", and one
  // argument sets both flags because mia has both and the others neither.
  auto entry = [&](const std::string& id, const std::string& name, bool flags) {
    std::string f = flags ? "true" : "false";
    return R"({"userId":")" + id + R"(","email":")" + name + R"(@example.com","name":")" + name +
           R"(","roleId":")" + role + R"(","totp":)" + f + R"(,"sso":)" + f + "}";
  };
  Reply r = ts.call("GET", "/api/orgs/" + acme + "/members", "", cookieOf(admin));
  EXPECT_EQ(r.status, 200);
  // Sorted by address this gives amy, mia, zed; the fourth membership does not appear.
  EXPECT_EQ(r.body, "[" + entry(ids[1], "amy", false) + "," + entry(ids[3], "mia", true) + "," +
                        entry(ids[0], "zed", false) + "]\n");
}

}  // namespace
}  // namespace lf::test
