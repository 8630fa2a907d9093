// DKIM keys against the real server: what a new key looks like and how its texts are
// normalised, every refusal (storing nothing), uniqueness across organizations and concurrent
// requests, the listing's order and status rule across relays, deletion, the signers the edge
// receives, the DMARC uploads the keys entitle, and a real DKIM implementation (python3-dkim)
// signing with the key the edge received and verifying against the record the listing shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "unit/dmarc_files.hpp"

namespace lf::test {
namespace {

using boost::json::object;

constexpr std::string_view kBadDomain = "Enter the domain you send mail from, like example.com";
constexpr std::string_view kBadSelector = "A selector is letters, digits and dashes, like mail2026";
constexpr std::string_view kTaken =
    "You already have a key with that selector for this domain; pick a new selector to rotate";

std::string keyBody(const std::string& domain, const std::string& selector) {
  return boost::json::serialize(object{{"domain", domain}, {"selector", selector}});
}

// An edge open to every organization, a site of the default one and relays between them,
// made through the API so that the edge has its token.
struct Keys : TwoOrgs {
  std::string edge, edgeToken, site;

  Keys() {
    Reply e = ts.call("POST", "/api/edges",
                      R"({"name":"mx","tunnelAddr":"edge.example.com:51820"})", admin);
    edge = createdID(e);
    edgeToken = std::string(e.json().at("token").as_string());
    site = createSite(ts, admin, org, "office");
  }

  Reply create(const std::string& domain, const std::string& selector,
               const std::string& orgID = "") {
    return ts.call("POST", path("/dkim", orgID), keyBody(domain, selector), admin);
  }
  std::string keyFor(const std::string& domain, const std::string& selector,
                     const std::string& orgID = "") {
    return createdID(create(domain, selector, orgID));
  }
  json::Value list(const std::string& orgID = "") {
    return ts.call("GET", path("/dkim", orgID), "", admin).json();
  }
  std::string relay(const std::string& listen) {
    return createdID(ts.call("POST", path("/mail-egress"),
                             boost::json::serialize(object{{"siteId", site},
                                                           {"edgeId", edge},
                                                           {"listen", listen},
                                                           {"sourceIp", "203.0.113.7"},
                                                           {"heloName", "mail.example.com"},
                                                           {"enabled", true}}),
                             admin));
  }
  // What the edge reports having found in DNS for the keys, per relay.
  void reportDNS(const std::map<std::string, std::map<std::string, std::string>>& byRelay) {
    object checks;
    for (const auto& [relayID, words] : byRelay) {
      object dkim;
      for (const auto& [keyID, word] : words) {
        dkim[keyID] = word;
      }
      checks[relayID] = object{{"dkim", dkim}};
    }
    Reply r = ts.call("POST", "/edge/report",
                      boost::json::serialize(object{{"mailChecks", checks}}), bearerOf(edgeToken));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  model::EdgeConfig edgeDoc() {
    model::EdgeConfig doc;
    EXPECT_TRUE(json::decode(agentDocument(ts, "/edge/config", edgeToken).body, doc));
    return doc;
  }
};

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) {
    out.emplace_back(kv.key());
  }
  return out;
}

std::string thisMonthSelector() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16] = {};
  std::strftime(text, sizeof text, "lf%Y%m", &local);
  return text;
}

TEST(DKIM, ANewKeyIsShownWithItsRecordAndStoredSealed) {
  Keys k;
  const int64_t version = stateOf(k.ts).Version;
  Reply r = k.create("  Mail.Example.COM ", "Mail-2026");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.json();
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"id", "domain", "selector", "publicKey", "created",
                                                 "recordName", "record", "status"}));
  std::string id(v.at("id").as_string());
  std::string pub(v.at("publicKey").as_string());
  EXPECT_TRUE(isHex(id, 12)) << id;
  EXPECT_EQ(v.at("domain").as_string(), "mail.example.com");
  EXPECT_EQ(v.at("selector").as_string(), "mail-2026");
  EXPECT_EQ(v.at("recordName").as_string(), "mail-2026._domainkey.mail.example.com");
  EXPECT_EQ(v.at("record").as_string(), "v=DKIM1; k=rsa; p=" + pub);
  EXPECT_EQ(v.at("status").as_string(), "unknown");
  EXPECT_TRUE(base64Decode(pub)) << pub;

  const state st = stateOf(k.ts);
  EXPECT_GT(st.Version, version) << "the edges are told";
  const model::DKIMKey* stored = findIn(st.DKIM, id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->OrgID, k.org);
  EXPECT_EQ(stored->PublicKey, pub);
  EXPECT_TRUE(stored->PrivateKey.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Time::parseRFC3339(std::string(v.at("created").as_string())), stored->Created);
  {
    sqlite::Conn disk = openDisk(k.ts.dir());
    auto row = rowData(disk, "dkim", id);
    ASSERT_TRUE(row);
    std::string body = stored->PrivateKey.substr(28, 64);  // a piece of the key itself
    EXPECT_EQ(row->find(body), std::string::npos) << "sealed at rest";
  }
  EXPECT_EQ(auditRows(k.ts, "dkim.create"),
            (std::vector<AuditRow>{{k.org, "admin@example.com", "dkim.create",
                                    "mail-2026._domainkey.mail.example.com"}}));

  json::Value listed = k.list();
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(boost::json::serialize(listed.at(0)), boost::json::serialize(v));
  k.ts.restart();
  EXPECT_EQ(findIn(stateOf(k.ts).DKIM, id)->PrivateKey, stored->PrivateKey) << "opened again";
}

