// Organizations, their roles and their members, with the rule that an organization keeps at
// least one administrator through role changes and removals.

#include <algorithm>

#include "base/text.hpp"
#include "server/accounts/orgs.hpp"

#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

// AllowLocal is optional to tell "not sent" from "false": createOrg takes a missing value as
// false, updateOrg leaves the setting as it is.
struct OrgInput {
  std::string Name;
  std::optional<bool> AllowLocal;
};
// The pointer is never read; its type alone picks the overload for the struct.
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

// A chosen subset of the user's record, so that nothing else of it reaches the member list. SSO
// means the account has a provider link.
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

}  // namespace

// Adds the organization with its two built-in roles and marks all three, but saves nothing: the
// caller holds the lock and must save. It makes nobody a member; the Admin role is returned so
// that the caller can. The Member role is the one a new single sign-on account falls back to.
std::pair<Org, Role> newOrgLocked(Server& srv, std::string_view name, bool allowLocal) {
  Org org;
  org.ID = newID();
  org.Name = std::string(name);
  org.AllowLocal = allowLocal;
  Role admin{newID(), org.ID, "Admin", true, true};
  Role member{newID(), org.ID, "Member", false, true};
  srv.st.Orgs.push_back(org);
  srv.st.Roles.push_back(admin);
  srv.st.Roles.push_back(member);
  srv.touched.add(org);
  srv.touched.add(admin);
  srv.touched.add(member);
  return {org, admin};
}

// Counts as if leaveOut were already gone, which lets callers test a change before making it. With
// administrators A and B, leaving out A gives 1; with A alone it gives 0. A member whose role is
// not found does not count.
int64_t adminCountLocked(Server& srv, std::string_view orgID, std::string_view leaveOut) {
  int64_t n = 0;
  for (const Member& m : srv.st.Members) {
    if (m.OrgID != orgID || m.UserID == leaveOut) {
      continue;
    }
    const Role* r = findByID(srv.st.Roles, m.RoleID);
    n += r != nullptr && r->Admin ? 1 : 0;
  }
  return n;
}

void revokeOrgVisitorsLocked(Server& srv, std::string_view orgID) {
  for (model::Mapping& m : srv.st.Mappings) {
    if (m.OrgID == orgID && m.Auth.Protected()) {
      // Protected mappings only; an epoch of 4 becomes 5. The mapping is just marked here, and the
      // caller saves it together with its own change.
      ++m.AuthEpoch;
      srv.touched.add(m);
    }
  }
}

void listOrgs(Server& srv, http::Request& req, http::Response& res) {
  auto p = signedInCaller(srv, req, res);
  if (!p) {
    return;
  }
  std::vector<Org> list;
  {
    MutexLock lock(srv.mu);
    for (const Org& o : srv.st.Orgs) {
      // A server administrator sees all organizations, an API key its own, and a user those they
      // belong to. The test for an empty user ID keeps a caller without an account out of the
      // member lookup.
      bool visible = p->User.ServerAdmin || (p->Key && p->Key->OrgID == o.ID) ||
                     (!p->User.ID.empty() && findMember(srv.st, p->User.ID, o.ID) != nullptr);
      if (visible) {
        list.push_back(o);
      }
    }
  }
  writeJSON(res, 200, list);
}

