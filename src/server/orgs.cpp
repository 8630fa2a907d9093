// Organizations, their roles and their members, with the rule that an organization keeps at
// least one administrator through role changes and removals.

#include <algorithm>

#include "base/text.hpp"
#include "server/reply.hpp"
#include "server/server.hpp"

namespace lf {

namespace {

// Creates, lists, changes and deletes organizations, roles and memberships by editing the shared
// lists in st. A handler with a request body decodes it before taking mu, then looks up its
// records, refuses with an error reply, or changes them and calls save() or bump() before
// answering. The list handlers copy what they need under the lock and write the reply after
// releasing it. Members point to roles by ID, and mappings name both roles and users in their
// access lists, so removing either also has to clean the mappings. The helpers ending in Locked
// expect the caller to hold mu.
struct OrgInput {
  std::string Name;
  // Optional so that a field left out differs from an explicit false: createOrg reads absence as
  // false, updateOrg as no change.
  std::optional<bool> AllowLocal;
};
// The pointer parameter is unnamed and only selects the overload by type; the tuple ties each JSON
// name to its member.
constexpr auto fieldsOf(const OrgInput*) {
  return std::tuple{json::field("name", &OrgInput::Name),
                    json::field("allowLocal", &OrgInput::AllowLocal)};
}

struct RoleInput {
  std::string Name;
  bool Admin = false;
};
constexpr auto fieldsOf(const RoleInput*) {
  return std::tuple{json::field("name", &RoleInput::Name), json::field("admin", &RoleInput::Admin)};
}

struct MemberRoleInput {
  std::string RoleID;
};
constexpr auto fieldsOf(const MemberRoleInput*) {
  return std::tuple{json::field("roleId", &MemberRoleInput::RoleID)};
}

struct MemberView {
  std::string UserID, Email, Name, RoleID;
  bool TOTP = false, SSO = false;
};
constexpr auto fieldsOf(const MemberView*) {
  using json::field;
  return std::tuple{field("userId", &MemberView::UserID), field("email", &MemberView::Email),
                    field("name", &MemberView::Name),     field("roleId", &MemberView::RoleID),
                    field("totp", &MemberView::TOTP),     field("sso", &MemberView::SSO)};
}

// Works on any list whose entries have an OrgID. Tables keyed by entry ID must be cleared before
// this runs, as the IDs are gone afterwards.
template <class T>
void eraseOfOrg(std::vector<T>& list, std::string_view orgID) {
  std::erase_if(list, [&](const T& r) { return r.OrgID == orgID; });
}

}  // namespace

// Adds the organization with its two built-in roles, but no member and no save; createOrg does
// both. The results are copies, so later growth of the lists can't invalidate them.
std::pair<Org, Role> Server::newOrgLocked(std::string_view name, bool allowLocal) {
  Org org;
  org.ID = newID();
  org.Name = std::string(name);
  org.AllowLocal = allowLocal;
  Role admin{newID(), org.ID, "Admin", true, true};
  Role member{newID(), org.ID, "Member", false, true};
  st.Orgs.push_back(org);
  st.Roles.push_back(admin);
  st.Roles.push_back(member);
  return {org, admin};
}

// Counts the organization's administrators as if leaveOut had already gone, so callers can test a
// demotion or removal before making it. A member whose role can't be found counts as no
// administrator.
int64_t Server::adminCountLocked(std::string_view orgID, std::string_view leaveOut) {
  int64_t n = 0;
  for (const Member& m : st.Members) {
    if (m.OrgID != orgID || m.UserID == leaveOut) {
      continue;
    }
    const Role* r = findRoleLocked(m.RoleID);
    n += r != nullptr && r->Admin ? 1 : 0;
  }
  return n;
}

// Raises the epoch of the organization's protected mappings only. It doesn't save, so callers run
// it after their change and before bump().
void Server::revokeOrgVisitorsLocked(std::string_view orgID) {
  for (model::Mapping& m : st.Mappings) {
    if (m.OrgID == orgID && m.Auth.Protected()) {
      ++m.AuthEpoch;
    }
  }
}

void Server::listOrgs(http::Request& req, http::Response& res) {
  auto p = principalFrom(req);
  if (!p) {
    fail(res, 401, "Sign in to continue.");
    return;
  }
  std::vector<Org> list;
  {
    std::lock_guard lock(mu);
    for (const Org& o : st.Orgs) {
      // A server administrator sees all organizations, an API key its own, and a user those they
      // belong to. The membership lookup is skipped when the principal has no user ID.
      bool visible = p->User.ServerAdmin || (p->Key && p->Key->OrgID == o.ID) ||
                     (!p->User.ID.empty() && memberLocked(p->User.ID, o.ID) != nullptr);
      if (visible) {
        list.push_back(o);
      }
    }
  }
  writeJSON(res, 200, list);
}

void Server::createOrg(http::Request& req, http::Response& res, const principal& p) {
  OrgInput in;
  if (!decode(res, req, in) || !requireName(res, in.Name)) {
    return;
  }
  Org org;
  {
    std::lock_guard lock(mu);
    auto [created, adminRole] = newOrgLocked(in.Name, in.AllowLocal.value_or(false));
    org = created;
    // A principal without a user ID creates an organization that starts with no members.
    if (!p.User.ID.empty()) {
      st.Members.push_back(Member{p.User.ID, org.ID, adminRole.ID});
    }
    (void)save();
  }
  audit(org.ID, p.User.Email, "org.create", org.Name);
  writeJSON(res, 200, org);
}

void Server::updateOrg(http::Request& req, http::Response& res, const orgCtx& ctx) {
  OrgInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // Tests whether the field was sent, not its value: even allowLocal false is refused for anyone
  // but a server administrator.
  if (in.AllowLocal && !ctx.User.ServerAdmin) {
    fail(res, 403, "only a server administrator can change this");
    return;
  }
  std::lock_guard lock(mu);
  Org* org = findOrgLocked(ctx.Org.ID);
  if (org == nullptr) {
    fail(res, 404, "no such organization");
    return;
  }
  // A blank name keeps the current one, so a request can change allowLocal alone.
  if (std::string name = trimmed(in.Name); !name.empty()) {
    org->Name = name;
  }
  if (in.AllowLocal) {
    org->AllowLocal = *in.AllowLocal;
  }
  bump();
  writeOK(res);
}

void Server::deleteOrg(http::Request&, http::Response& res, const orgCtx& ctx) {
  if (!ctx.User.ServerAdmin) {
    fail(res, 403, "server administrators only");
    return;
  }
  std::lock_guard lock(mu);
  const std::string& id = ctx.Org.ID;
  std::erase_if(st.Orgs, [&](const Org& o) { return o.ID == id; });
  eraseOfOrg(st.Roles, id);
  eraseOfOrg(st.Members, id);
  eraseOfOrg(st.Invites, id);
  eraseOfOrg(st.APIKeys, id);
  // These tables are keyed by site ID, so they are cleared while st.Sites still tells which sites
  // belong to the organization. The relays and mappings below follow the same order.
  for (const model::Site& s : st.Sites) {
    if (s.OrgID == id) {
      containers.erase(s.ID);
      discovered.erase(s.ID);
    }
  }
  eraseOfOrg(st.Sites, id);
  eraseOfOrg(st.Domains, id);
  eraseOfOrg(st.Shares, id);
  for (const model::MailEgress& relay : st.MailEgress) {
    if (relay.OrgID == id) {
      mailStatus.erase(relay.ID);
      mailChecks.erase(relay.ID);
    }
  }
  eraseOfOrg(st.MailEgress, id);
  eraseOfOrg(st.DKIM, id);
  eraseOfOrg(st.Channels, id);
  for (const model::Mapping& m : st.Mappings) {
    if (m.OrgID == id) {
      st.Secrets.erase(m.ID);
      st.Totals.erase(m.ID);
      status.erase(m.ID);
      expose.erase(m.ID);
    }
  }
  eraseOfOrg(st.Mappings, id);
  // An edge can list several organizations, so it stays and only this ID is taken off its list.
  for (model::Edge& e : st.Edges) {
    std::erase(e.OrgIDs, id);
  }
  bump();
  writeOK(res);
}

void Server::listRoles(http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<Role> list;
  {
    std::lock_guard lock(mu);
    std::copy_if(st.Roles.begin(), st.Roles.end(), std::back_inserter(list),
                 [&](const Role& r) { return r.OrgID == ctx.Org.ID; });
  }
  writeJSON(res, 200, list);
}

void Server::saveRole(http::Request& req, http::Response& res, const orgCtx& ctx) {
  RoleInput in;
  if (!decode(res, req, in) || !requireName(res, in.Name)) {
    return;
  }
  const std::string& name = in.Name;
  std::string roleID(req.param("role"));
  std::lock_guard lock(mu);
  // Names are compared without regard to case, so a new "admin" clashes with the built-in "Admin".
  // The role being edited is skipped, which lets "ops" be renamed to "Ops".
  for (const Role& r : st.Roles) {
    if (r.OrgID == ctx.Org.ID && r.ID != roleID && lower(r.Name) == lower(name)) {
      fail(res, 400, "a role with that name exists");
      return;
    }
  }
  if (!roleID.empty()) {
    Role* r = findRoleLocked(roleID);
    // A role of another organization gets the same answer as one that doesn't exist.
    if (r == nullptr || r->OrgID != ctx.Org.ID) {
      fail(res, 404, "no such role");
      return;
    }
    if (r->Builtin) {
      fail(res, 400, "built-in roles can't be edited");
      return;
    }
    r->Name = name;
    r->Admin = in.Admin;
  } else {
    st.Roles.push_back(Role{newID(), ctx.Org.ID, name, in.Admin, false});
  }
  (void)save();
  audit(ctx.Org.ID, ctx.Actor, "role.save", name);
  writeOK(res);
}

void Server::deleteRole(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string roleID(req.param("role"));
  std::lock_guard lock(mu);
  Role* r = findRoleLocked(roleID);
  if (r == nullptr || r->OrgID != ctx.Org.ID) {
    fail(res, 404, "no such role");
    return;
  }
  if (r->Builtin) {
    fail(res, 400, "built-in roles can't be deleted");
    return;
  }
  // Since only a role without members can go, deleting one never changes the administrator count.
  if (std::any_of(st.Members.begin(), st.Members.end(),
                  [&](const Member& m) { return m.RoleID == roleID; })) {
    fail(res, 400, "that role still has members; move them first");
    return;
  }
  std::erase_if(st.Roles, [&](const Role& x) { return x.ID == roleID; });
  // A leftover ID would make validateMapping refuse the mapping at its next change, as checkAccess
  // accepts only roles that exist in the organization.
  for (model::Mapping& m : st.Mappings) {
    std::erase(m.Auth.AllowedRoles, roleID);
  }
  revokeOrgVisitorsLocked(ctx.Org.ID);
  bump();
  writeOK(res);
}

void Server::listMembers(http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<MemberView> list;
  {
    std::lock_guard lock(mu);
    for (const Member& m : st.Members) {
      // Users are looked up only for this organization's members; a membership whose user record
      // is missing is left out of the list.
      const User* u = m.OrgID == ctx.Org.ID ? findUserLocked(m.UserID) : nullptr;
      if (u != nullptr) {
        list.push_back({u->ID, u->Email, u->Name, m.RoleID, u->TOTPEnabled, !u->IdP.empty()});
      }
    }
  }
  std::sort(list.begin(), list.end(),
            [](const MemberView& a, const MemberView& b) { return a.Email < b.Email; });
  writeJSON(res, 200, list);
}

void Server::setMemberRole(http::Request& req, http::Response& res, const orgCtx& ctx) {
  MemberRoleInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string userID(req.param("user"));
  std::lock_guard lock(mu);
  Member* m = memberLocked(userID, ctx.Org.ID);
  const Role* r = findRoleLocked(in.RoleID);
  if (m == nullptr || r == nullptr || r->OrgID != ctx.Org.ID) {
    fail(res, 404, "no such member or role");
    return;
  }
  // Moving to an administrator role needs no count. Otherwise someone else must be one: with
  // administrators A and B, demoting A counts 1 and passes, then demoting B counts 0 and is
  // refused.
  if (!r->Admin && adminCountLocked(ctx.Org.ID, userID) == 0) {
    fail(res, 400, "an organization needs at least one admin");
    return;
  }
  m->RoleID = r->ID;
  revokeOrgVisitorsLocked(ctx.Org.ID);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "member.role", userID + " -> " + r->Name);
  writeOK(res);
}

void Server::removeMember(http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string userID(req.param("user"));
  std::lock_guard lock(mu);
  if (memberLocked(userID, ctx.Org.ID) == nullptr) {
    fail(res, 404, "no such member");
    return;
  }
  // Removing an ordinary member passes as long as an administrator exists, since leaving that
  // member out doesn't lower the count.
  if (adminCountLocked(ctx.Org.ID, userID) == 0) {
    fail(res, 400, "an organization needs at least one admin");
    return;
  }
  std::erase_if(st.Members,
                [&](const Member& m) { return m.UserID == userID && m.OrgID == ctx.Org.ID; });
  // Only this organization's mappings are touched, because the same user may still belong to
  // others. As with roles, checkAccess would refuse a listed user who is no longer a member.
  for (model::Mapping& mp : st.Mappings) {
    if (mp.OrgID == ctx.Org.ID) {
      std::erase(mp.Auth.AllowedUsers, userID);
    }
  }
  revokeOrgVisitorsLocked(ctx.Org.ID);
  bump();
  audit(ctx.Org.ID, ctx.Actor, "member.remove", userID);
  writeOK(res);
}

}  // namespace lf
