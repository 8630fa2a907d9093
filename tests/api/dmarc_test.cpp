// DMARC reports through the API: upload in each packaging, duplicates, the refusals and their
// status codes, the per-domain summaries with advice for a small set of reports, the 30-day
// window and the 90-day purge, and deleting a domain's reports.

#include <gtest/gtest.h>

#include "api/backends.hpp"
#include "api/fixtures.hpp"
#include "server/mail/dmarc.hpp"
#include "server/store/event_store.hpp"
#include "unit/dmarc_files.hpp"

namespace lf::test {
namespace {

// Runs each DMARC test once per storage backend against a real test server, uploading generated
// reports as the administrator. What happened is then read back three ways: from the HTTP reply,
// from the event store through stored(), and from the audit_log table through audited(). Fixture
// gives each of the two organizations a DKIM key before any upload, because a report on a domain
// without a key is refused. Report times are counted back from now, since the list shows only
// recent reports and fixed dates would drop out of it.
const std::string kRelay = "203.0.113.5";

// The order of the bases matters. C++ builds them as declared, so OnBackend has set up backend by
// the time TwoOrgs receives a server made from backend.options().
struct Fixture : OnBackend, TwoOrgs {
  explicit Fixture(BackendKind kind)
      : OnBackend{Backend(kind)}, TwoOrgs{TestServer(backend.options())} {
    // Stored with a capital letter on purpose. The replies and summaries below name example.com,
    // so the uploads also prove that a report finds its key whatever the letter case.
    addKey(org, "Example.com");
    addKey(other, "other.example");
    changeState(ts, [&](state& st) {
      model::MailEgress relay;
      relay.ID = "m1";
      relay.OrgID = org;
      // This address is what makes rows from kRelay count as the organization's own mail ("ours",
      // "ourMessages") in the summary test.
      relay.SourceIP = kRelay;
      st.MailEgress.push_back(relay);
    });
  }
  void addKey(const std::string& orgID, const std::string& domain) {
    changeState(ts, [&](state& st) {
      model::DKIMKey k;
      // The number of keys already stored makes the ID, so the fixture's calls give distinct ones
      // as long as no key is removed in between.
      k.ID = "k" + std::to_string(st.DKIM.size());
      k.OrgID = orgID;
      k.Domain = domain;
      st.DKIM.push_back(k);
    });
  }
  Reply upload(const std::string& bytes, const std::string& orgID = "") {
    return ts.call("POST", path("/dmarc", orgID), bytes, admin);
  }
  Reply list() { return ts.call("GET", path("/dmarc"), "", admin); }
  // "organization actor detail" of the audit rows of the action, oldest first.
  std::vector<std::string> audited(const std::string& action) {
    return backend.column(ts,
                          "SELECT org_id || ' ' || actor || ' ' || detail FROM audit_log "
                          "WHERE action = '" +
                              action + "' ORDER BY id");
  }
  size_t stored(const std::string& orgID) {
    // A default Time is passed instead of a cutoff, so reports too old for the list are counted as
    // well.
    return ts.server().events().dmarcReports(orgID, Time()).size();
  }
};

struct DMARC : ::testing::TestWithParam<BackendKind> {};

// Gives the whole reply including its newline, so key order and spacing are compared too. The bool
// goes through %s and has to come out as the bare word true or false.
std::string uploaded(const std::string& reporter, int64_t messages, bool duplicate) {
  return format(
      "{\"domain\":\"example.com\",\"reporter\":\"%s\",\"messages\":%d,"
      "\"duplicate\":%s}\n",
      reporter, messages, duplicate);
}

int64_t daysAgo(int64_t days) { return Time::now().unixSeconds() - days * 86400; }

TEST_P(DMARC, UploadTakesEveryPackaging) {
  Fixture f(GetParam());
  auto xml = [](const std::string& id) {
    // Each packaging below gets its own report id. With a shared id the second upload would be
    // answered as a duplicate and the count of 4 at the end would not be reached.
    return reportXML({.id = id, .rows = {{.ip = "192.0.2.1", .count = 3}}});
  };
  // In the e-mail case a plain text part comes before the attachment, so the parser has to pass
  // over it and then undo two layers, base64 and gzip, to reach the XML.
  const std::vector<std::pair<std::string, std::string>> packagings = {
      {"XML", xml("x")},
      {"gzip", gzipped(xml("g"))},
      {"zip", zipped({{"r.xml", xml("z")}})},
      {"e-mail", mailWith({{.type = "text/plain", .body = "see attachment"},
                           {.type = "application/gzip",
                            .body = gzipped(xml("m")),
                            .encoding = "base64",
                            .name = "r.xml.gz"}})},
  };
  for (const auto& [name, bytes] : packagings) {
    Reply r = f.upload(bytes);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, uploaded("Receiver Inc", 3, false)) << name;
  }
  EXPECT_EQ(f.stored(f.org), 4u);
  EXPECT_EQ(f.stored(f.other), 0u);
}

TEST_P(DMARC, ASecondUploadOfAReportIsADuplicateStoredAndAuditedOnce) {
  Fixture f(GetParam());
  const std::string xml = reportXML({.org = "Receiver Inc", .id = "same"});
  ASSERT_EQ(f.upload(xml).body, uploaded("Receiver Inc", 1, false));
  // Same key in other packaging and with the reporter in other letter case.
  EXPECT_EQ(f.upload(gzipped(xml)).body, uploaded("Receiver Inc", 1, true));
  // The reply repeats the reporter as this upload spells it, while the comparison with the stored
  // report ignores letter case. That is why the expected body has capitals and still says
  // duplicate.
  EXPECT_EQ(f.upload(reportXML({.org = "RECEIVER INC", .id = "same"})).body,
            uploaded("RECEIVER INC", 1, true));
  EXPECT_EQ(f.stored(f.org), 1u);
  // Three uploads leave one row, written for the first of them. Its detail holds the domain and
  // the reporter as first spelled.
  EXPECT_EQ(f.audited("dmarc.upload"),
            std::vector<std::string>{f.org + " " + std::string(kAdminEmail) +
                                     " example.com from Receiver Inc"});
}

TEST_P(DMARC, RefusalsAnswerTheirMessageAndStoreNothing) {
  Fixture f(GetParam());
  const std::string notOurs =
      "This report is about other.example, which isn't a domain you have a DKIM key for. Create "
      "the key first, or check the report is yours.";
  // A long run of spaces packs into a small file, so the upload passes the size check on the
  // request and is refused only while it is being unpacked. That is why this case expects 400 and
  // the oversized plain file at the end of the table expects 413.
  const std::string bomb = gzipped(std::string(dmarc::kLayerLimit + 1, ' '));
  std::string deep = "From: a@example.com\r\n";
  // Each turn opens a multipart inside the part the previous turn opened: the part after --b0
  // declares boundary b1, the part after --b1 declares b2, and so on to a depth of 100. None of
  // them is closed.
  for (int i = 0; i < 100; ++i) {
    deep += format("Content-Type: multipart/mixed; boundary=b%d\r\n\r\n--b%d\r\n", i, i);
  }
  // All cases go to the same server, one after another. A report_id of one space counts as
  // missing, and a negative message count refuses the whole report and names the record, counting
  // from 1.
  const std::vector<std::tuple<std::string, long, std::string>> cases = {
      {reportXML({.domain = "other.example"}), 400, errorBody(notOurs)},
      {"hello there", 400, errorBody("Not a DMARC report: unrecognised format")},
      {reportXML({.id = " "}), 400, errorBody("Not a DMARC report: no report_id")},
      {reportXML({.rows = {{.ip = "192.0.2.1", .count = -1}}}), 400,
       errorBody("Not a DMARC report: record 1 claims -1 messages, which cannot be right")},
      {bomb, 400, errorBody("Report is too large")},
      {deep, 400, errorBody("The email's parts are nested too deeply")},
      {std::string(kDMARCUploadLimit + 1, '<'), 413,
       errorBody("That file is too large to be a DMARC report")},
  };
  for (const auto& [bytes, status, body] : cases) {
    Reply r = f.upload(bytes);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(f.stored(f.org), 0u);
  EXPECT_EQ(f.ts.call("GET", "/api/public").status, 200) << "the server keeps serving";
}

TEST_P(DMARC, SummariesGiveTotalsSourcesAndAdvice) {
  Fixture f(GetParam());
  ASSERT_EQ(f.list().body, "[]\n");
  // Two days back keeps the reports, the oldest of which begins three days earlier, well inside
  // the 30-day window.
  const int64_t end = daysAgo(2);
  ASSERT_EQ(f.upload(reportXML({.org = "Big",
                                .id = "1",
                                .begin = end - 86400,
                                .end = end,
                                .rows = {{.ip = "192.0.2.1", .count = 25}}}))
                .status,
            200);
  // DKIM fails here but SPF is left at the passing default. DMARC needs only one of the two, so
  // these 4 messages still count as passed: 25 + 4 = 29 in "passed" and 4 in "ourPassed".
  ASSERT_EQ(f.upload(reportXML({.org = "Acme",
                                .id = "2",
                                .begin = end - 3 * 86400,
                                .end = end - 86400,
                                .rows = {{.ip = kRelay, .count = 4, .dkim = "fail"}}}))
                .status,
            200);
  json::Value v = f.list().json();
  ASSERT_TRUE(v.is_array()) << v;
  ASSERT_EQ(v.as_array().size(), 1u);
  const auto& d = v.as_array()[0].as_object();
  EXPECT_EQ(d.at("domain"), "example.com");
  EXPECT_EQ(d.at("reports"), 2);
  EXPECT_EQ(d.at("messages"), 29);
  EXPECT_EQ(d.at("passed"), 29);
  EXPECT_EQ(d.at("ourMessages"), 4);
  EXPECT_EQ(d.at("ourPassed"), 4);
  EXPECT_EQ(d.at("policy"), "none");
  EXPECT_EQ(d.at("pct"), 100);
  // Big was uploaded first, yet Acme leads, so the reporters come sorted by name and not in upload
  // order.
  EXPECT_EQ(d.at("reporters"), (boost::json::array{"Acme", "Big"}));
  // The span is put together from both reports: the earliest begin is Acme's and the latest end is
  // Big's.
  EXPECT_EQ(d.at("first"), json::Value(Time::fromUnix(end - 3 * 86400).rfc3339()));
  EXPECT_EQ(d.at("last"), json::Value(Time::fromUnix(end).rfc3339()));
  EXPECT_EQ(d.at("advice"),
            (boost::json::array{"Everything that sent as example.com passed. You can move the "
                                "policy from p=none to p=quarantine, then p=reject."}));
  const auto& sources = d.at("sources").as_array();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].at("ip"), "192.0.2.1");
  EXPECT_EQ(sources[1].at("ip"), json::Value(kRelay));
  EXPECT_EQ(sources[1].at("ours"), true);
  EXPECT_EQ(sources[1].at("dkimPass"), 0);
  EXPECT_EQ(sources[1].at("spfPass"), 4);
  EXPECT_FALSE(sources[1].as_object().contains("hint")) << "nothing failed";