TEST(DKIM, WithoutASelectorTheKeyIsNamedAfterTheMonth) {
  Keys k;
  std::string before = thisMonthSelector();
  Reply r = k.create("example.com", "  ");
  std::string after = thisMonthSelector();
  ASSERT_EQ(r.status, 200) << r.body;
  std::string selector(r.json().at("selector").as_string());
  EXPECT_TRUE(selector == before || selector == after) << selector;
  EXPECT_EQ(selector.size(), 8u);
}

TEST(DKIM, TextsAreCheckedAndNormalisedBeforeAnythingIsStored) {
  Keys k;
  const std::string longest(42, 'a');
  struct Case {
    std::string domain, selector;
    std::string_view error;        // empty: accepted
    std::string storedSelector{};  // when accepted
  };
  const std::vector<Case> cases = {
      {"", "s1", kBadDomain},
      {"localhost", "s1", kBadDomain},
      {"*.example.com", "s1", kBadDomain},
      {"exa mple.com", "s1", kBadDomain},
      {"exa\x01mple.com", "s1", kBadDomain},
      {"example..com", "s1", kBadDomain},
      {"\xc3\xa9xample.com", "s1", kBadDomain},
      {std::string(250, 'a') + ".com", "s1", kBadDomain},
      {"*.example.com", "-bad", kBadDomain},  // the domain is checked first
      {"example.com", "-mail", kBadSelector},
      {"example.com", "mail-", kBadSelector},
      {"example.com", "-", kBadSelector},
      {"example.com", longest + "a", kBadSelector},
      {"example.com", "mail_1", kBadSelector},
      {"example.com", "mail.1", kBadSelector},
      {"example.com", "ma il", kBadSelector},
      {"example.com", "mail\x07", kBadSelector},
      {"example.com", "m\xc3\xa4il", kBadSelector},
      {"example.com", longest, "", longest},
      {"example.com", "a", "", "a"},
      {"example.com", "MAIL-2026-B", "", "mail-2026-b"},
      // Labels are not checked beyond the host name syntax, so their dashes pass.
      {"-mail-.example.com", "s1", "", "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " / " + c.selector);
    const size_t keys = stateOf(k.ts).DKIM.size();
    Reply r = k.create(c.domain, c.selector);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, errorBody(c.error));
      EXPECT_EQ(stateOf(k.ts).DKIM.size(), keys);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("selector").as_string(), c.storedSelector);
    EXPECT_EQ(findIn(stateOf(k.ts).DKIM, createdID(r))->Selector, c.storedSelector);
  }
  for (const std::string body : {"[]", "{\"domain\":7}", "not json"}) {
    Reply r = k.ts.call("POST", k.path("/dkim"), body, k.admin);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, errorBody("Invalid request body")) << body;
  }
  EXPECT_EQ(stateOf(k.ts).DKIM.size(), 4u);
  EXPECT_EQ(auditRows(k.ts, "dkim.create").size(), 4u);
}

TEST(DKIM, ADomainAndSelectorPairExistsOnceAcrossOrganizations) {
  Keys k;
  ASSERT_FALSE(k.keyFor("example.com", "s1").empty());
  struct Case {
    std::string domain, selector, org;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"example.com", "s1", k.org, false},
      {"EXAMPLE.com", "S1", k.org, false},
      {"example.com", "s1", k.other, false},
      {"example.com", "s2", k.org, true},  // a second selector rotates the domain
      {"example.org", "s1", k.other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.selector + " " + c.org);
    Reply r = k.create(c.domain, c.selector, c.org);
    EXPECT_EQ(r.status, c.accepted ? 200 : 400) << r.body;
    if (!c.accepted) {
      EXPECT_EQ(r.body, errorBody(kTaken));
    }
  }
  EXPECT_EQ(stateOf(k.ts).DKIM.size(), 3u);
}

