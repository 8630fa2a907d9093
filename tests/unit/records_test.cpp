// Field tables of the persisted and agent-facing records: exact JSON text, decode round trips,
// sealed fields, and the pure functions on mappings.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"
#include "lib/model/model.hpp"
#include "server/state/records.hpp"

namespace lf {
namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Matches only maps keyed by std::string. A map with another key type falls through to the
// static_assert in Filler.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Gives every field of a record, nested ones too, a distinct non-empty value, so that its
// encoding holds every key and a field that decoding skips shows up as a difference.
class Filler {
 public:
  // Picks a branch by type at compile time and calls itself for elements and nested records. The
  // key only makes strings readable: the third value, in a field "name", becomes "name-3".
  template <class T>
  void fill(T& v, std::string_view key) {
    // The order of the branches counts: bool is an integral type as well, so it has to be caught
    // before the integers.
    if constexpr (std::is_same_v<T, std::string>) {
      v = std::string(key) + "-" + std::to_string(++n_);
    } else if constexpr (std::is_same_v<T, bool>) {
      v = true;
    } else if constexpr (std::is_integral_v<T>) {
      v = ++n_;
    } else if constexpr (std::is_same_v<T, double>) {
      // Multiples of one half are exact in binary, so the decoded number can be compared without
      // rounding.
      v = 0.5 * static_cast<double>(++n_);
    } else if constexpr (std::is_same_v<T, Time>) {
      // The quarter second makes a lost fraction visible after the round trip.
      v = Time::fromUnix(1700000000 + ++n_, 250000000);
    } else if constexpr (IsVector<T>::value) {
      v.resize(1);
      fill(v[0], key);
    } else if constexpr (IsMap<T>::value) {
      // The entry's key takes one number and its value the next.
      fill(v["k" + std::to_string(++n_)], key);
    } else if constexpr (IsOptional<T>::value) {
      // An optional without a value can be missing from the JSON, and then its fields would not be
      // tested at all.
      v.emplace();
      fill(*v, key);
    } else {
      // A member of an unhandled type stops the build, so it cannot stay at its default unnoticed.
      static_assert(json::Record<T>, "no filler for this member type");
      // The comma fold visits the fields from left to right in table order, so the same record
      // type gets the same numbers on every run.
      std::apply([&](const auto&... f) { (fill(v.*(f.member), f.key), ...); },
                 json::fieldsOfType<T>());
    }
  }

