// Server administration of accounts.

#include "server/accounts/adminusers.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/text.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/accounts/orgs.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

// An address longer than this cannot be delivered to (RFC 5321's path limit less the brackets).
constexpr size_t kMaxEmail = 254;

// SSO says whether the account is tied to an identity provider; Orgs holds names, not IDs.
struct UserView {
  std::string ID, Email, Name;
  bool ServerAdmin = false, TOTP = false, SSO = false;
  std::vector<std::string> Orgs;
};
constexpr auto fieldsOf(const UserView*) {
  using json::field;
  return std::tuple{field("id", &UserView::ID),     field("email", &UserView::Email),
                    field("name", &UserView::Name), field("serverAdmin", &UserView::ServerAdmin),
                    field("totp", &UserView::TOTP), field("sso", &UserView::SSO),
                    field("orgs", &UserView::Orgs)};
}

struct NewUserInput {
  std::string Email, Name, Password;
  bool ServerAdmin = false;
};
constexpr auto fieldsOf(const NewUserInput*) {
  using json::field;
  return std::tuple{field("email", &NewUserInput::Email), field("name", &NewUserInput::Name),
                    field("password", &NewUserInput::Password),
                    field("serverAdmin", &NewUserInput::ServerAdmin)};
}

// ServerAdmin is optional so that a missing value, which leaves the right alone, differs from
// false, which takes it away. An empty Password means no change.
struct UserChangeInput {
  std::optional<bool> ServerAdmin;
  bool ResetTotp = false;
  std::string Password;
  bool SignOut = false;
};
constexpr auto fieldsOf(const UserChangeInput*) {
  using json::field;
  return std::tuple{field("serverAdmin", &UserChangeInput::ServerAdmin),
                    field("resetTotp", &UserChangeInput::ResetTotp),
                    field("password", &UserChangeInput::Password),
                    field("signOut", &UserChangeInput::SignOut)};
}

// Counted afresh on each call, under the lock, so the answer holds until the caller has made its
// change.
int64_t serverAdminCountLocked(Server& srv) REQUIRES(srv.mu) {
  return std::count_if(srv.st.Users.begin(), srv.st.Users.end(),
                       [](const User& u) { return u.ServerAdmin; });
}

// Ends all the user's sessions, including the one in use if administrators do this to themselves.
// The flow state is cleared by one forgetUser call rather than session by session.
void endSessionsLocked(Server& srv, std::string_view userID) REQUIRES(srv.mu) {
  for (auto it = srv.st.Sessions.begin(); it != srv.st.Sessions.end();) {
    if (it->second.UserID == userID) {
      srv.touched.removed<Session>(it->first);
      it = srv.st.Sessions.erase(it);
    } else {
      ++it;
    }
  }
  srv.flows->forgetUser(userID);
}

// Removes the account with its memberships, sessions and sign-in tickets and takes it off every
// mapping's allowed users; the protected mappings of its organizations sign their visitors out.
void deleteUserLocked(Server& srv, std::string_view userID) REQUIRES(srv.mu) {
  // Visitors signed in through the account's memberships lose access at once.
  for (const Member& m : srv.st.Members) {
    if (m.UserID == userID) {
      revokeOrgVisitorsLocked(srv, m.OrgID);
      srv.touched.removed(m);
    }
  }
  srv.touched.removed<User>(std::string(userID));
  // userID is still used after this erase, so it must not be a view into the User being removed;
  // the caller passes a string of its own.
  std::erase_if(srv.st.Users, [&](const User& u) { return u.ID == userID; });
  std::erase_if(srv.st.Members, [&](const Member& m) { return m.UserID == userID; });
  endSessionsLocked(srv, userID);
  for (model::Mapping& m : srv.st.Mappings) {
    // std::erase returns how many entries it removed, so mappings that never listed the user are
    // not marked as changed.
    if (std::erase(m.Auth.AllowedUsers, userID) > 0) {
      srv.touched.add(m);
    }
  }
}

}  // namespace

