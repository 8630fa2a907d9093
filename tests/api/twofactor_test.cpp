// Second factor through the API: setup with a secret that a real authenticator program reads,
// enabling with a code, backup codes, the sign-in step with its ticket, single use of every
// code, its rate limit and expiry, and turning the factor off.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "api/totp_codes.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

const std::string kEmail(kAdminEmail);
const std::string kPassword(kAdminPassword);
const std::string kEnableMismatch =
    "That code does not match. Check that your authenticator's clock is right and try again.";
// Shared by the sign-in step and by disabling; enabling has its own text above.
const std::string kWrongCode = "That code is not right. Check your authenticator and try again.";

// Serialized rather than pasted into a string, so that codes with tabs or quotes still make valid
// JSON.
std::string codeBody(const std::string& code) {
  return boost::json::serialize(boost::json::object{{"code", code}});
}
std::string stepBody(const std::string& ticket, const std::string& code) {
  return boost::json::serialize(boost::json::object{{"ticket", ticket}, {"code", code}});
}
std::string disableBody(const std::string& password, const std::string& code) {
  return boost::json::serialize(boost::json::object{{"password", password}, {"code", code}});
}

// Gives an empty string when the body is no object, the key is absent or its value is no string,
// so callers can check the length instead of handling each case.
std::string textAt(const Reply& r, const char* key) {
  json::Value v = r.json();
  const auto* obj = v.if_object();
  const auto* field = obj ? obj->if_contains(key) : nullptr;
  return field && field->is_string() ? std::string(field->get_string()) : "";
}

// Holds the backup codes as the enable reply gave them. They have to be taken from there, since
// the server's state keeps only their digests.
struct Factor {
  std::string secret;
  std::vector<std::string> backupCodes;
};

// Sets up and enables the caller's second factor with a code of the tests' own generator.
Factor turnOn(TestServer& ts, const Headers& who) {
  Factor f;
  f.secret = textAt(ts.call("POST", "/api/me/2fa/setup", "", who), "secret");
  // Enabling does not use the code up: SecondStepSignsInOnceForEachCode signs in with the code of
  // the current step right after this.
  Reply on = ts.call("POST", "/api/me/2fa/enable", codeBody(totpCode(f.secret)), who);
  EXPECT_EQ(on.status, 200) << on.body;
  json::Value v = on.json();
  // A refused enable has no such key; the list then stays empty and the failed status above is
  // what gets reported.
  if (const auto* obj = v.if_object(); obj && obj->contains("backupCodes")) {
    for (const auto& c : obj->at("backupCodes").as_array()) {
      f.backupCodes.emplace_back(c.as_string());
    }
  }
  return f;
}

// The ticket of a password sign-in that asks for the second factor, from the default loopback
// address or the one given.
std::string ticketOf(TestServer& ts, const std::string& source = "") {
  // Signs in the administrator's account, whose factor must already be on, or the reply carries no
  // ticket.
  Reply r = requestFrom(source, "POST", ts.url("/api/login"), loginBody(kEmail, kPassword));
  EXPECT_EQ(textAt(r, "ticket").size(), 32u) << r.body;
  return textAt(r, "ticket");
}

// Comes from the default address, so the calls of one test share the limit of ten steps for an
// address.
Reply secondStep(TestServer& ts, const std::string& ticket, const std::string& code) {
  return ts.call("POST", "/api/login/totp", stepBody(ticket, code));
}

// Reads the number through the API, which makes it a check that a refused step used no code up.
int64_t backupCodesLeft(TestServer& ts, const Headers& who) {
  return ts.call("GET", "/api/me", "", who).json().at("backupCodes").as_int64();
}