void createOrg(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  OrgInput in;
  if (!decode(res, req, in) || !requireName(res, in.Name)) {
    return;
  }
  Org org;
  {
    // The lock ends with this block; the organization is copied out so that the audit entry and
    // the answer can use it afterwards.
    WriteLock lock(srv);
    auto [created, adminRole] = newOrgLocked(srv, in.Name, in.AllowLocal.value_or(false));
    org = created;
    // A caller without an account, whose user ID is empty, cannot be a member, so the organization
    // then starts with no members.
    if (!p.User.ID.empty()) {
      srv.st.Members.push_back(Member{p.User.ID, org.ID, adminRole.ID});
      srv.touched.add(srv.st.Members.back());
    }
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit(org.ID, p.User.Email, "org.create", org.Name);
  writeJSON(res, 200, org);
}

void updateOrg(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  OrgInput in;
  if (!decode(res, req, in)) {
    return;
  }
  if (!withinBounds(res, {textBound("name", trimmed(in.Name))})) {
    return;
  }
  // Sending the field at all needs a server administrator, even when its value would change
  // nothing.
  if (in.AllowLocal && !ctx.User.ServerAdmin) {
    fail(res, 403, "only a server administrator can change this");
    return;
  }
  WriteLock lock(srv);
  // The context was made before the lock was taken, so the organization and the caller's right to
  // it are checked again under it. The other writing handlers here do the same.
  Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  // A missing or blank name keeps the old one, so a request may change allowLocal alone.
  if (std::string name = trimmed(in.Name); !name.empty()) {
    org->Name = name;
  }
  if (in.AllowLocal) {
    org->AllowLocal = *in.AllowLocal;
  }
  srv.touched.add(*org);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  writeOK(res);
}

void deleteOrg(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  // Access to the organization through the context is not enough for this one.
  if (!ctx.User.ServerAdmin) {
    fail(res, 403, "server administrators only");
    return;
  }
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  deleteOrgLocked(srv, ctx.Org.ID);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  writeOK(res);
}

void listRoles(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<Role> list;
  {
    MutexLock lock(srv.mu);
    std::copy_if(srv.st.Roles.begin(), srv.st.Roles.end(), std::back_inserter(list),
                 [&](const Role& r) { return r.OrgID == ctx.Org.ID; });
  }
  writeJSON(res, 200, list);
}

// Creates a role when the route gives no role ID and edits the named one otherwise.
void saveRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  RoleInput in;
  if (!decode(res, req, in) || !requireName(res, in.Name)) {
    return;
  }
  const std::string& name = in.Name;
  std::string roleID(req.param("role"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  for (const Role& r : srv.st.Roles) {
    // Names are compared without regard to case, and the role itself is skipped, so "ops" can be
    // renamed "Ops" but a second "OPS" is refused.
    if (r.OrgID == ctx.Org.ID && r.ID != roleID && lower(r.Name) == lower(name)) {
      fail(res, 400, "a role with that name exists");
      return;
    }
  }
  if (!roleID.empty()) {
    Role* r = findByID(srv.st.Roles, roleID);
    // A role of another organization gets the same answer as a missing one, so the caller does not
    // learn that it exists.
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
    srv.touched.add(*r);
  } else {
    srv.st.Roles.push_back(Role{newID(), ctx.Org.ID, name, in.Admin, false});
    srv.touched.add(srv.st.Roles.back());
  }
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "role.save", name);
  writeOK(res);
}

void deleteRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string roleID(req.param("role"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  Role* r = findByID(srv.st.Roles, roleID);
  if (r == nullptr || r->OrgID != ctx.Org.ID) {
    fail(res, 404, "no such role");
    return;
  }
  if (r->Builtin) {
    fail(res, 400, "built-in roles can't be deleted");
    return;
  }
  // Otherwise these members would keep the ID of a role that is gone, and adminCountLocked would
  // no longer find it.
  if (std::any_of(srv.st.Members.begin(), srv.st.Members.end(),
                  [&](const Member& m) { return m.RoleID == roleID; })) {
    fail(res, 400, "that role still has members; move them first");
    return;
  }
  // Must come before the erase: r points into the vector, and erasing moves its elements.
  srv.touched.removed(*r);
  std::erase_if(srv.st.Roles, [&](const Role& x) { return x.ID == roleID; });
  // Takes the role off the mappings that admit it, so no list keeps a dead ID; only mappings that
  // really held it are marked.
  for (model::Mapping& m : srv.st.Mappings) {
    if (std::erase(m.Auth.AllowedRoles, roleID) > 0) {
      srv.touched.add(m);
    }
  }
  revokeOrgVisitorsLocked(srv, ctx.Org.ID);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  writeOK(res);
}

void listMembers(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<MemberView> list;
  {
    MutexLock lock(srv.mu);
    for (const Member& m : srv.st.Members) {
      // The user is looked up only for members of this organization, and a membership whose user
      // is not found is left out.
      const User* u = m.OrgID == ctx.Org.ID ? findByID(srv.st.Users, m.UserID) : nullptr;
      if (u != nullptr) {
        list.push_back({u->ID, u->Email, u->Name, m.RoleID, u->TOTPEnabled, !u->IdP.empty()});
      }
    }
  }
  // Sorting works on the copied rows, so it needs no lock.
  std::sort(list.begin(), list.end(),
            [](const MemberView& a, const MemberView& b) { return a.Email < b.Email; });
  writeJSON(res, 200, list);
}

void setMemberRole(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  MemberRoleInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string userID(req.param("user"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  Member* m = findMember(srv.st, userID, ctx.Org.ID);
  const Role* r = findByID(srv.st.Roles, in.RoleID);
  if (m == nullptr || r == nullptr || r->OrgID != ctx.Org.ID) {
    fail(res, 404, "no such member or role");
    return;
  }
  // Tested before the change, with this member left out. If A is the only administrator, moving A
  // to an ordinary role finds 0 others and is refused, while moving B between ordinary roles finds
  // A and passes.
  if (!r->Admin && adminCountLocked(srv, ctx.Org.ID, userID) == 0) {
    fail(res, 400, "an organization needs at least one admin");
    return;
  }
  m->RoleID = r->ID;
  srv.touched.add(*m);
  // Mappings can admit people by role, so a changed role also raises the epochs of the protected
  // ones.
  revokeOrgVisitorsLocked(srv, ctx.Org.ID);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "member.role", userID + " -> " + r->Name);
  writeOK(res);
}

void removeMember(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string userID(req.param("user"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  const Member* member = findMember(srv.st, userID, ctx.Org.ID);
  if (member == nullptr) {
    fail(res, 404, "no such member");
    return;
  }
  // Leaving the member out shows what would remain: removing the only administrator gives 0 and is
  // refused.
  if (adminCountLocked(srv, ctx.Org.ID, userID) == 0) {
    fail(res, 400, "an organization needs at least one admin");
    return;
  }
  // Recorded while member still points at the entry; the erase below moves the vector's elements.
  srv.touched.removed(*member);
  std::erase_if(srv.st.Members,
                [&](const Member& m) { return m.UserID == userID && m.OrgID == ctx.Org.ID; });
  for (model::Mapping& mp : srv.st.Mappings) {
    // Limited to this organization's mappings, because the person may still belong to others and
    // keep their access there.
    if (mp.OrgID == ctx.Org.ID && std::erase(mp.Auth.AllowedUsers, userID) > 0) {
      srv.touched.add(mp);
    }
  }
  revokeOrgVisitorsLocked(srv, ctx.Org.ID);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "member.remove", userID);
  writeOK(res);
}

}  // namespace lf