  // The relay now fails both checks for 20 more messages: 4 of 24 passed.
  ASSERT_EQ(
      f.upload(reportXML({.org = "Acme",
                          .id = "3",
                          .begin = end - 86400,
                          .end = end - 60,
                          .rows = {{.ip = kRelay, .count = 20, .dkim = "fail", .spf = "fail"}}}))
          .status,
      200);
  v = f.list().json();
  const auto& again = v.as_array()[0].as_object();
  // The share covers only the organization's own relays: 4 of 24 is 16.67 percent, cut to 16 and
  // not rounded up. Over all senders it would be 29 of 49, or 59 percent.
  EXPECT_EQ(again.at("advice"),
            (boost::json::array{"Only 16% of the mail from your own relays passed DMARC. Fix this "
                                "before tightening the policy."}));
  // Its mail never passed DKIM, and some passed SPF.
  EXPECT_EQ(again.at("sources").as_array()[0].at("hint"),
            "Mail from your relay only passes through SPF. Create and publish a DKIM key for "
            "example.com so it survives forwarding.");
}

// n rows from distinct addresses, all failing; the later ones carry more messages.
std::vector<RowSpec> failingSources(size_t n) {
  std::vector<RowSpec> rows;
  for (size_t i = 0; i < n; ++i) {
    // Splitting i over the last two octets keeps addresses valid and distinct for up to 65536
    // rows: i = 300 gives 10.0.1.44. Counts run from 1 to n without repeats, so a ranking by
    // failures has no ties.
    rows.push_back({.ip = format("10.0.%d.%d", i / 256, i % 256),
                    .count = static_cast<int64_t>(i) + 1,
                    .dkim = "fail",
                    .spf = "fail"});
  }
  return rows;
}

