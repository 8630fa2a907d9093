// Invitations: creating, listing, revoking, looking up and accepting them.

#include "server/accounts/invites.hpp"

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/adminusers.hpp"
#include "server/accounts/limiter.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/baseaddress.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/mail/mail.hpp"

namespace lf {

namespace {

// Written as hexadecimal, 20 random bytes give a token of 40 characters.
constexpr size_t kTokenBytes = 20;
// The mail text in createInvite states these 7 days in words, so change both together.
constexpr auto kInviteLife = std::chrono::hours(24 * 7);
constexpr size_t kAcceptAttempts = 20;
constexpr auto kAcceptWindow = std::chrono::minutes(10);
constexpr std::string_view kInvalid = "this invitation is invalid or has expired";
constexpr std::string_view kSignInFirst =
    "an account with this email already exists: sign in first, then open the link again";

struct InviteInput {
  std::string Email, RoleID;
};
constexpr auto fieldsOf(const InviteInput*) {
  return std::tuple{json::field("email", &InviteInput::Email),
                    json::field("roleId", &InviteInput::RoleID)};
}

// The link is returned whether or not mail went out; Emailed is false both when mail is not set up
// and when sending failed.
struct InviteCreated {
  std::string Link;
  bool Emailed = false;
};
constexpr auto fieldsOf(const InviteCreated*) {
  return std::tuple{json::field("link", &InviteCreated::Link),
                    json::field("emailed", &InviteCreated::Emailed)};
}

// Existing tells the page whether the invited address already has an account, and so must sign in
// rather than choose a password.
struct InviteBrief {
  std::string Email, Org;
  bool Existing = false;
};
constexpr auto fieldsOf(const InviteBrief*) {
  return std::tuple{json::field("email", &InviteBrief::Email),
                    json::field("org", &InviteBrief::Org),
                    json::field("existing", &InviteBrief::Existing)};
}

// Name and Password matter only when accepting creates an account; an existing user's join ignores
// them.
struct AcceptInput {
  std::string Token, Name, Password;
};
constexpr auto fieldsOf(const AcceptInput*) {
  return std::tuple{json::field("token", &AcceptInput::Token),
                    json::field("name", &AcceptInput::Name),
                    json::field("password", &AcceptInput::Password)};
}

// The unexpired invitation whose token has this digest, or nullptr.
Invite* pendingInviteLocked(Server& srv, std::string_view digest, Time now) REQUIRES(srv.mu) {
  for (Invite& inv : srv.st.Invites) {
    // The comparison takes the same time wherever the digests differ. An invitation is already
    // dead at the exact moment of Expires. The pointer returned leads into the list, so it holds
    // only while the lock is kept and no invitation is added or erased.
    if (constantTimeEquals(inv.TokenHash, digest) && now.before(inv.Expires)) {
      return &inv;
    }
  }
  return nullptr;
}

// What a new invitation's mail needs, copied under the lock.
struct Outgoing {
  std::string OrgName;
  std::string Base;
  bool MailSetUp = false;
  // A copy of the sender lets createInvite send the mail after the lock is released.
  MailSender Send;
};

// Checks the role and stores the invitation; the copies the mail needs, or none after answering.
std::optional<Outgoing> storeInvite(Server& srv, http::Request& req, http::Response& res,
                                    const orgCtx& ctx, Invite inv) EXCLUDES(srv.mu) {
  WriteLock lock(srv);
  // The guard's answer may be out of date by now, so the caller's rights are checked again under
  // the lock that covers the change.
  const Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return std::nullopt;
  }
  const Role* role = findByID(srv.st.Roles, inv.RoleID);
  // A role id of another organization is refused just like an unknown one.
  if (role == nullptr || role->OrgID != ctx.Org.ID) {
    fail(res, 400, "choose a role");
    return std::nullopt;
  }
  // Settled before anything is stored, so a request without a usable base address leaves no
  // invitation behind.
  auto base = baseAddress(srv.st.Settings, req);
  if (!base) {
    fail(res, 400, kNoBaseAddress);
    return std::nullopt;
  }
  Outgoing out{org->Name, *base, mailConfigured(srv.st.Settings), srv.Mailer};
  srv.st.Invites.push_back(std::move(inv));
  srv.touched.add(srv.st.Invites.back());
  if (!stored(res, srv.saveTouched())) {
    return std::nullopt;
  }
  return out;
}

// Adds the membership unless the user already has one (which keeps its role), removes the
// invitation and saves.
Status joinLocked(Server& srv, const Invite& inv, const std::string& userID) REQUIRES(srv.mu) {
  if (findMember(srv.st, userID, inv.OrgID) == nullptr) {
    srv.st.Members.push_back(Member{userID, inv.OrgID, inv.RoleID});
    srv.touched.add(srv.st.Members.back());
  }
  // Erasing shifts the list's elements while the predicate runs, so it compares against a copy of
  // the id rather than reading through inv.
  std::string id = inv.ID;
  srv.touched.removed(inv);
  std::erase_if(srv.st.Invites, [&](const Invite& i) { return i.ID == id; });
  return srv.saveTouched();
}

// Creates the account of the invited address and joins it; the new user's id, or empty after
// answering. The invitation is looked up again, since it may have gone while the password was
// hashed.
std::string createInvitedLocked(Server& srv, http::Response& res, std::string_view digest,
                                const std::string& name, std::string passHash) REQUIRES(srv.mu) {
  Time now = Time::now();
  Invite* inv = pendingInviteLocked(srv, digest, now);
  if (inv == nullptr) {
    fail(res, 404, kInvalid);
    return "";
  }
  // The address may have gained an account while the password was hashed; this keeps a second one
  // from being created for it.
  if (findUserByEmail(srv.st, inv->Email) != nullptr) {
    fail(res, 400, kSignInFirst);
    return "";
  }
  User u;
  u.ID = newID();
  u.Email = inv->Email;
  // A blank name falls back to the e-mail address.
  u.Name = trimmed(name).empty() ? inv->Email : trimmed(name);
  u.PassHash = std::move(passHash);
  u.Created = now;
  srv.st.Users.push_back(u);
  srv.touched.add(u);
  // joinLocked erases the invitation from the list, so it is handed a copy. Its one save covers
  // the new user, the membership and the removed invitation together.
  if (!stored(res, joinLocked(srv, Invite(*inv), u.ID))) {
    return "";
  }
  return u.ID;
}

}  // namespace

