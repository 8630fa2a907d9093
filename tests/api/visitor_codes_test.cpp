// E-mailed sign-in codes over the real server, with the server's mail hook recording what it
// is handed: the mail, one use per code, five tries, ten minutes, three codes per address over
// all mappings, one reply text whatever happened, and the mail sent without holding the reply.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include "api/feature_view.hpp"
#include "api/visitor_fixture.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

const std::string kOnItsWay =
    "{\"status\":\"If that address has access, a code is on its way.\"}\n";
const std::string kWrongCode =
    "That code is wrong or has expired. Request a new one and try again.";

struct Mail {
  std::string to, subject, body;
};

// What the mail hook was handed; shared with the hook, which may run after the test's end.
struct MailLog {
  std::mutex mu;
  std::vector<Mail> mails;
  // While set, a mail is held until the future is ready (at most 10 s).
  std::optional<std::shared_future<void>> hold;
  size_t count() {
    std::lock_guard lock(mu);
    return mails.size();
  }
};

// The server's mail goes into the log instead of to a mail server.
Options mailingInto(std::shared_ptr<MailLog> log) {
  Options o = TestServer::testOptions();
  o.SendMail = [log](const std::string& to, const std::string& subject,
                     const std::string& body) -> Status {
    std::optional<std::shared_future<void>> hold;
    {
      std::lock_guard l(log->mu);
      hold = log->hold;
    }
    if (hold) {
      hold->wait_for(10s);
    }
    std::lock_guard l(log->mu);
    log->mails.push_back({to, subject, body});
    return {};
  };
  return o;
}

struct Codes : Visitors {
  std::shared_ptr<MailLog> log;

  Codes() : Codes(std::make_shared<MailLog>()) {}
  explicit Codes(std::shared_ptr<MailLog> mails) : Visitors(mailingInto(mails)), log(mails) {
    changeState(ts, [](state& st) {
      st.Settings.SMTP.Host = "127.0.0.1";
      model::Mapping& wiki = st.Mappings.at(0);
      wiki.Auth.Email = true;
      wiki.Auth.AllowedMails = {"guest@example.com", "*@team.example.com"};
    });
  }

  Reply start(const std::string& email, const std::string& id = "m1") {
    return post(id, "email/start", {{"email", email}});
  }
  Reply verify(const std::string& email, const std::string& code, const std::string& id = "m1") {
    return post(id, "email/verify", {{"email", email}, {"code", code}});
  }
  // The code of the n-th mail (from 1), once it has been handed over; empty if it never is.
  std::string codeOf(size_t n) {
    if (!waitUntil([&] { return log->count() >= n; }, 5s)) {
      return "";
    }
    std::lock_guard lock(log->mu);
    std::smatch m;
    static const std::regex body(
        "Your code is ([0-9]{6})\n\nIt works for 10 minutes\\. If you didn't ask for it, ignore "
        "this email\\.");
    const std::string& text = log->mails[n - 1].body;
    return std::regex_match(text, m, body) ? m[1].str() : "";
  }
};

TEST_F(Codes, ACodeFromTheMailSignsTheVisitorInOnce) {
  ASSERT_EQ(start(" Guest@Example.COM ").body, kOnItsWay);
  std::string code = codeOf(1);
  ASSERT_EQ(code.size(), 6u);
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->mails[0].to, "guest@example.com");
    EXPECT_EQ(log->mails[0].subject, "Your sign-in code for Wiki");
  }
  auto claims = handedOver(verify("GUEST@example.com", " " + code + " "), "m1");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Sub, "guest@example.com");
  Reply again = verify("guest@example.com", code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, errorBody(kWrongCode));

  // An address under an allowed domain gets a code too.
  ASSERT_EQ(start("anyone@team.example.com").body, kOnItsWay);
  EXPECT_EQ(subjectOf(verify("anyone@team.example.com", codeOf(2)), "m1"),
            "anyone@team.example.com");
}

TEST_F(Codes, TheReplyIsTheSameWhetherOrNotACodeIsSent) {
  model::Mapping other = mapping("m2", "Other", "wiki.example.com");
  other.Auth.Email = true;
  other.Auth.AllowedMails = {"guest@example.com"};
  add(other);
  for (std::string address : {"stranger@example.com", "team.example.com", "@example.com", ""}) {
    EXPECT_EQ(start(address).body, kOnItsWay) << address;
  }
  // Three codes for one address in ten minutes, counted over both mappings; each mail awaited,
  // since mails go out in the background and may overtake each other.
  ASSERT_EQ(start("guest@example.com").body, kOnItsWay);
  ASSERT_FALSE(codeOf(1).empty());
  ASSERT_EQ(start("guest@example.com", "m2").body, kOnItsWay);
  ASSERT_FALSE(codeOf(2).empty());
  ASSERT_EQ(start("guest@example.com").body, kOnItsWay);
  std::string third = codeOf(3);
  EXPECT_EQ(start("guest@example.com").body, kOnItsWay) << "a fourth code is not sent";
  // A later mail to another address has arrived; the fourth would have been handed over first.
  ASSERT_EQ(start("marker@team.example.com").body, kOnItsWay);
  ASSERT_FALSE(codeOf(4).empty());
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->mails.size(), 4u);
    EXPECT_EQ(log->mails.back().to, "marker@team.example.com");
  }
  EXPECT_EQ(verify("guest@example.com", third).status, 200) << "the third code still works";
}

