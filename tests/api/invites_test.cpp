// Invitations through the API: the link and its token, the mail sent through the stand-in mail
// server, accepting with a new account or as the signed-in invited account, expiry, revocation,
// roles and the rate limit of accepting.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "standins/smtp_server.hpp"

namespace lf::test {
namespace {

// Used, expired and unknown tokens share this one text, so the answer does not tell which of them
// applies.
const std::string kInvalid = "This invitation is invalid or has expired";
const std::string kSignInFirst =
    "An account with this email already exists: sign in first, then open the link again";

std::string inviteBody(const std::string& email, const std::string& roleID) {
  return boost::json::serialize(boost::json::object{{"email", email}, {"roleId", roleID}});
}
std::string acceptBody(const std::string& token, const std::string& name,
                       const std::string& password) {
  return boost::json::serialize(
      boost::json::object{{"token", token}, {"name", name}, {"password", password}});
}

struct Invited {
  std::string link, token;
  bool emailed = false;
};

// Given headers replace the admin's instead of adding to them, so a caller that wants the admin
// plus one more header must copy t.admin first. A reply without a link yields an empty Invited.
Invited invite(TwoOrgs& t, const std::string& email, const std::string& role,
               const Headers& headers = {}) {
  Headers who = headers.empty() ? t.admin : headers;
  Reply r = t.ts.call("POST", t.path("/invites"), inviteBody(email, role), who);
  // EXPECT, because ASSERT returns without a value and can't be used in a function that returns
  // one.
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value v = r.json();
  if (!v.is_object() || !v.as_object().contains("link")) {
    return {};
  }
  Invited i{std::string(v.at("link").as_string()), "", v.at("emailed").as_bool()};
  // The marker "#invite=" is 8 characters long, so the token starts 8 past its position: in
  // "/#invite=ab12" it is found at 1 and the token is read from 9.
  i.token = i.link.substr(i.link.find("#invite=") + 8);
  return i;
}

// Role ids belong to one organization: the "Member" role of t.other is refused for invitations to
// t.org.
std::string member(TwoOrgs& t) { return roleNamed(t.ts, t.org, "Member"); }
std::string admin(TwoOrgs& t) { return roleNamed(t.ts, t.org, "Admin"); }

// The cookie pair a reply set, or empty.
std::string cookieSet(const Reply& r) {
  std::string set = r.header("Set-Cookie");
  // Cuts off the attributes: "lf_session=abc; Path=/" becomes "lf_session=abc", which can be sent
  // back as a Cookie header. Any other cookie counts as none.
  return set.starts_with("lf_session=") ? set.substr(0, set.find(';')) : "";
}

// Follows one invitation through its whole life: created, listed, previewed by token, refused once
// for a short password, accepted, and then gone.
TEST(Invites, ANewAddressGetsAnAccountThatIsSignedInAndAMember) {
  TwoOrgs t;
  Invited i = invite(t, "  New.Person@Example.COM ", member(t));
  EXPECT_EQ(i.link, t.ts.url("/#invite=") + i.token);
  EXPECT_TRUE(isHex(i.token, 40)) << i.link;
  EXPECT_FALSE(i.emailed) << "mail is not set up";
  // A copy, so it stays valid after the returned state is destroyed.
  const Invite stored = stateOf(t.ts).Invites.at(0);
  // The address was typed with spaces around it and capitals; it is trimmed and lowercased before
  // it is stored.
  EXPECT_EQ(stored.Email, "new.person@example.com");
  EXPECT_EQ(stored.TokenHash, sha256Hex(i.token));
  EXPECT_EQ(stored.Expires, stored.Created.add(std::chrono::hours(24 * 7)));
  EXPECT_EQ(auditRows(t.ts, "invite.create"),
            (std::vector<AuditRow>{
                {t.org, std::string(kAdminEmail), "invite.create", "new.person@example.com"}}));

  json::Value list = t.ts.call("GET", t.path("/invites"), "", t.admin).json();
  ASSERT_EQ(list.as_array().size(), 1u);
  // The listing blanks the hash even for an admin.
  EXPECT_EQ(list.at(0).at("tokenHash").as_string(), "");
  EXPECT_EQ(list.at(0).at("roleId").as_string(), member(t));
  // Sent without any credentials: the token alone opens the preview. The comparison is on raw
  // text, so key order and the final line break count.
  EXPECT_EQ(t.ts.call("GET", "/api/invites/" + i.token).body,
            R"({"email":"new.person@example.com","org":"Default","existing":false})"
            "\n");

  // A refused password must not use up the invitation, since the next request accepts with the
  // same token.
  Reply short_ = t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "New", "short"));
  EXPECT_EQ(short_.status, 400);
  EXPECT_EQ(short_.body, errorBody("Password must be at least 8 characters"));