void listInvites(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<Invite> list;
  {
    MutexLock lock(srv.mu);
    Time now = Time::now();
    for (const Invite& inv : srv.st.Invites) {
      // Expired invitations are hidden here, not removed.
      if (inv.OrgID == ctx.Org.ID && now.before(inv.Expires)) {
        list.push_back(inv);
        list.back().TokenHash.clear();
      }
    }
  }
  writeJSON(res, 200, list);
}

void createInvite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  InviteInput in;
  if (!decode(res, req, in)) {
    return;
  }
  // This lowercased, trimmed form is what gets checked, stored, mailed and audited.
  std::string email = lowerTrimmed(in.Email);
  if (!validEmail(email)) {
    fail(res, 400, "enter a valid email address");
    return;
  }
  // Only the digest is stored, so the link cannot be rebuilt after this request.
  std::string token = randHex(kTokenBytes);
  Time now = Time::now();
  Invite inv{newID(), ctx.Org.ID, email, in.RoleID, sha256Hex(token), now.add(kInviteLife), now};
  auto out = storeInvite(srv, req, res, ctx, std::move(inv));
  if (!out) {
    return;
  }
  // The token sits behind the "#", a part of the address that browsers do not send to the server
  // when they open the link.
  InviteCreated reply{out->Base + "/#invite=" + token, false};
  if (out->MailSetUp) {
    std::string body = format(
        "%s invited you to join %q on Lanterfell.\n\nAccept: %s\n\nThe link works for 7 days.",
        ctx.Actor, out->OrgName, reply.Link);
    // The invitation is already stored, so a failed mail is only logged; the inviter still gets
    // the link to pass on by hand.
    auto sent = out->Send(email, "You're invited to " + out->OrgName, body);
    reply.Emailed = sent.has_value();
    if (!sent) {
      logf("invite: the mail to %s did not go out: %v", email, sent.error());
    }
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "invite.create", email);
  writeJSON(res, 200, reply);
}

