// Long lists in request bodies: a create-mapping body with 20,000 tags or 20,000 allowed users
// is refused in the time of an ordinary request and holds no other client meanwhile
// (GET /api/public takes the lock the mapping check runs under).

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/fixtures.hpp"
#include "api/harness.hpp"

namespace lf::test {
namespace {

using boost::json::array;
using boost::json::object;
using Clock = std::chrono::steady_clock;

constexpr size_t kEntries = 20000;
// Generous: a normal request takes milliseconds even under the sanitizers.
constexpr auto kPostBound = std::chrono::seconds(2);
constexpr auto kOtherBound = std::chrono::seconds(1);

// Distinct entries of one length sharing a long prefix, so that comparing two costs the most.
array distinctEntries(const std::string& prefix) {
  array list;
  for (size_t i = 0; i < kEntries; ++i) {
    std::string n = std::to_string(i);
    list.emplace_back(prefix + std::string(6 - n.size(), '0') + n);
  }
  return list;
}

object mappingBody() {
  return object{{"proto", "https"},
                {"edgeId", "e1"},
                {"port", 443},
                {"hostname", "app.example.com"},
                {"enabled", true},
                {"targets", array{object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 80}}}}};
}

struct Timed {
  Reply reply;
  Clock::duration took;
};

Timed timedCall(TestServer& ts, const std::string& method, const std::string& path,
                const std::string& body, const Headers& headers) {
  auto start = Clock::now();
  Reply r = ts.call(method, path, body, headers);
  return {std::move(r), Clock::now() - start};
}

class HostileLists : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = cookieOf(adminCookie(ts));
    org = stateOf(ts).Orgs.at(0).ID;
    addEdgeSiteAndDomain(ts, org);
  }

  // Posts the mapping and, while that runs, asks for the public settings from another client;
  // the post is answered with the status and, when it is refused, the message.
  void expectPrompt(const object& body, long wantStatus, const std::string& wantError = "") {
    std::string text = boost::json::serialize(body);
    auto post = std::async(std::launch::async, [&] {
      return timedCall(ts, "POST", "/api/orgs/" + org + "/mappings", text, admin);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Timed other = timedCall(ts, "GET", "/api/public", "", {});
    Timed created = post.get();
    EXPECT_EQ(other.reply.status, 200);
    EXPECT_LT(other.took, kOtherBound) << "GET /api/public was held";
    EXPECT_EQ(created.reply.status, wantStatus);
    if (!wantError.empty()) {
      EXPECT_EQ(created.reply.body, errorBody(wantError));
    }
    EXPECT_LT(created.took, kPostBound) << "the long list took too long";
  }

  TestServer ts;
  Headers admin;
  std::string org;
};

TEST_F(HostileLists, TwentyThousandTagsAreRefusedPromptly) {
  object body = mappingBody();
  body["tags"] = distinctEntries("a-tag-that-is-not-short-");
  expectPrompt(body, 400, "Use at most 10 tags.");
}

// Every one is a member, yet the list is refused by its length before any is looked up.
TEST_F(HostileLists, TwentyThousandAllowedUsersAreRefusedPromptly) {
  array users = distinctEntries("user-id-of-some-length-");
  changeState(ts, [&](state& s) {
    std::string role = s.Members.at(0).RoleID;
    for (const auto& u : users) {
      s.Members.push_back(Member{std::string(u.as_string()), org, role});
    }
  });
  object body = mappingBody();
  body["auth"] = object{{"sso", true}, {"allowedUsers", users}};
  expectPrompt(body, 400, "AllowedUsers can have at most 1000 entries");
  EXPECT_TRUE(stateOf(ts).Mappings.empty());
}

}  // namespace
}  // namespace lf::test