TEST(TwoFactor, SetupGivesASecretAndURIThatAnAuthenticatorProgramReads) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Reply setup = ts.call("POST", "/api/me/2fa/setup", "", admin);
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = textAt(setup, "secret");
  // 32 base32 characters of 5 bits each are 160 bits, or 20 bytes, and need no padding.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  const std::string uri = textAt(setup, "uri");
  EXPECT_EQ(uri,
            "otpauth://totp/Lanterfell:admin@example.com?secret=" + secret + "&issuer=Lanterfell");
  EXPECT_FALSE(stateOf(ts).Users[0].TOTPEnabled) << "setup alone leaves the factor off";

  // The secret as the program takes it from the URI.
  std::string fromURI = uri.substr(uri.find("secret=") + 7);
  // Cuts at the next "&", which leaves just the value between "secret=" and "&issuer".
  fromURI = fromURI.substr(0, fromURI.find('&'));
  // The code comes from a program that shares no code with the server or with totpCode, so a
  // mistake common to those two would show here.
  std::optional<std::string> code = oathtoolCode(fromURI);
  ASSERT_TRUE(code) << "oathtool is missing: run scripts/install-deps";
  Reply on = ts.call("POST", "/api/me/2fa/enable", codeBody(*code), admin);
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json().at("backupCodes").as_array().size(), 8u);
  EXPECT_TRUE(ts.call("GET", "/api/me", "", admin).json().at("totpEnabled").as_bool());

  // A new setup is refused while the factor is on. Replacing the secret would leave the owner's
  // authenticator with codes that no longer match.
  Reply again = ts.call("POST", "/api/me/2fa/setup", "", admin);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, errorBody("Two-factor is already on"));
  // The state holds the secret in clear, unlike the database rows read next.
  EXPECT_EQ(stateOf(ts).Users[0].TOTPSecret, secret);

  // Sealed at rest: the database file never holds the secret in clear.
  auto disk = openDisk(ts.dir());
  std::string rows;
  for (const std::string& row : column(disk, "SELECT data FROM entities WHERE kind = 'user'")) {
    rows += row;
  }
  // Makes sure the rows do hold the field; without this, an empty result would pass the next check
  // too.
  EXPECT_NE(rows.find("totpSecret"), std::string::npos);
  EXPECT_EQ(rows.find(secret), std::string::npos);
}

TEST(TwoFactor, AddressesThatCouldBreakTheURIArePercentEncoded) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // The address holds the characters that would end the label or start another parameter, such as
  // a second "secret=". The account has no password, so its session is inserted directly.
  std::string id = insertUser(ts, "a&secret=AAAA?b#c@example.com", "");
  Reply setup = ts.call("POST", "/api/me/2fa/setup", "", cookieOf(insertSession(ts, id)));
  // "&", "=", "?" and "#" become %26, %3D, %3F and %23, while "@" stays as it is.
  EXPECT_EQ(textAt(setup, "uri"),
            "otpauth://totp/Lanterfell:a%26secret%3DAAAA%3Fb%23c@example.com"
            "?secret=" +
                textAt(setup, "secret") + "&issuer=Lanterfell");
}

TEST(TwoFactor, EnableNeedsSetupAndACurrentCodeTrimmedAtTheEndsOnly) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  // Before any setup there is no secret to compare with, and the answer is the same as for a wrong
  // code.
  Reply early = ts.call("POST", "/api/me/2fa/enable", codeBody("123456"), admin);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, errorBody(kEnableMismatch));

  std::string secret = textAt(ts.call("POST", "/api/me/2fa/setup", "", admin), "secret");
  std::string now = totpCode(secret);
  // A blank inside the code, codes 90 seconds off in either direction, no code and five digits.
  // With three steps, the code ahead is still two steps ahead if the clock ticks once before the
  // request.
  const std::vector<std::string> refused = {now.substr(0, 3) + " " + now.substr(3),
                                            totpCode(secret, 3), totpCode(secret, -3), "",
                                            now.substr(0, 5)};
  for (const std::string& code : refused) {
    Reply r = ts.call("POST", "/api/me/2fa/enable", codeBody(code), admin);
    EXPECT_EQ(r.status, 400) << '"' << code << '"';
    EXPECT_EQ(r.body, errorBody(kEnableMismatch));
  }
  // A code that is a number instead of a string fails as a malformed body, before any comparison.
  EXPECT_EQ(ts.call("POST", "/api/me/2fa/enable", "{\"code\":5}", admin).body,
            errorBody("Invalid request body"));
  EXPECT_FALSE(stateOf(ts).Users[0].TOTPEnabled);

  // The refused tries did not use the code up or drop the secret: the same code works now, with
  // blanks and a tab around it.
  Reply on = ts.call("POST", "/api/me/2fa/enable", codeBody("  " + now + "\t"), admin);
  ASSERT_EQ(on.status, 200) << on.body;
  auto codes = on.json().at("backupCodes").as_array();
  ASSERT_EQ(codes.size(), 8u);
  std::vector<std::string> digests;
  for (const auto& c : codes) {
    // A backup code is ten hex digits.
    EXPECT_TRUE(isHex(c.as_string(), 10)) << c;
    // The state lists the SHA-256 digests in the order in which the codes were handed out, so the
    // two lists compare directly.
    digests.push_back(sha256Hex(c.as_string()));
  }
  User u = stateOf(ts).Users[0];
  EXPECT_TRUE(u.TOTPEnabled);
  EXPECT_EQ(u.BackupCodes, digests) << "only the digests are kept";

  // Enabling again while on issues eight fresh codes.
  Reply fresh = ts.call("POST", "/api/me/2fa/enable", codeBody(totpCode(secret, 1)), admin);
  ASSERT_EQ(fresh.status, 200);
  // The new codes take the place of the old ones: eight are left, not sixteen.
  EXPECT_NE(fresh.json().at("backupCodes"), on.json().at("backupCodes"));
  EXPECT_EQ(backupCodesLeft(ts, admin), 8);
}