TEST_P(DMARC, AReportOfTooManyRecordsIsRefused) {
  Fixture f(GetParam());
  const int64_t end = daysAgo(1);
  // The record count doubles as the report id, which keeps the refused and the accepted report
  // apart.
  auto report = [&](size_t records) {
    return reportXML({.id = std::to_string(records),
                      .begin = end - 86400,
                      .end = end,
                      .rows = failingSources(records)});
  };
  // One record over the limit refuses the whole report; it is not cut to size, as the empty store
  // shows. The same kind of report with exactly kDMARCMaxRecords is then accepted, which pins the
  // limit as inclusive.
  Reply refused = f.upload(report(kDMARCMaxRecords + 1));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody(format("This report has %d records, more than the %d a "
                                           "report may have",
                                           kDMARCMaxRecords + 1, kDMARCMaxRecords)));
  EXPECT_EQ(f.stored(f.org), 0u);
  EXPECT_EQ(f.upload(report(kDMARCMaxRecords)).status, 200);
  EXPECT_EQ(f.stored(f.org), 1u);
}

TEST_P(DMARC, TheListNamesTheMostFailingSendersOfEachDomain) {
  Fixture f(GetParam());
  const int64_t end = daysAgo(1);
  const size_t sources = kDMARCListedSources + 5;
  ASSERT_EQ(f.upload(reportXML({.begin = end - 86400, .end = end, .rows = failingSources(sources)}))
                .status,
            200);
  json::Value v = f.list().json();
  ASSERT_TRUE(v.is_array()) << v;
  const auto& d = v.as_array().at(0).as_object();
  // Counts are 1 to n, so their sum is n(n+1)/2; ten sources would give 55. Senders left out of
  // the list still count in the domain's total.
  EXPECT_EQ(d.at("messages"), static_cast<int64_t>(sources * (sources + 1) / 2)) << "all counted";
  EXPECT_EQ(d.at("moreSources"), 5);
  const auto& listed = d.at("sources").as_array();
  ASSERT_EQ(listed.size(), kDMARCListedSources);
  EXPECT_EQ(listed.front().at("messages"), static_cast<int64_t>(sources));
  // The five senders dropped carry 1 to 5 messages, so the last one listed carries 6.
  EXPECT_EQ(listed.back().at("messages"), 6) << "the five that failed least are left out";

  f.addKey(f.org, "small.example");
  ASSERT_EQ(
      f.upload(reportXML({.domain = "small.example", .begin = end - 86400, .end = end})).status,
      200);
  v = f.list().json();
  // The new domain comes second, after example.com. With nothing left out the key is absent, not
  // 0, so a reader has to treat it as optional.
  EXPECT_FALSE(v.as_array().at(1).as_object().contains("moreSources"));
}

