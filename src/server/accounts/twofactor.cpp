// Second factor for password sign-in: setup, enable, disable and the sign-in step.

#include "server/accounts/twofactor.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/base32.hpp"
#include "base/bcrypt.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/totp.hpp"
#include "server/accounts/accounts.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/accounts/limiter.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

constexpr size_t kSecretBytes = 20;
constexpr size_t kBackupCodes = 8;
constexpr size_t kBackupCodeBytes = 5;
constexpr size_t kSignInAttempts = 10;
constexpr auto kSignInWindow = std::chrono::minutes(5);
// Guesses spread over many addresses still meet these: a ticket ends after a few wrong codes,
// and each account has its own budget of attempts whatever the address.
constexpr int64_t kWrongCodesPerTicket = 5;
constexpr size_t kAccountAttempts = 10;
constexpr auto kAccountWindow = std::chrono::minutes(15);
constexpr std::string_view kTooMany = "Too many attempts. Wait a few minutes and try again.";
constexpr std::string_view kSignIn = "Sign in to continue.";
constexpr std::string_view kEnableMismatch =
    "That code does not match. Check that your authenticator's clock is right and try again.";
constexpr std::string_view kWrongCode =
    "That code is not right. Check your authenticator and try again.";

struct SetupReply {
  std::string Secret, URI;
};
constexpr auto fieldsOf(const SetupReply*) {
  return std::tuple{json::field("secret", &SetupReply::Secret),
                    json::field("uri", &SetupReply::URI)};
}

struct CodeInput {
  std::string Code;
};
constexpr auto fieldsOf(const CodeInput*) {
  return std::tuple{json::field("code", &CodeInput::Code)};
}

struct BackupReply {
  std::vector<std::string> BackupCodes;
};
constexpr auto fieldsOf(const BackupReply*) {
  return std::tuple{json::field("backupCodes", &BackupReply::BackupCodes)};
}

struct DisableInput {
  std::string Password, Code;
};
constexpr auto fieldsOf(const DisableInput*) {
  return std::tuple{json::field("password", &DisableInput::Password),
                    json::field("code", &DisableInput::Code)};
}

struct TicketInput {
  std::string Ticket, Code;
};
constexpr auto fieldsOf(const TicketInput*) {
  return std::tuple{json::field("ticket", &TicketInput::Ticket),
                    json::field("code", &TicketInput::Code)};
}

// The provisioning URI authenticator applications read. The address is percent-encoded, so
// that one holding "?", "&" or "#" cannot end the label or add parameters.
std::string provisioningURI(std::string_view email, std::string_view secret) {
  static constexpr auto kLabelChars =
      boost::urls::unreserved_chars + boost::urls::grammar::lut_chars('@');
  return format("otpauth://totp/Lanterfell:%s?secret=%s&issuer=Lanterfell",
                boost::urls::encode(email, kLabelChars), secret);
}

bool codeOK(std::string_view secret, std::string_view code) {
  return totpOK(secret, trimmed(code), Time::now().unixSeconds());
}

// The index of the backup code among the digests, or -1. Every digest is compared, in time that
// does not depend on where, or whether, the code is among them.
ptrdiff_t backupCodeIndex(const std::vector<std::string>& digests, std::string_view code) {
  std::string digest = sha256Hex(lower(code));
  ptrdiff_t found = -1;
  for (size_t i = 0; i < digests.size(); ++i) {
    bool same = constantTimeEquals(digests[i], digest);
    found = same && found < 0 ? static_cast<ptrdiff_t>(i) : found;
  }
  return found;
}

// What the code typed at sign-in looks like once spaces are gone.
std::string withoutSpaces(std::string_view typed) {
  std::string code = trimmed(typed);
  std::erase(code, ' ');
  return code;
}

// The user id of a ticket that is known and has not expired, or empty.
std::string ticketOwner(Server& srv, const std::string& ticket) EXCLUDES(srv.mu) {
  return srv.flows->ticketUser(ticket, Time::now()).value_or("");
}

// Checks the code for the user at sign-in: a fresh authenticator code, whose step is then
// used up, or an unused backup code, which is removed. False when neither.
bool acceptCodeLocked(Server& srv, User& u, std::string_view code, Time now) REQUIRES(srv.mu) {
  if (std::optional<int64_t> step = totpMatch(u.TOTPSecret, code, now.unixSeconds());
      step && srv.flows->useTotpStep(u.ID, *step)) {
    return true;
  }
  ptrdiff_t at = backupCodeIndex(u.BackupCodes, code);
  if (at < 0) {
    return false;
  }
  u.BackupCodes.erase(u.BackupCodes.begin() + at);
  return true;
}

}  // namespace