TEST(TwoFactor, SecondStepSignsInOnceForEachCode) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);

  std::string ticket = ticketOf(ts);
  // The chosen code must be wrong for certain. If the current one happens to be 000000, 111111 is
  // sent instead.
  Reply wrong = secondStep(ts, ticket, "000000" == totpCode(f.secret) ? "111111" : "000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, errorBody(kWrongCode));
  // A failed step must not hand out a session.
  EXPECT_TRUE(wrong.header("Set-Cookie").empty());

  // A space inside the code is fine at sign-in, and a failed try leaves the ticket usable.
  std::string code = totpCode(f.secret);
  // Unlike enabling and disabling, the sign-in step drops blanks inside the code as well as around
  // it.
  Reply ok = secondStep(ts, ticket, " " + code.substr(0, 3) + " " + code.substr(3) + " ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, kOKBody);
  std::string cookie = ok.header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("lf_session=")) << cookie;
  // Keeps the name and value only; the cookie's attributes start at the first semicolon.
  Headers session = cookieOf(cookie.substr(0, cookie.find(';')));
  EXPECT_EQ(ts.call("GET", "/api/me", "", session).status, 200);
  // The audit entry marks a sign-in that used the second factor after the address.
  EXPECT_EQ(auditRows(ts, "login").back(), (AuditRow{"", kEmail, "login", "127.0.0.1 (2fa)"}));
  // The code is one that was not used yet, so the refusal comes from the ticket. It is not spent
  // by this either: the same step's code signs in below with a fresh ticket.
  EXPECT_EQ(secondStep(ts, ticket, totpCode(f.secret, 1)).status, 401) << "the ticket is used up";

  // The same code, or an older one of the window, does not sign in again.
  for (const std::string& replay : {code, totpCode(f.secret, -1)}) {
    // A fresh ticket for each try, so only the code can be the reason for the refusal.
    Reply r = secondStep(ts, ticketOf(ts), replay);
    EXPECT_EQ(r.status, 401) << replay;
    EXPECT_EQ(r.body, errorBody(kWrongCode));
  }
  EXPECT_EQ(secondStep(ts, ticketOf(ts), totpCode(f.secret, 1)).status, 200)
      << "the next step's code is new";

  // A backup code works once, in any case.
  std::string backup = f.backupCodes.at(3);
  std::string upper = backup;
  for (char& c : upper) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The code is handed out in lower case and accepted in upper case.
  EXPECT_EQ(secondStep(ts, ticketOf(ts), upper).status, 200);
  EXPECT_EQ(backupCodesLeft(ts, admin), 7);
  // The lower-case spelling is the same code and already spent.
  EXPECT_EQ(secondStep(ts, ticketOf(ts), backup).status, 401);
  // Another code of the set still works. This is the ninth step from the default address, one
  // below the limit of ten, so another step or two added to this test would meet the limit.
  EXPECT_EQ(secondStep(ts, ticketOf(ts), f.backupCodes.at(0)).status, 200);
  EXPECT_EQ(backupCodesLeft(ts, admin), 6);
}