  Reply ok = t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, " Nova ", "long enough"));
  ASSERT_EQ(ok.body, kOKBody);
  std::string cookie = cookieSet(ok);
  ASSERT_FALSE(cookie.empty()) << "the new account is signed in";
  json::Value me = t.ts.call("GET", "/api/me", "", cookieOf(cookie)).json();
  EXPECT_EQ(me.at("email").as_string(), "new.person@example.com");
  EXPECT_EQ(me.at("name").as_string(), "Nova");
  EXPECT_FALSE(me.at("serverAdmin").as_bool());
  ASSERT_EQ(me.at("orgs").as_array().size(), 1u);
  EXPECT_EQ(me.at("orgs").at(0).at("role").as_string(), "Member");
  // The chosen password also works for an ordinary sign-in, apart from the session that accepting
  // opened.
  EXPECT_FALSE(signIn(t.ts, "new.person@example.com", "long enough").empty());
  EXPECT_TRUE(stateOf(t.ts).Invites.empty());
  EXPECT_EQ(auditRows(t.ts, "invite.accept"),
            (std::vector<AuditRow>{{t.org, "new.person@example.com", "invite.accept", ""}}));

  // Accepting removed the invitation, so its token is now as unknown as one that never existed,
  // for accepting and for the preview alike.
  for (const Reply& again :
       {t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "x", "long enough")),
        t.ts.call("GET", "/api/invites/" + i.token)}) {
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, errorBody(kInvalid));
  }
}

TEST(Invites, ABlankNameBecomesTheAddress) {
  TwoOrgs t;
  Invited i = invite(t, "quiet@example.com", admin(t));
  ASSERT_EQ(t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "  ", "long enough")).body,
            kOKBody);
  const User* u = nullptr;
  state st = stateOf(t.ts);
  for (const User& x : st.Users) {
    // u points into st, so st has to stay alive until the checks below are done.
    u = x.Email == "quiet@example.com" ? &x : u;
  }
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Name, "quiet@example.com");
  const Member* m = findMember(st, u->ID, t.org);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RoleID, admin(t));
}

// Holding the link is not enough when the address already has an account: the request must also
// carry that account's session. Otherwise the link would let its holder join as Bob or set a new
// password for him.
TEST(Invites, AnExistingAccountJoinsOnlyWhenSignedInAsIt) {
  TwoOrgs t;
  std::string bob = insertUser(t.ts, "bob@example.com", "bobs password");
  std::string eve = insertUser(t.ts, "eve@example.com", "");
  Invited i = invite(t, "BOB@example.com", member(t));
  EXPECT_EQ(t.ts.call("GET", "/api/invites/" + i.token).json().at("existing"), true);

  // An organization key authenticates a request but is not a user account, so it is refused just
  // like no credentials at all.
  const std::vector<std::pair<std::string, Headers>> strangers = {
      {"nobody", {}},
      {"another account", cookieOf(insertSession(t.ts, eve))},
      {"an organization key", bearerOf(insertKey(t.ts, t.org, "ci").token())},
  };
  for (const auto& [who, headers] : strangers) {
    Reply r = t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "Bob", "new password"),
                        headers);
    EXPECT_EQ(r.status, 400) << who;
    EXPECT_EQ(r.body, errorBody(kSignInFirst)) << who;
  }
  state before = stateOf(t.ts);
  EXPECT_EQ(findMember(before, bob, t.org), nullptr);

  Headers asBob = cookieOf(insertSession(t.ts, bob));
  Reply ok =
      t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "Ignored", "ignored!"), asBob);
  EXPECT_EQ(ok.body, kOKBody);
  EXPECT_TRUE(cookieSet(ok).empty()) << "already signed in";
  state st = stateOf(t.ts);
  const Member* m = findMember(st, bob, t.org);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RoleID, member(t));
  const User* u = findIn(st.Users, bob);
  EXPECT_EQ(u->Name, "bob") << "the body's name is ignored";
  // Neither the strangers' "new password" nor the "ignored!" in Bob's own request replaced his
  // password.
  EXPECT_FALSE(signIn(t.ts, "bob@example.com", "bobs password").empty());
  EXPECT_EQ(auditRows(t.ts, "invite.accept"),
            (std::vector<AuditRow>{{t.org, "bob@example.com", "invite.accept", ""}}));
}