void postTOTPSetup(Server& srv, http::Request&, http::Response& res, const principal& p) {
  SetupReply reply;
  WriteLock lock(srv);
  User* u = findByID(srv.st.Users, p.User.ID);
  if (u == nullptr) {
    fail(res, 401, kSignIn);
    return;
  }
  if (u->TOTPEnabled) {
    fail(res, 400, "two-factor is already on");
    return;
  }
  reply.Secret = base32Encode(randomBytes(kSecretBytes));
  reply.URI = provisioningURI(u->Email, reply.Secret);
  u->TOTPSecret = reply.Secret;
  srv.touched.add(*u);
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  writeJSON(res, 200, reply);
}

void postTOTPEnable(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  CodeInput in;
  if (!decode(res, req, in)) {
    return;
  }
  BackupReply reply;
  std::vector<std::string> digests;
  for (size_t i = 0; i < kBackupCodes; ++i) {
    reply.BackupCodes.push_back(randHex(kBackupCodeBytes));
    digests.push_back(sha256Hex(reply.BackupCodes.back()));
  }
  WriteLock lock(srv);
  User* u = findByID(srv.st.Users, p.User.ID);
  if (u == nullptr) {
    fail(res, 401, kSignIn);
    return;
  }
  if (u->TOTPSecret.empty() || !codeOK(u->TOTPSecret, in.Code)) {
    fail(res, 400, kEnableMismatch);
    return;
  }
  u->BackupCodes = std::move(digests);
  u->TOTPEnabled = true;
  srv.touched.add(*u);
  std::string id = u->ID;
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  srv.flows->clearLastTotpStep(id);
  writeJSON(res, 200, reply);
}

void postTOTPDisable(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  DisableInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string passHash, secret;
  {
    MutexLock lock(srv.mu);
    const User* u = findByID(srv.st.Users, p.User.ID);
    if (u == nullptr) {
      fail(res, 401, kSignIn);
      return;
    }
    passHash = u->PassHash;
    secret = u->TOTPSecret;
  }
  // The bcrypt comparison runs without the lock.
  if (!passHash.empty() && !bcryptMatches(in.Password, passHash)) {
    fail(res, 400, "That password is not right. Check it and try again.");
    return;
  }
  if (!codeOK(secret, in.Code)) {
    fail(res, 400, kWrongCode);
    return;
  }
  WriteLock lock(srv);
  User* u = findByID(srv.st.Users, p.User.ID);
  if (u == nullptr) {
    fail(res, 401, kSignIn);
    return;
  }
  u->TOTPEnabled = false;
  u->TOTPSecret.clear();
  u->BackupCodes.clear();
  srv.touched.add(*u);
  if (!stored(res, srv.saveTouched())) {
    return;
  }
  srv.flows->clearLastTotpStep(p.User.ID);
  writeOK(res);
}

void postLoginTOTP(Server& srv, http::Request& req, http::Response& res) {
  TicketInput in;
  if (!decode(res, req, in)) {
    return;
  }
  std::string ip = clientIP(req);
  if (!allowAttempt(srv, "totp|" + ip, kSignInAttempts, kSignInWindow, clientNetwork(req))) {
    fail(res, 429, kTooMany);
    return;
  }
  std::string owner = ticketOwner(srv, in.Ticket);
  if (!owner.empty() &&
      !allowAttempt(srv, "totp-account|" + owner, kAccountAttempts, kAccountWindow, owner)) {
    fail(res, 429, kTooMany);
    return;
  }
  std::string code = withoutSpaces(in.Code);
  std::string userID, email;
  Time now = Time::now();
  std::optional<std::string> ticketUser = srv.flows->ticketUser(in.Ticket, now);
  bool accepted = false;
  {
    WriteLock lock(srv);
    User* u = ticketUser ? findByID(srv.st.Users, *ticketUser) : nullptr;
    if (u != nullptr && acceptCodeLocked(srv, *u, code, now)) {
      accepted = true;
      userID = u->ID;
      email = u->Email;
      srv.touched.add(*u);  // a backup code may have been spent
      if (!stored(res, srv.saveTouched())) {
        return;
      }
    }
  }
  if (!accepted) {
    srv.flows->wrongTicketCode(in.Ticket, kWrongCodesPerTicket, now);
    fail(res, 401, kWrongCode);
    return;
  }
  if (!srv.flows->endTicket(in.Ticket)) {
    fail(res, 401, kWrongCode);  // another request on this ticket signed in first
    return;
  }
  if (!stored(res, startSession(srv, req, res, userID))) {
    return;
  }
  srv.audit("", email, "login", ip + " (2fa)");
  writeOK(res);
}

}  // namespace lf