TEST(TwoFactor, UnknownTicketsAreRefusedAndTicketsAreGoneAfterARestart) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);
  // No ticket at all, and one of the right length that was never issued. Both come with a valid
  // backup code, so only the ticket can be wrong.
  const std::vector<std::string> refused = {"", "00000000000000000000000000000000"};
  for (const std::string& ticket : refused) {
    EXPECT_EQ(secondStep(ts, ticket, f.backupCodes[0]).body, errorBody(kWrongCode));
  }

  std::string before = ticketOf(ts);
  // Pending tickets do not outlive the server process, while the account, its factor and the
  // administrator's session do.
  ts.restart();
  EXPECT_EQ(secondStep(ts, before, f.backupCodes[0]).body, errorBody(kWrongCode));
  EXPECT_EQ(backupCodesLeft(ts, admin), 8) << "no refused step used a backup code";
}

TEST(TwoFactor, TheEleventhStepFromOneAddressIsRefused) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);
  std::string ticket = ticketOf(ts);
  // The ticket ends after five wrong codes, but the later tries still answer 401 and still count
  // for the address.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(secondStep(ts, ticket, "not a code").status, 401) << i;
  }
  // The limit is applied before the code is looked at: a valid backup code gets 429 and stays
  // unused.
  Reply r = secondStep(ts, ticket, f.backupCodes[0]);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, errorBody("Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(backupCodesLeft(ts, admin), 8);
}

TEST(TwoFactor, GuessesSpreadOverAddressesMeetTheTicketAndAccountBounds) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);
  int from = 2;
  auto stepFrom = [&](const std::string& ticket, const std::string& code) {
    return requestFrom("127.0.0." + std::to_string(from++), "POST", ts.url("/api/login/totp"),
                       stepBody(ticket, code));
  };
  // Five wrong codes, each from another address, end the ticket: then even a right one fails.
  std::string ticket = ticketOf(ts);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stepFrom(ticket, "not a code").status, 401) << i;
  }
  // The answer is that of a wrong code, so it does not tell that the ticket has ended. The step
  // does not count for the account either: the five below still get 401, which makes ten counted
  // steps, not eleven.
  EXPECT_EQ(stepFrom(ticket, f.backupCodes[0]).body, errorBody(kWrongCode));

  // The account counts every step on its tickets: after ten in a quarter of an hour, a fresh
  // ticket from a fresh address is refused too.
  std::string second = ticketOf(ts);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stepFrom(second, "not a code").status, 401) << i;
  }
  // The ticket and the address are both new and the code is valid, which leaves the account's
  // count as the only reason for the refusal.
  Reply r = stepFrom(ticketOf(ts), f.backupCodes[0]);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, errorBody("Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(backupCodesLeft(ts, admin), 8);
}

TEST(TwoFactor, TicketsOfOneAccountStayBounded) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);
  std::string user = stateOf(ts).Users.at(0).ID;
  std::vector<std::string> tickets;
  // The second flood starts with the table already full, which shows that old tickets give way
  // again and again and not just once.
  for (int flood = 0; flood < 2; ++flood) {
    for (int i = 0; i < 20; ++i) {
      // Each address has a few sign-ins a window.
      tickets.push_back(ticketOf(ts, "127.0.0." + std::to_string(2 + tickets.size() / 8)));
    }
    EXPECT_EQ(flowCount(ts, FlowTable::Tickets, user), 8u) << "flood " << flood;
    EXPECT_EQ(flowCount(ts, FlowTable::Tickets), 8u) << "flood " << flood;
  }
  // The newest tickets are the ones kept.
  EXPECT_EQ(secondStep(ts, tickets.front(), f.backupCodes[0]).body, errorBody(kWrongCode));
  // The backup code refused with the oldest ticket is still unused and works with the newest.
  EXPECT_EQ(secondStep(ts, tickets.back(), f.backupCodes[0]).status, 200);
}

