// The outbound guard dialling real loopback listeners. Names resolve through a hook, never the
// network. The socket opener hook opens real sockets for 127.x addresses only and fails every
// other one before a socket exists, as an address that does not answer: so 192.0.2.1 (a
// documentation network, not in the blocked table) stands for a public host that is down, and
// nothing but loopback is ever contacted, even if the guard let a blocked address through.

#include "lib/netguard/netguard.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/http_standin.hpp"

namespace lf::netguard {
namespace {

using namespace std::chrono_literals;
using standins::CannedAnswer;
using standins::HttpStandin;

constexpr std::string_view kName = "service.test";

bool loopback(const IPAddr& ip) { return ip.v4 && ip.bytes[0] == 127; }

// The hooks of one request: a resolver answering from a list, and an opener that records
// every address it is asked for and opens sockets for loopback ones only.
struct Hooks {
  Result<std::vector<std::string>> answer;
  int lookups = 0;
  std::vector<IPAddr> opened{};

  void install(Options& o) {
    o.resolve = [this](const std::string& host,
                       std::chrono::milliseconds) -> Result<std::vector<IPAddr>> {
      ++lookups;
      EXPECT_EQ(host, kName);
      if (!answer) {
        return fail(answer.error());
      }
      std::vector<IPAddr> out;
      for (const std::string& text : *answer) {
        out.push_back(*parseIP(text));
      }
      return out;
    };
    o.openSocket = [this](int family, int type, int protocol, const IPAddr& ip) {
      opened.push_back(ip);
      return loopback(ip) ? socket(family, type, protocol) : -1;
    };
  }
};

TEST(NetguardDial, RefusesInternalAddressesOnTheAddressDialled) {
  using List = std::vector<std::string>;
  struct Case {
    std::string_view what;
    std::string host;  // the URL's host; kName goes through the resolver hook
    Result<List> resolved;
    bool allowPrivate;
    std::string error;  // empty: answered; else the exact failure, or a prefix when inexact
    bool exact = true;
  };
  const std::string name(kName);
  const std::string refused(kRefused);
  const Case cases[] = {
      {"name resolving to loopback", name, List{"127.0.0.1"}, false, refused},
      {"the same with private targets allowed", name, List{"127.0.0.1"}, true, ""},
      {"public address that does not answer, then loopback", name, List{"192.0.2.1", "127.0.0.1"},
       false, refused},
      {"loopback, then a public address that does not answer", name, List{"127.0.0.1", "192.0.2.1"},
       false, refused},
      {"only a public address that does not answer", name, List{"192.0.2.1"}, false,
       "Failed to connect", false},
      {"allowed private: addresses tried in turn", name, List{"192.0.2.1", "127.0.0.1"}, true, ""},
      {"mapped loopback from the resolver", name, List{"::ffff:127.0.0.1"}, false, refused},
      {"internal addresses of both families", name,
       List{"10.0.0.1", "fd00::1", "169.254.169.254", "fe80::1"}, false, refused},
      {"no addresses", name, List{}, false, std::string(kNoAddresses)},
      {"lookup failure", name, fail("lookup service.test: no such host"), false,
       "lookup service.test: no such host"},
      {"loopback literal", "127.0.0.1", List{}, false, refused},
      {"loopback literal, private allowed", "127.0.0.1", List{}, true, ""},
      {"mapped loopback literal", "[::ffff:127.0.0.1]", List{}, false, refused},
      {"IPv6 loopback literal", "[::1]", List{}, false, refused},
      {"loopback as one number", "2130706433", List{}, false, refused},
      {"unspecified address", "0.0.0.0", List{}, false, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    HttpStandin target;
    Hooks hooks{c.resolved};
    Options options{.AllowPrivate = c.allowPrivate};
    hooks.install(options);
    std::string url = "http://" + c.host + ":" + std::to_string(target.port()) + "/hook";

    auto got = fetch({.method = "POST", .url = url, .body = "{}"}, options);

    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(target.connections(), 1);
    } else {
      ASSERT_FALSE(got);
      if (c.exact) {
        EXPECT_EQ(got.error().message(), c.error);
      } else {
        EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      }
      EXPECT_EQ(target.connections(), 0);
    }
    EXPECT_EQ(hooks.lookups, c.host == name ? 1 : 0);
    for (const IPAddr& ip : hooks.opened) {
      EXPECT_TRUE(c.allowPrivate || !Blocked(ip)) << "a socket was opened for " << ipText(ip);
    }
  }
}

TEST(NetguardDial, RedirectIsTheAnswerAndItsLocationIsNeverContacted) {
  HttpStandin elsewhere;
  HttpStandin first(CannedAnswer{.status = 301, .headers = {{"Location", elsewhere.url("/in")}}});

  auto got = fetch({.url = first.url("/hook")}, {.AllowPrivate = true});

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 301);
  EXPECT_EQ(got->headers.get("Location"), elsewhere.url("/in"));
  EXPECT_EQ(first.connections(), 1);
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(NetguardDial, EveryRequestHasItsOwnConnection) {
  HttpStandin target;
  for (int i = 0; i < 2; ++i) {
    auto got = fetch({.url = target.url()}, {.AllowPrivate = true});
    ASSERT_TRUE(got) << got.error().message();
  }
  EXPECT_EQ(target.connections(), 2);
  for (const std::string& head : target.requests()) {
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
  }
}

TEST(NetguardDial, StallingServerEndsAtTheOverallTimeout) {
  HttpStandin stalling(CannedAnswer{.stall = true});
  auto start = std::chrono::steady_clock::now();

  auto got = fetch({.url = stalling.url()}, {.AllowPrivate = true, .timeout = 300ms});

  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(stalling.requests().size(), 1u);
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NetguardDial, ProxyFromTheEnvironmentIsIgnored) {
  HttpStandin proxy;
  HttpStandin target;
  ScopedEnv http("http_proxy", proxy.url());
  ScopedEnv all("ALL_PROXY", proxy.url());

  auto got = fetch({.url = target.url()}, {.AllowPrivate = true});

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(target.connections(), 1);
  EXPECT_EQ(proxy.connections(), 0);
}

}  // namespace
}  // namespace lf::netguard