// The check and the insertion happen under one hold of the lock, so of several requests for one
// selector arriving together exactly one gets the key.
TEST(DKIM, ConcurrentRequestsForOneSelectorMakeOneKey) {
  Keys k;
  constexpr int kRequests = 4;
  std::vector<long> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          request("POST", k.ts.url(k.path("/dkim")), keyBody("example.com", "race"), k.admin)
              .status;
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<long>{200, 400, 400, 400}));
  EXPECT_EQ(stateOf(k.ts).DKIM.size(), 1u);
}

TEST(DKIM, TheListingIsOrderedByDomainAndSelectorJoinedAndHoldsOnlyTheOrganizationsKeys) {
  Keys k;
  EXPECT_EQ(k.ts.call("GET", k.path("/dkim"), "", k.admin).body, "[]\n");
  // Joined, "x.io.uka" sorts before "x.iob" and "x.ioz", though "x.io" sorts before "x.io.uk".
  std::string z = k.keyFor("x.io", "z");
  std::string uk = k.keyFor("x.io.uk", "a");
  std::string b = k.keyFor("x.io", "b");
  ASSERT_FALSE(k.keyFor("x.io", "theirs", k.other).empty());
  std::vector<std::string> ids;
  const json::Value listed = k.list();
  for (const auto& v : listed.as_array()) {
    ids.emplace_back(v.at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{uk, b, z}));
  EXPECT_EQ(k.list(k.other).as_array().size(), 1u);
}

// "published" from any relay wins; otherwise the last word in relay order; with none,
// "unknown". The relay view shows the matching checklist line.
TEST(DKIM, StatusFollowsWhatTheEdgeFoundForEachRelay) {
  Keys k;
  std::string key = k.keyFor("example.com", "s1");
  std::string first = k.relay("127.0.0.1:2525");
  std::string second = k.relay("127.0.0.1:2526");
  ASSERT_FALSE(key.empty() || first.empty() || second.empty());
  struct Case {
    std::string firstWord, secondWord, status;
  };
  const std::vector<Case> cases = {
      {"", "", "unknown"},
      {"missing", "", "missing"},
      {"", "mismatch", "mismatch"},
      {"missing", "published", "published"},
      {"published", "missing", "published"},
      {"missing", "mismatch", "mismatch"},
      {"mismatch", "servfail", "servfail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstWord + " " + c.secondWord);
    std::map<std::string, std::map<std::string, std::string>> report{{first, {}}, {second, {}}};
    if (!c.firstWord.empty()) {
      report[first][key] = c.firstWord;
    }
    if (!c.secondWord.empty()) {
      report[second][key] = c.secondWord;
    }
    k.reportDNS(report);
    EXPECT_EQ(k.list().at(0).at("status").as_string(), c.status);
  }

  k.reportDNS({{first, {{key, "missing"}}}, {second, {}}});
  json::Value doc = k.ts.call("GET", k.path("/state"), "", k.admin).json();
  const json::Value* line = nullptr;
  for (const auto& f : doc.at("mailEgress").at(0).at("findings").as_array()) {
    if (f.at("id").as_string() == "dkim:" + key) {
      line = &f;
    }
  }
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->at("status").as_string(), "fail");
  EXPECT_EQ(line->at("detail").as_string(), "s1._domainkey.example.com isn't in DNS");
}

TEST(DKIM, DeletionRemovesTheKeyForGoodAndOnlyTheOrganizationsOwn) {
  Keys k;
  std::string ours = k.keyFor("example.com", "s1");
  std::string kept = k.keyFor("example.com", "s2");
  std::string theirs = k.keyFor("example.org", "s1", k.other);
  ASSERT_FALSE(k.relay("").empty());
  ASSERT_EQ(k.edgeDoc().MailEgress.at(0).DKIM.size(), 2u);

  for (const std::string& missing : {theirs, std::string("0000000000ff")}) {
    Reply r = k.ts.call("DELETE", k.path("/dkim/" + missing), "", k.admin);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, errorBody("No such key")) << missing;
  }
  const int64_t version = stateOf(k.ts).Version;
  Reply r = k.ts.call("DELETE", k.path("/dkim/" + ours), "", k.admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOKBody);
  const state st = stateOf(k.ts);
  EXPECT_GT(st.Version, version);
  EXPECT_EQ(findIn(st.DKIM, ours), nullptr);
  EXPECT_NE(findIn(st.DKIM, kept), nullptr);
  EXPECT_NE(findIn(st.DKIM, theirs), nullptr);
  std::vector<model::DKIMSigner> signers = k.edgeDoc().MailEgress.at(0).DKIM;
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0].KeyID, kept);
  EXPECT_EQ(auditRows(k.ts, "dkim.delete"),
            (std::vector<AuditRow>{
                {k.org, "admin@example.com", "dkim.delete", "s1._domainkey.example.com"}}));
  k.ts.restart();
  EXPECT_EQ(findIn(stateOf(k.ts).DKIM, ours), nullptr) << "gone from the database too";
}