TEST_P(DMARC, OldReportsLeaveTheSummaryAfter30DaysAndTheStoreAfter90) {
  Fixture f(GetParam());
  ASSERT_EQ(f.upload(reportXML({.id = "old", .begin = daysAgo(32), .end = daysAgo(31)})).status,
            200);
  ASSERT_EQ(f.upload(reportXML({.id = "ancient", .begin = daysAgo(92), .end = daysAgo(91)})).status,
            200);
  EXPECT_EQ(f.list().body, "[]\n");
  // Both uploads were accepted although the list shows neither. The purge must drop the report
  // that ended 91 days ago and keep the one that ended 31 days ago.
  f.ts.server().events().purge(0, 0, [] { return false; });
  std::vector<dmarc::Report> kept = f.ts.server().events().dmarcReports(f.org, Time());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ReportID, "old");
}

TEST_P(DMARC, DeleteRemovesTheDomainsReportsOfThatOrganizationOnly) {
  Fixture f(GetParam());
  ASSERT_EQ(f.upload(reportXML({})).status, 200);
  // Both organizations now hold a key for the same domain and upload the same report. The second
  // copy is stored too, so duplicates are judged within one organization, and the delete below has
  // a foreign copy it must leave alone.
  f.addKey(f.other, "example.com");
  ASSERT_EQ(f.upload(reportXML({}), f.other).status, 200);
  Reply r = f.ts.call("DELETE", f.path("/dmarc/Example.COM"), "", f.admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOKBody);
  EXPECT_EQ(f.stored(f.org), 0u);
  EXPECT_EQ(f.stored(f.other), 1u);
  EXPECT_EQ(f.ts.call("DELETE", f.path("/dmarc/nothing.example"), "", f.admin).body, kOKBody);
  // The delete that found nothing is audited as well, and the name typed as Example.COM is
  // recorded in lower case.
  EXPECT_EQ(
      f.audited("dmarc.delete"),
      (std::vector<std::string>{f.org + " " + std::string(kAdminEmail) + " example.com",
                                f.org + " " + std::string(kAdminEmail) + " nothing.example"}));
}

// Runs every TEST_P above once for each entry of kBackends. Without this line none of their bodies
// would run.
INSTANTIATE_TEST_SUITE_P(Backends, DMARC, kBackends, backendName);

}  // namespace
}  // namespace lf::test