// Quoted, routed and relayed spellings could reach an allowed mailbox, or a mailbox elsewhere,
// under other limiter keys: they get no code.
TEST_F(Codes, OnlyPlainAddressesGetCodes) {
  for (std::string address : {"\"guest\"@example.com", "@attacker.test:guest@example.com",
                              "evil%attacker.test@team.example.com", "\"x\"@team.example.com",
                              "guest@example.com@attacker.test"}) {
    EXPECT_EQ(start(address).body, kOnItsWay) << address;
  }
  ASSERT_EQ(start("marker@team.example.com").body, kOnItsWay);
  ASSERT_FALSE(codeOf(1).empty());
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->mails.size(), 1u);
  EXPECT_EQ(log->mails[0].to, "marker@team.example.com");
}

TEST_F(Codes, AFifthWrongTryUsesTheCodeUpAndANewStartMakesAFreshOne) {
  ASSERT_EQ(start("guest@example.com").body, kOnItsWay);
  std::string code = codeOf(1);
  std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(verify("guest@example.com", wrong).body, errorBody(kWrongCode));
  }
  EXPECT_EQ(verify("guest@example.com", code).body, errorBody(kWrongCode)) << "sixth try";
  ASSERT_EQ(start("guest@example.com").body, kOnItsWay);
  EXPECT_EQ(verify("guest@example.com", codeOf(2)).status, 200);
}

TEST_F(Codes, CodesOfAddressesNoLongerListedAreRefused) {
  ASSERT_EQ(start("guest@example.com").body, kOnItsWay);
  std::string code = codeOf(1);
  changeState(ts, [](state& st) { st.Mappings.at(0).Auth.AllowedMails = {"other@example.com"}; });
  EXPECT_EQ(verify("guest@example.com", code).body, errorBody(kWrongCode));
}

TEST_F(Codes, OneNetworkHoldsABoundedShareOfTheCodes) {
  for (const std::string id : {"m2", "m3", "m4"}) {
    model::Mapping m = mapping(id, "Page " + id, "wiki.example.com");
    m.Port = 8000 + static_cast<int64_t>(id[1]);
    m.Auth.Email = true;
    m.Auth.AllowedMails = {"*@team.example.com"};
    add(m);
  }
  auto pending = [&] {
    return std::pair{flowCount(ts, FlowTable::VisitorCodes),
                     flowCount(ts, FlowTable::VisitorCodes, "127.0.0.1")};
  };
  // Twelve starts per page are let through; the network keeps its newest 32 codes.
  for (int flood = 0; flood < 2; ++flood) {
    for (const std::string id : {"m2", "m3", "m4"}) {
      for (int i = 0; i < 14; ++i) {
        std::string to =
            "p" + std::to_string(flood) + "-" + std::to_string(i) + "@team.example.com";
        post(id, "email/start",
             {{"email", to},
              {"return", "http://wiki.example.com:" + std::to_string(8000 + id[1]) + "/"}});
      }
    }
    EXPECT_EQ(pending(), (std::pair<size_t, size_t>{32, 32})) << "flood " << flood;
  }
}

TEST_F(Codes, StartIsRefusedWhenCodesAreOffOrMailIsNotSetUp) {
  const std::string off =
      errorBody("Email codes are not turned on for this page. Use another sign-in method.");
  changeState(ts, [](state& st) { st.Settings.SMTP.Host.clear(); });
  EXPECT_EQ(start("guest@example.com").body, off);
  changeState(ts, [](state& st) {
    st.Settings.SMTP.Host = "127.0.0.1";
    st.Mappings.at(0).Auth.Email = false;
  });
  Reply r = start("guest@example.com");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, off);
  EXPECT_EQ(log->count(), 0u);
}

TEST_F(Codes, TheReplyDoesNotWaitForTheMail) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  {
    std::lock_guard lock(log->mu);
    log->hold = released;
  }
  EXPECT_EQ(start("guest@example.com").body, kOnItsWay);
  EXPECT_EQ(log->count(), 0u) << "the mail is still being sent";
  // The server's lock is free while the mail is under way.
  EXPECT_EQ(ts.call("GET", "/auth/r/m1/info").status, 200);
  release->set_value();
  EXPECT_EQ(verify("guest@example.com", codeOf(1)).status, 200);
}

}  // namespace
}  // namespace lf::test