TEST(DKIM, KeysEntitleTheirOrganizationToDMARCReportsForTheirDomain) {
  Keys k;
  const std::string report = reportXML({.domain = "example.com"});
  auto upload = [&](const std::string& orgID) {
    return k.ts.call("POST", k.path("/dmarc", orgID), report, k.admin).status;
  };
  EXPECT_EQ(upload(k.org), 400) << "no key yet";
  std::string key = k.keyFor("Example.com", "s1");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(upload(k.org), 200);
  EXPECT_EQ(upload(k.other), 400) << "another organization's key entitles nobody else";
  ASSERT_EQ(k.ts.call("DELETE", k.path("/dkim/" + key), "", k.admin).status, 200);
  EXPECT_EQ(upload(k.org), 400);
}

// ---- a real DKIM implementation ----

// Signs a short message with the private key as signer of the domain and selector, then
// verifies it with DNS answered from the given record alone: the TXT lookup of any other name
// finds nothing. Prints "pass" or "fail".
constexpr std::string_view kVerifier = R"(import json, sys
import dkim
job = json.load(open(sys.argv[1]))
message = (b"From: Alerts <alerts@" + job["domain"].encode() + b">\r\n"
           b"To: someone@example.net\r\nSubject: relay check\r\n"
           b"Message-ID: <check-1@example.net>\r\n\r\nSent through the relay.\r\n")
signature = dkim.sign(message, job["selector"].encode(), job["domain"].encode(),
                      job["privateKey"].encode(), include_headers=[b"From", b"To", b"Subject"])
def txt(name, timeout=5):
    name = name.decode() if isinstance(name, bytes) else name
    return job["record"].encode() if name.rstrip(".") == job["recordName"] else None
print("pass" if dkim.verify(signature + message, dnsfunc=txt) else "fail")
)";

// The verifier's verdict, or its error output when it printed no verdict.
std::string dkimVerdict(const TempDir& dir, const model::DKIMSigner& signer,
                        const json::Value& listed) {
  std::ofstream(dir.file("verify.py")) << kVerifier;
  std::ofstream(dir.file("job.json"))
      << boost::json::serialize(object{{"privateKey", signer.PrivateKey},
                                       {"domain", signer.Domain},
                                       {"selector", signer.Selector},
                                       {"record", listed.at("record")},
                                       {"recordName", listed.at("recordName")}});
  // Debian's own interpreter, which python3-dkim is installed for.
  std::string command = "/usr/bin/python3 " + dir.file("verify.py") + " " + dir.file("job.json") +
                        " 2>" + dir.file("errors.txt");
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
  std::string out;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) {
    out += buf;
  }
  pipe.reset();
  if (out == "pass\n" || out == "fail\n") {
    return out.substr(0, 4);
  }
  std::ifstream errors(dir.file("errors.txt"));
  return out +
         std::string(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
}

TEST(DKIM, MailSignedWithTheEdgesKeyVerifiesAgainstTheListedRecordOnly) {
  Keys k;
  std::string id = k.keyFor("example.com", "mail2026");
  std::string next = k.keyFor("example.com", "mail2027");
  ASSERT_FALSE(k.relay("").empty());
  std::vector<model::DKIMSigner> signers = k.edgeDoc().MailEgress.at(0).DKIM;
  ASSERT_EQ(signers.size(), 2u);
  ASSERT_EQ(signers[0].KeyID, id);
  ASSERT_EQ(signers[1].KeyID, next);
  json::Value listed = k.list();  // "mail2026" before "mail2027"
  ASSERT_EQ(listed.at(0).at("id").as_string(), id);

  TempDir scratch;
  EXPECT_EQ(dkimVerdict(scratch, signers[0], listed.at(0)), "pass");
  EXPECT_EQ(dkimVerdict(scratch, signers[1], listed.at(1)), "pass");
  // The other key's record published under this key's name: the signature must not verify.
  json::Value swapped = listed.at(0);
  swapped.as_object()["record"] = listed.at(1).at("record");
  EXPECT_EQ(dkimVerdict(scratch, signers[0], swapped), "fail");
}

}  // namespace
}  // namespace lf::test