 private:
  // Raised before use, so the first number is 1 and no integer is filled with 0. Nested records
  // share it, which keeps their values distinct from the outer ones.
  int64_t n_ = 0;
};

// Starts a new Filler per call, so two calls for one type give equal records. The empty key goes
// unused for a record, as its fields bring their own.
template <class T>
T filled() {
  T rec;
  Filler().fill(rec, "");
  return rec;
}

// Lists the record's own keys only, not those of records nested in it.
template <class T>
std::vector<std::string> keysOf() {
  return std::apply(
      [](const auto&... f) { return std::vector<std::string>{std::string(f.key)...}; },
      json::fieldsOfType<T>());
}

// The sealed keys each record must report, in table order; every other record has none.
template <class T>
std::vector<std::string> expectedSealed() {
  return {};
}
// Both keys come from nested records, "pass" from SMTP and "token" from VintrelSync, because the
// walk over sealed fields descends into members. A change to the sealed fields of either one must
// be made here too.
template <>
std::vector<std::string> expectedSealed<Settings>() {
  return {"pass", "token"};
}
template <>
std::vector<std::string> expectedSealed<SMTP>() {
  return {"pass"};
}
template <>
std::vector<std::string> expectedSealed<VintrelSync>() {
  return {"token"};
}
template <>
std::vector<std::string> expectedSealed<User>() {
  return {"totpSecret"};
}
template <>
std::vector<std::string> expectedSealed<IdP>() {
  return {"clientSecret"};
}
template <>
std::vector<std::string> expectedSealed<model::Edge>() {
  return {"token", "authKey"};
}
template <>
std::vector<std::string> expectedSealed<model::Site>() {
  return {"token"};
}
template <>
std::vector<std::string> expectedSealed<model::MailEgress>() {
  return {"password"};
}
template <>
std::vector<std::string> expectedSealed<model::DKIMKey>() {
  return {"privateKey"};
}
template <>
std::vector<std::string> expectedSealed<AlertChannel>() {
  return {"target", "token"};
}

// Holds nothing; it only gives the typed tests a class to run once per listed type. A new record
// must be added to AllRecords, or neither typed test sees it.
template <class T>
class RecordTest : public ::testing::Test {};

using AllRecords = ::testing::Types<
    User, Session, APIKey, IdP, Org, Role, Member, Invite, SMTP, VintrelSync, Settings, Secret,
    ShareLink, Total, AlertChannel, AuditEntry, model::Edge, model::Site, model::Domain,
    model::Target, model::Auth, model::Rule, model::Mapping, model::MailEgress, model::DKIMSigner,
    model::MailPolicy, model::MailSpec, model::DKIMKey, model::MailFinding, model::DomainCheck,
    model::OutcomeCount, model::OutcomeFailure, model::MailOutcomes, model::MailCheck,
    model::TargetHealth, model::MappingStatus, model::WGPeer, model::EdgeConfig, model::EdgeRef,
    model::SiteConfig, model::SourceStat, model::Stat, model::ContainerPort, model::Container,
    model::DiscoveredService, model::EdgeReport, model::SiteReport, model::LogEntry>;
TYPED_TEST_SUITE(RecordTest, AllRecords);

TYPED_TEST(RecordTest, DecodeRoundTripKeepsEveryField) {
  const std::string first = json::encode(filled<TypeParam>());
  for (const auto& key : keysOf<TypeParam>()) {
    // Looks for the quoted key with its colon, so a value that happens to contain the key's text
    // does not count.
    EXPECT_NE(first.find("\"" + key + "\":"), std::string::npos) << key << " missing in " << first;
  }
  TypeParam back;
  auto st = json::decode(first, back);
  ASSERT_TRUE(st) << st.error().message();
  // Compares the encoded texts, so the records need no equality operator. A field that decoding
  // skipped would go back to its default and change the text.
  EXPECT_EQ(json::encode(back), first);
}

TYPED_TEST(RecordTest, SealsExactlyTheSecretFields) {
  TypeParam rec = filled<TypeParam>();
  std::vector<std::string> keys;
  // The record cannot be const, since the callback receives each sealed string by mutable
  // reference. It is filled first so that vectors, maps and optionals hold an element the walk can
  // reach. The order of the keys is compared as well.
  json::forEachSealed(rec, [&](std::string&, std::string_view key) { keys.emplace_back(key); });
  EXPECT_EQ(keys, expectedSealed<TypeParam>());
}

// A mapping with most groups of fields set. Targets and rules are filled by position (site, host,
// port and action, match, value), so reordering those members would change what the values mean.
model::Mapping webMapping() {
  model::Mapping m;
  m.ID = "m1";
  m.OrgID = "o1";
  m.Name = "app";
  m.Proto = "https";
  m.EdgeID = "e1";
  m.BindIP = "0.0.0.0";
  m.Port = 443;
  m.Hostname = "app.d.com";
  m.Targets = {{"s1", "10.0.0.5", 8080}, {"s2", "web", 80}};
  m.Enabled = true;
  m.Tags = {"prod"};
  m.Auth.SSO = true;
  m.Auth.AllowedRoles = {"r1"};
  m.Auth.AllowedMails = {"*@d.com"};
  m.Auth.SessionHours = 12;
  m.AuthEpoch = 3;
  m.Rules = {{"allow", "path", "/health"}, {"deny", "ip", "10.0.0.0/8"}};
  m.RedirectHTTP = true;
  m.HealthSeconds = -1;
  return m;
}

struct PinnedCase {
  const char* name;
  // Encoded while the table is being built, so each record must have its values before that point.
  std::string got;
  std::string want;
};

// Pins key names, key order and which empty fields are written. In the default mapping "hostname"
// and "tags" are left out while "targets" and "rules" appear as empty arrays, so a switch between
// the two styles fails here.
TEST(RecordJSON, PinnedText) {
  model::Edge edge;
  edge.ID = "e1";
  // This is 2026-01-01T00:00:00Z plus 500000000 nanoseconds, written as ".5" without trailing
  // zeros. The log entry below has no fraction and gets none in its text.
  edge.LastSeen = Time::fromUnix(1767225600, 500000000);

  Settings settings;
  settings.SMTP.Host = "mail.d.com";
  // An empty password is left out, as the default settings show, while the empty "token" is
  // written. Plain encoding prints the password as it is; sealing is a separate step.
  settings.SMTP.Pass = "pw";
  settings.Vintrel.Monitors = {{"m1", "42"}};

  model::LogEntry line;
  line.Time = Time::fromUnix(1767225600);
  line.Mapping = "m1";
  line.Remote = "203.0.113.9";
  line.Status = 200;
  // Written under the key "ms", so the JSON name does not follow the member name.
  line.Millis = 17;

  model::EdgeConfig config;
  config.Version = 7;
  config.AcmeStages = true;

  model::MailCheck check;
  // Gives the optional a value whose fields are all at their defaults. That alone makes the
  // "outcomes" key appear, and without it the key is missing.
  check.Outcomes.emplace();

  const std::vector<PinnedCase> cases = {
      {"default mapping", json::encode(model::Mapping{}),
       R"({"id":"","orgId":"","name":"","proto":"","edgeId":"","bindIp":"","port":0,)"
       R"("targets":[],"enabled":false,"auth":{"sso":false,"password":false,"pin":false,)"
       R"("email":false,"allowedRoles":[],"allowedUsers":[],"allowedMails":[],"sessionHours":0},)"
       R"("authEpoch":0,"rules":[],"redirectHttp":false,"backendHttps":false,"rewriteHost":"",)"
       R"("healthPath":"","healthSeconds":0})"},
      {"web mapping", json::encode(webMapping()),
       R"({"id":"m1","orgId":"o1","name":"app","proto":"https","edgeId":"e1",)"
       R"("bindIp":"0.0.0.0","port":443,"hostname":"app.d.com",)"
       R"("targets":[{"siteId":"s1","host":"10.0.0.5","port":8080},)"
       R"({"siteId":"s2","host":"web","port":80}],"enabled":true,"tags":["prod"],)"
       R"("auth":{"sso":true,"password":false,"pin":false,"email":false,"allowedRoles":["r1"],)"
       R"("allowedUsers":[],"allowedMails":["*@d.com"],"sessionHours":12},"authEpoch":3,)"
       R"("rules":[{"action":"allow","match":"path","value":"/health"},)"
       R"({"action":"deny","match":"ip","value":"10.0.0.0/8"}],"redirectHttp":true,)"
       R"("backendHttps":false,"rewriteHost":"","healthPath":"","healthSeconds":-1})"},
      {"edge without secrets", json::encode(edge),
       R"({"id":"e1","name":"","tunnelAddr":"","tunnelIp":"","publicKey":"","orgIds":[],)"
       R"("ips":[],"lastSeen":"2026-01-01T00:00:00.5Z"})"},
      {"default settings", json::encode(Settings{}),
       R"({"dashboardUrl":"","acmeEmail":"","acmeStaging":false,)"
       R"("smtp":{"host":"","port":0,"user":"","from":"","mode":""},)"
       R"("vintrel":{"enabled":false,"url":"","token":"","policyId":"","public":false,)"
       R"("allowPrivate":false}})"},
      {"settings with mail and monitors", json::encode(settings),
       R"({"dashboardUrl":"","acmeEmail":"","acmeStaging":false,)"
       R"("smtp":{"host":"mail.d.com","port":0,"user":"","pass":"pw","from":"","mode":""},)"
       R"("vintrel":{"enabled":false,"url":"","token":"","policyId":"","public":false,)"
       R"("allowPrivate":false,"monitors":{"m1":"42"}}})"},
      {"log entry", json::encode(line),
       R"({"time":"2026-01-01T00:00:00Z","mapping":"m1","remote":"203.0.113.9","status":200,)"
       R"("bytesIn":0,"bytesOut":0,"ms":17})"},
      {"edge config", json::encode(config),
       R"({"version":7,"edgeId":"","authKey":"","dashboard":"","mappings":[],"tunnelIp":"",)"
       R"("peers":[],"local":[],"acmeEmail":"","acmeStaging":true,"mailEgress":[]})"},
      {"mail check without outcomes", json::encode(model::MailCheck{}),
       R"({"checkedAt":"0001-01-01T00:00:00Z","ptr":[],"ptrMatchesHelo":false,)"
       R"("heloResolves":false,"port25":"","dkim":{}})"},
      {"mail check with outcomes", json::encode(check),
       R"({"checkedAt":"0001-01-01T00:00:00Z","ptr":[],"ptrMatchesHelo":false,)"
       R"("heloResolves":false,"port25":"","dkim":{},"outcomes":{)"
       R"("since":"0001-01-01T00:00:00Z","delivered":0,"deferred":0,"failed":0}})"},
      {"default audit entry", json::encode(AuditEntry{}),
       R"({"id":0,"time":"0001-01-01T00:00:00Z","actor":"","action":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(RecordJSON, DecodesAgentReportsAndIgnoresUnknownKeys) {
  model::EdgeReport report;
  // The input ends with a key the record does not know, and decoding must still succeed and keep
  // the fields before it.
  auto st = json::decode(
      R"({"ips":["198.51.100.7"],"publicKey":"pk","status":{"m1":{"error":"",)"
      R"("targets":[{"healthy":false,"detail":"refused"}]}},"stats":{"m1":{"conns":2,)"
      R"("bytesIn":10,"bytesOut":20,"sources":[{"ip":"203.0.113.9","conns":2,"bytesIn":10,)"
      R"("bytesOut":20}]}},"statsSeconds":15.5,"containers":[],"mailChecks":{},"updatePct":40,)"
      R"("future":true})",
      report);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(report.IPs, std::vector<std::string>{"198.51.100.7"});
  // Checked before the lookups below, because operator[] on a map adds an empty entry for a
  // missing key instead of failing.
  ASSERT_EQ(report.Status.count("m1"), 1u);
  ASSERT_EQ(report.Status["m1"].Targets.size(), 1u);
  EXPECT_EQ(report.Status["m1"].Targets[0].Detail, "refused");
  // at() throws when there is no source, where an index would read past the end.
  EXPECT_EQ(report.Stats["m1"].Sources.at(0).BytesOut, 20);
  EXPECT_EQ(report.StatsSeconds, 15.5);
  EXPECT_EQ(report.UpdatePct, 40);
}

TEST(ModelFunctions, HostMatches) {
  struct Case {
    std::string_view pattern, host;
    bool want;
  };
  // The star needs at least one character in front of the dot, so ".d.com" and "d.com" fail, but
  // it may cover several labels, as in "x.y.d.com". Case matters. A bare "*." is no wildcard and
  // matches only itself, and an empty pattern matches only an empty host.
  const Case cases[] = {
      {"*.d.com", "d.com", false},
      {"*.d.com", "x.d.com", true},
      {"*.d.com", "x.y.d.com", true},
      {"*.d.com", "xd.com", false},
      {"*.d.com", ".d.com", false},
      {"app.d.com", "app.d.com", true},
      {"app.d.com", "APP.d.com", false},
      {"app.d.com", "x.app.d.com", false},
      {"*.", "x.", false},
      {"*.", "*.", true},
      {"*", "x", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::HostMatches(c.pattern, c.host), c.want) << c.pattern << " vs " << c.host;
  }
}

TEST(ModelFunctions, ProtocolKinds) {
  struct Case {
    std::string_view proto;
    bool web, hostBased;
  };
  // "tls" is the one that separates the two questions: it is chosen by host name but is not web.
  // Upper case "HTTP" is neither, so names must be in lower case.
  const Case cases[] = {{"http", true, true},  {"https", true, true}, {"tls", false, true},
                        {"tcp", false, false}, {"udp", false, false}, {"HTTP", false, false},
                        {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(model::Web(c.proto), c.web) << c.proto;
    EXPECT_EQ(model::HostBased(c.proto), c.hostBased) << c.proto;
  }
}

TEST(ModelFunctions, LastPortAndRedirect) {
  struct Case {
    int64_t port, portEnd, want;
  };
  // The end of the range counts only when it lies above the first port. With 8000 and 7000, as
  // with 8000 and 0, the last port is 8000.
  const Case cases[] = {
      {8000, 0, 8000}, {8000, 8010, 8010}, {8000, 7000, 8000}, {8000, 8000, 8000}};
  for (const auto& c : cases) {
    model::Mapping m;
    m.Port = c.port;
    m.PortEnd = c.portEnd;
    EXPECT_EQ(m.LastPort(), c.want) << c.port << "-" << c.portEnd;
  }
  model::Mapping m;
  EXPECT_FALSE(m.IsRedirect());
  m.RedirectTo = "https://d.com/";
  EXPECT_TRUE(m.IsRedirect());
}

TEST(ModelFunctions, AuthProtected) {
  // Applies one change to a fresh Auth, so every call tests a single setting by itself.
  const auto with = [](auto set) {
    model::Auth a;
    set(a);
    return a.Protected();
  };
  EXPECT_FALSE(with([](model::Auth&) {}));
  // Limits alone do not protect: session hours or a list of allowed users have no effect on the
  // answer until one of the four login methods below is switched on.
  EXPECT_FALSE(with([](model::Auth& a) { a.SessionHours = 24; }));
  EXPECT_FALSE(with([](model::Auth& a) { a.AllowedUsers = {"u1"}; }));
  EXPECT_TRUE(with([](model::Auth& a) { a.SSO = true; }));
  EXPECT_TRUE(with([](model::Auth& a) { a.Password = true; }));
  EXPECT_TRUE(with([](model::Auth& a) { a.Pin = true; }));
  EXPECT_TRUE(with([](model::Auth& a) { a.Email = true; }));
}

}  // namespace
}  // namespace lf