TEST(TwoFactor, DisableNeedsThePasswordAndACodeAndClearsTheSecret) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  Factor f = turnOn(ts, admin);
  struct Row {
    std::string password, code, message;
  };
  // One row for each reason: a wrong password with a right code, a wrong code, a backup code,
  // which disabling does not take, and a right code with a blank inside.
  const std::vector<Row> refused = {
      {"wrong password", totpCode(f.secret), "That password is not right. Check it and try again."},
      {kPassword, "000000" == totpCode(f.secret) ? "111111" : "000000", kWrongCode},
      {kPassword, f.backupCodes[0], kWrongCode},
      {kPassword, totpCode(f.secret).insert(3, " "), kWrongCode},
  };
  for (const Row& row : refused) {
    Reply r = ts.call("POST", "/api/me/2fa/disable", disableBody(row.password, row.code), admin);
    EXPECT_EQ(r.status, 400) << row.code;
    EXPECT_EQ(r.body, errorBody(row.message)) << row.code;
  }
  EXPECT_TRUE(stateOf(ts).Users[0].TOTPEnabled);

  // The same step's code was sent above with a wrong password; that refusal did not use it up.
  Reply off =
      ts.call("POST", "/api/me/2fa/disable", disableBody(kPassword, totpCode(f.secret)), admin);
  EXPECT_EQ(off.body, kOKBody);
  User u = stateOf(ts).Users[0];
  EXPECT_FALSE(u.TOTPEnabled);
  // The secret and the backup codes go too, not just the flag, so nothing of the old factor is
  // left to match later.
  EXPECT_TRUE(u.TOTPSecret.empty());
  EXPECT_TRUE(u.BackupCodes.empty());
  EXPECT_FALSE(signIn(ts, kEmail, kPassword).empty()) << "password alone signs in again";
  std::string next = textAt(ts.call("POST", "/api/me/2fa/setup", "", admin), "secret");
  EXPECT_EQ(next.size(), 32u);
  // A later setup makes a new secret, so an authenticator that still holds the old one is of no
  // use.
  EXPECT_NE(next, f.secret);
}

TEST(TwoFactor, AnAccountWithoutAPasswordDisablesWithTheCodeAlone) {
  TestServer ts;
  ASSERT_EQ(setUp(ts).status, 200);
  // An empty password stands for an account without one, which cannot sign in by password; its
  // session is inserted directly.
  Headers sso = cookieOf(insertSession(ts, insertUser(ts, "sso@example.com", "")));
  Factor f = turnOn(ts, sso);
  // The password sent is empty, and the code of the authenticator is enough on its own.
  Reply off = ts.call("POST", "/api/me/2fa/disable", disableBody("", totpCode(f.secret)), sso);
  EXPECT_EQ(off.body, kOKBody);
}

TEST(TwoFactor, AnAdministratorsResetEndsTheFactorAndItsPendingTickets) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string bob = insertUser(ts, "bob@example.com", "bobs password");
  Factor f = turnOn(ts, cookieOf(insertSession(ts, bob)));
  // Signs in with the password before the reset, so that a ticket is pending when the factor ends.
  Reply step = ts.call("POST", "/api/login", loginBody("bob@example.com", "bobs password"));
  std::string ticket = textAt(step, "ticket");
  ASSERT_EQ(ticket.size(), 32u) << step.body;

  // The administrator needs neither the user's password nor a code.
  EXPECT_EQ(ts.call("PUT", "/api/admin/users/" + bob, R"({"resetTotp":true})", admin).body,
            kOKBody);
  // Neither kind of code completes the pending step: the ticket must not turn into a session once
  // the factor it asked for is gone.
  for (const std::string& code : {totpCode(f.secret), f.backupCodes[0]}) {
    EXPECT_EQ(secondStep(ts, ticket, code).body, errorBody(kWrongCode)) << code;
  }
  // A new sign-in needs the password alone and gives a session at once.
  EXPECT_FALSE(signIn(ts, "bob@example.com", "bobs password").empty());
}

}  // namespace
}  // namespace lf::test