// Joining again neither lowers Admin to the invited Member role nor adds a second membership, but
// the invitation is still used up.
TEST(Invites, AnExistingMemberKeepsTheirRole) {
  TwoOrgs t;
  std::string bob = insertUser(t.ts, "bob@example.com", "");
  insertMember(t.ts, bob, t.org, admin(t));
  Invited i = invite(t, "bob@example.com", member(t));
  // The name and password are empty and still pass: the minimum of 8 characters applies only when
  // an account is created.
  Reply ok = t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "", ""),
                       cookieOf(insertSession(t.ts, bob)));
  EXPECT_EQ(ok.body, kOKBody);
  state st = stateOf(t.ts);
  EXPECT_EQ(findMember(st, bob, t.org)->RoleID, admin(t));
  EXPECT_EQ(std::count_if(st.Members.begin(), st.Members.end(),
                          [&](const Member& m) { return m.UserID == bob; }),
            1);
  EXPECT_TRUE(st.Invites.empty());
}

TEST(Invites, CreationChecksTheAddressTheRoleAndTheHost) {
  TwoOrgs t;
  struct Row {
    std::string name, body;
    Headers extra;
    std::string message;
  };
  // The line break matters because the address goes into the mail's To header, where it would
  // begin a header of its own. The wrong type is written as raw JSON because inviteBody takes only
  // strings, and it fails as a malformed body before the address is checked.
  const std::vector<Row> rows = {
      {"no @", inviteBody("someone.example.com", member(t)), {}, "Enter a valid email address"},
      {"a line break",
       inviteBody("a@example.com\r\nBcc: x@y", member(t)),
       {},
       "Enter a valid email address"},
      {"a role of another organization",
       inviteBody("a@example.com", roleNamed(t.ts, t.other, "Member")),
       {},
       "Choose a role"},
      {"no role", inviteBody("a@example.com", ""), {}, "Choose a role"},
      {"a wrong type", R"({"email":["a@example.com"]})", {}, "Invalid request body"},
      {"a Host header that is no host",
       inviteBody("a@example.com", member(t)),
       {{"Host", "user@evil.example"}},
       "The request's Host header is not a host name; set the dashboard address under Server, "
       "Settings"},
  };
  for (const Row& row : rows) {
    // Built by hand instead of through invite(), which expects status 200.
    Headers who = t.admin;
    who.insert(who.end(), row.extra.begin(), row.extra.end());
    Reply r = t.ts.call("POST", t.path("/invites"), row.body, who);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, errorBody(row.message)) << row.name;
  }
  EXPECT_TRUE(stateOf(t.ts).Invites.empty());

  // With the dashboard address set, links use it whatever the Host header says.
  changeSettings(t.ts, t.admin,
                 [](Settings& s) { s.DashboardURL = "https://console.example.com"; });
  // The same Host header was refused above; with a dashboard address set it no longer matters.
  Invited i = invite(t, "a@example.com", member(t), [&] {
    Headers who = t.admin;
    who.emplace_back("Host", "user@evil.example");
    return who;
  }());
  EXPECT_EQ(i.link, "https://console.example.com/#invite=" + i.token);
}