// Asks for an @, at most 254 bytes and no control characters; it does not check the address any
// further.
bool validEmail(std::string_view email) {
  return email.find('@') != std::string_view::npos && email.size() <= kMaxEmail &&
         std::none_of(email.begin(), email.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Builds two lookup tables first, organization by ID and names by user, so the members are walked
// once instead of once per user.
void adminUsers(Server& srv, http::Request&, http::Response& res, const principal&) {
  std::vector<UserView> list;
  {
    MutexLock lock(srv.mu);
    std::unordered_map<std::string, const Org*> orgs;
    for (const Org& o : srv.st.Orgs) {
      // These pointers lead into srv.st.Orgs and hold just while the lock does; the names are
      // copied out before it is released.
      orgs.emplace(o.ID, &o);
    }
    std::unordered_map<std::string, std::vector<std::string>> orgsOf;
    for (const Member& m : srv.st.Members) {
      // A membership whose organization is not found is left out of the list.
      if (auto it = orgs.find(m.OrgID); it != orgs.end()) {
        orgsOf[m.UserID].push_back(it->second->Name);
      }
    }
    list.reserve(srv.st.Users.size());
    for (const User& u : srv.st.Users) {
      UserView v{u.ID, u.Email, u.Name, u.ServerAdmin, u.TOTPEnabled, !u.IdP.empty(), {}};
      if (auto it = orgsOf.find(u.ID); it != orgsOf.end()) {
        // The names can be moved out because each user is visited once.
        v.Orgs = std::move(it->second);
      }
      list.push_back(std::move(v));
    }
  }
  writeJSON(res, 200, list);
}

void adminCreateUser(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  NewUserInput in;
  if (!decode(res, req, in) || !withinBounds(res, {textBound("name", trimmed(in.Name))})) {
    return;
  }
  // Hashed before the lock is taken, so other requests do not wait for bcrypt.
  auto hash = hashPassword(in.Password);
  if (!hash) {
    fail(res, 400, hash.error().message());
    return;
  }
  std::string email = lowerTrimmed(in.Email);
  if (!validEmail(email)) {
    fail(res, 400, "enter a valid email address");
    return;
  }
  {
    WriteLock lock(srv);
    if (findUserByEmail(srv.st, email) != nullptr) {
      fail(res, 400, "that email already has an account");
      return;
    }
    User u;
    u.ID = newID();
    u.Email = email;
    u.Name = trimmed(in.Name);
    if (u.Name.empty()) {
      u.Name = email;
    }
    u.PassHash = std::move(*hash);
    u.ServerAdmin = in.ServerAdmin;
    u.Created = Time::now();
    srv.st.Users.push_back(std::move(u));
    // u has been moved from, so the change is noted from the stored copy.
    srv.touched.add(srv.st.Users.back());
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit("", p.User.Email, "user.create", email);
  writeOK(res);
}

// Applies the requested changes to one account in a single save: right, second factor, password
// and sign-out. The password is hashed up front, so a bad one is refused before anything is
// touched.
void adminUpdateUser(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  UserChangeInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::optional<std::string> hash;
  if (!in.Password.empty()) {
    auto made = hashPassword(in.Password);
    if (!made) {
      fail(res, 400, made.error().message());
      return;
    }
    hash = std::move(*made);
  }
  std::string id(req.param("id"));
  std::string email;
  {
    WriteLock lock(srv);
    User* u = findByID(srv.st.Users, id);
    if (u == nullptr) {
      fail(res, 404, "no such user");
      return;
    }
    if (in.ServerAdmin) {
      // Refuses to demote the last server administrator: with a count of 1 the change fails, with
      // 2 it goes through and leaves 1. It runs before the first write to u, so a refusal leaves
      // the account as it was.
      if (!*in.ServerAdmin && u->ServerAdmin && serverAdminCountLocked(srv) <= 1) {
        fail(res, 400, "there must be at least one server administrator");
        return;
      }
      u->ServerAdmin = *in.ServerAdmin;
    }
    // The secret and the backup codes go together with the flag, so no old code is left behind for
    // a later enrolment.
    if (in.ResetTotp) {
      u->TOTPEnabled = false;
      u->TOTPSecret.clear();
      u->BackupCodes.clear();
    }
    if (hash) {
      u->PassHash = std::move(*hash);
    }
    // Copied for the audit entry, which is written once the lock is gone and u may no longer be
    // used.
    email = u->Email;
    srv.touched.add(*u);
    // hash still counts as set here: moving the string out of an optional does not empty the
    // optional. A new password therefore ends the sessions even when signOut is false.
    if (hash || in.SignOut) {
      endSessionsLocked(srv, id);
    }
    if (!stored(res, srv.saveTouched())) {
      return;
    }
  }
  srv.audit("", p.User.Email, "user.update", email);
  writeOK(res);
}

void adminDeleteUser(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  std::string id(req.param("id"));
  // Keeps administrators from removing the account they are acting with.
  if (id == p.User.ID) {
    fail(res, 400, "you can't delete yourself");
    return;
  }
  std::string email;
  {
    WriteLock lock(srv);
    const User* u = findByID(srv.st.Users, id);
    if (u == nullptr) {
      fail(res, 404, "no such user");
      return;
    }
    // Must be copied before deleteUserLocked, which erases the User that u points to.
    email = u->Email;
    deleteUserLocked(srv, id);
    if (!stored(res, srv.bumpTouched())) {
      return;
    }
  }
  srv.audit("", p.User.Email, "user.delete", email);
  writeOK(res);
}

}  // namespace lf