void deleteInvite(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string_view id = req.param("id");
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  // The removal is noted while the record still exists, then the record is erased. An id that is
  // unknown or belongs to another organization matches neither step, and the answer is still ok.
  for (const Invite& i : srv.st.Invites) {
    if (i.ID == id && i.OrgID == ctx.Org.ID) {
      srv.touched.removed(i);
    }
  }
  std::erase_if(srv.st.Invites,
                [&](const Invite& i) { return i.ID == id && i.OrgID == ctx.Org.ID; });
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeOK(res);
}

void inviteInfo(Server& srv, http::Request& req, http::Response& res) {
  std::string digest = sha256Hex(req.param("token"));
  InviteBrief brief;
  {
    MutexLock lock(srv.mu);
    const Invite* inv = pendingInviteLocked(srv, digest, Time::now());
    // Unknown and expired tokens get the same answer.
    if (inv == nullptr) {
      fail(res, 404, kInvalid);
      return;
    }
    const Org* org = findByID(srv.st.Orgs, inv->OrgID);
    brief = InviteBrief{inv->Email, org != nullptr ? org->Name : "",
                        findUserByEmail(srv.st, inv->Email) != nullptr};
  }
  writeJSON(res, 200, brief);
}

void acceptInvite(Server& srv, http::Request& req, http::Response& res) {
  // Counted before the body is read, so wrong tokens and refused passwords use up attempts as
  // well: 20 per client address in ten minutes.
  if (!allowAttempt(srv, "invite|" + clientIP(req), kAcceptAttempts, kAcceptWindow,
                    clientNetwork(req))) {
    fail(res, 429, "Too many attempts. Wait a few minutes and try again.");
    return;
  }
  AcceptInput in;
  if (!decode(res, req, in) || !withinBounds(res, {textBound("name", trimmed(in.Name))})) {
    return;
  }
  std::string digest = sha256Hex(in.Token);
  // May be empty: a session is needed only if the invited address already has an account.
  auto caller = principalFrom(srv, req);
  std::string orgID, email;
  {
    // The first of two locked steps. It finishes the join for an existing account; otherwise it
    // only confirms that the invitation is live, then releases the lock before the slow password
    // hashing.
    WriteLock lock(srv);
    Invite* inv = pendingInviteLocked(srv, digest, Time::now());
    if (inv == nullptr) {
      fail(res, 404, kInvalid);
      return;
    }
    // Copied because inv must not be used once the lock is gone, while the audit entry at the end
    // needs both.
    orgID = inv->OrgID;
    email = inv->Email;
    if (const User* existing = findUserByEmail(srv.st, email)) {
      // Holding the link is not enough to act for an existing account: the caller must be signed
      // in as that very user.
      if (!caller || caller->User.ID != existing->ID) {
        fail(res, 400, kSignInFirst);
        return;
      }
      if (!stored(res, joinLocked(srv, Invite(*inv), existing->ID))) {
        return;
      }
      srv.audit(orgID, email, "invite.accept", "");
      writeOK(res);
      return;
    }
  }
  auto hash = hashPassword(in.Password);
  if (!hash) {
    fail(res, 400, hash.error().message());
    return;
  }
  std::string userID;
  {
    WriteLock lock(srv);
    // Looks the invitation up afresh. If two requests race on one token, the first to get here
    // removes the invitation and the second is answered 404.
    userID = createInvitedLocked(srv, res, digest, in.Name, std::move(*hash));
  }
  // An empty id means the error is already answered, and the short circuit then keeps a session
  // from starting. The account and membership are saved by this point, so a failure to start the
  // session does not undo them.
  if (userID.empty() || !stored(res, startSession(srv, req, res, userID))) {
    return;
  }
  srv.audit(orgID, email, "invite.accept", "");
  writeOK(res);
}

}  // namespace lf