TEST(Invites, ExpiredAndRevokedInvitationsCannotBeUsed) {
  TwoOrgs t;
  // The order of these two calls matters: the code below takes Invites[0] as the old invitation
  // and Invites[1] as the kept one.
  Invited old = invite(t, "old@example.com", member(t));
  Invited kept = invite(t, "kept@example.com", member(t));
  // Moves the expiry one second into the past instead of waiting out the 7 days.
  changeState(t.ts,
              [](state& st) { st.Invites[0].Expires = Time::now().add(std::chrono::seconds(-1)); });
  json::Value list = t.ts.call("GET", t.path("/invites"), "", t.admin).json();
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("email").as_string(), "kept@example.com");
  for (const Reply& r :
       {t.ts.call("GET", "/api/invites/" + old.token),
        t.ts.call("POST", "/api/invites/accept", acceptBody(old.token, "", "long enough"))}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody(kInvalid));
  }
  EXPECT_EQ(stateOf(t.ts).Invites.size(), 2u) << "an expired invitation stays stored";

  std::string id = stateOf(t.ts).Invites[1].ID;
  // The id is real but the route names the other organization. The answer is still OK, so only the
  // preview that follows shows that nothing was removed.
  EXPECT_EQ(t.ts.call("DELETE", t.path("/invites/" + id, t.other), "", t.admin).body, kOKBody);
  EXPECT_EQ(t.ts.call("GET", "/api/invites/" + kept.token).status, 200)
      << "another organization's route removes nothing";
  EXPECT_EQ(t.ts.call("DELETE", t.path("/invites/" + id), "", t.admin).body, kOKBody);
  // Deleting twice gives the same answer, so a repeated request does no harm.
  EXPECT_EQ(t.ts.call("DELETE", t.path("/invites/" + id), "", t.admin).body, kOKBody);
  Reply gone = t.ts.call("POST", "/api/invites/accept", acceptBody(kept.token, "", "long enough"));
  EXPECT_EQ(gone.status, 404);
  // The one left is the expired invitation, which was never revoked.
  EXPECT_EQ(stateOf(t.ts).Invites.size(), 1u);
}

// Failed attempts count: 20 unknown tokens use up the allowance, and then even a valid token gets
// 429. The limit is checked before the invitation is touched, so it remains stored.
TEST(Invites, TheTwentyFirstAcceptFromOneAddressIsRefused) {
  TwoOrgs t;
  Invited i = invite(t, "late@example.com", member(t));
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(t.ts.call("POST", "/api/invites/accept", acceptBody("nope", "", "")).status, 404);
  }
  Reply r = t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "", "long enough"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, errorBody("Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(stateOf(t.ts).Invites.size(), 1u);
}

// Mail settings pointing at the stand-in on its port.
SMTP standInRelay(uint16_t port) {
  SMTP s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.From = "sender@example.com";
  s.Mode = "none";
  return s;
}

TEST(Invites, TheMailCarriesTheLinkThroughTheMailServer) {
  SMTPStandIn stand(SMTPStandIn::Config{});
  TwoOrgs t;
  changeSettings(t.ts, t.admin, [&](Settings& s) { s.SMTP = standInRelay(stand.port()); });
  // The quotes show two treatments of the name: the subject carries it unchanged, while the body
  // puts it in quotes and escapes the inner ones with backslashes.
  changeState(t.ts, [](state& st) { st.Orgs[0].Name = R"(Acme "East")"; });
  Headers key = bearerOf(insertKey(t.ts, t.org, "hr bot").token());
  Invited i = invite(t, "Mail.Me@example.com", member(t), key);
  EXPECT_TRUE(i.emailed);
  // Waits for the mail conversation to finish, so the recorded session is complete when it is
  // read.
  ASSERT_TRUE(stand.waitIdle());
  auto sessions = stand.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].rcptTo, std::vector<std::string>{"mail.me@example.com"});
  EXPECT_EQ(sessions[0].data,
            std::vector<std::string>{
                "From: sender@example.com\r\nTo: mail.me@example.com\r\n"
                "Subject: You're invited to Acme \"East\"\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                "apikey:hr bot invited you to join \"Acme \\\"East\\\"\" on Lanterfell.\r\n\r\n"
                "Accept: " +
                i.link + "\r\n\r\nThe link works for 7 days.\r\n.\r\n"});
  EXPECT_EQ(auditRows(t.ts, "invite.create").back().actor, "apikey:hr bot");

  // The mailed link is the one that works.
  EXPECT_EQ(t.ts.call("POST", "/api/invites/accept", acceptBody(i.token, "", "long enough")).body,
            kOKBody);
}

TEST(Invites, AMailFailureStillAnswersTheLink) {
  uint16_t closed = 0;
  {
    SMTPStandIn gone(SMTPStandIn::Config{});
    closed = gone.port();
  }
  TwoOrgs t;
  changeSettings(t.ts, t.admin, [&](Settings& s) { s.SMTP = standInRelay(closed); });
  Invited i = invite(t, "a@example.com", member(t));
  // A failed delivery shows only in this flag: invite() has already checked for status 200, and
  // the link in the reply can still be passed on by other means.
  EXPECT_FALSE(i.emailed);
  EXPECT_TRUE(isHex(i.token, 40));
  EXPECT_EQ(t.ts.call("GET", "/api/invites/" + i.token).status, 200);
}

}  // namespace
}  // namespace lf::test
