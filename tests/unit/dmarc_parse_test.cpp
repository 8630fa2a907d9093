// The DMARC report parser: every packaging of one report gives the same report, every field
// and default is read as documented, and every refusal has its message. Hostile inputs (bombs,
// entities, escaping entry names, deep nesting, garbage) are in dmarc_hostile_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dmarc/dmarc.hpp"
#include "unit/dmarc_files.hpp"

namespace lf {
namespace {

using test::MailPart;

// Turns a parse result into one string, so that a single comparison covers all the fields that the
// JSON holds. A failure becomes "error: " plus its message, which keeps a refused case readable in
// the test output.
std::string encoded(const Result<dmarc::Report>& r) {
  return r ? json::encode(*r) : "error: " + r.error().message();
}

// Reports success as the word "parsed" and failure as its message, so a table can hold the
// expected outcome as plain text. A case that wrongly parses then shows up as "parsed" against the
// message that was wanted.
std::string errorOf(std::string_view data) {
  auto r = dmarc::Parse(data);
  return r ? "parsed" : r.error().message();
}

// Wraps the bytes in gzip the given number of times, each pass compressing the result of the one
// before; 0 returns them unchanged. The tests use it on both sides of the nesting limit: four
// layers around the XML are read, five are refused.
std::string nested(std::string bytes, int gzipLayers) {
  for (int i = 0; i < gzipLayers; ++i) {
    bytes = test::gzipped(bytes);
  }
  return bytes;
}

// The plain XML is the yardstick: its encoded report is computed once and each packaging must
// encode to the same text. Adding a packaging takes only a new row in the table.
TEST(DMARCParse, EveryPackagingGivesTheSameReport) {
  const std::string xml = test::reportXML({});
  const std::string want = encoded(dmarc::Parse(xml));
  // Without this stop, a parser that refused everything with one message would pass, because the
  // error texts would equal each other.
  ASSERT_FALSE(want.starts_with("error")) << want;
  const std::string gz = test::gzipped(xml);
  const std::string zip = test::zipped({{"report.xml", xml}});
  // Some rows carry a second condition. The quoted-printable body replaces the first 22 characters
  // of the XML, the 21 of the declaration typed here and one more, so it depends on how reportXML
  // begins; "=3D" decodes to "=" and "=" at a line end joins the lines. "BASE64 " checks that the
  // encoding is recognised in capitals and with a trailing blank, and ".ZIP" does the same for the
  // case of a file name under an unlisted type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XML after blank lines", "\n\r\n  \t" + xml},
      {"gzip", gz},
      {"zip", zip},
      {"zip whose first entry is a folder", test::zipped({{"reports/", ""}, {"r.xml", xml}})},
      {"gzip of a zip", test::gzipped(zip)},
      {"four gzip layers", nested(xml, 4)},
      {"e-mail with the XML as it is", test::mailWith({{.type = "text/xml", .body = xml}})},
      {"e-mail with quoted-printable XML",
       test::mailWith({{.type = "application/xml",
                        .body = "<?xml version=3D\"1.0\"?>=\r\n" + xml.substr(22),
                        .encoding = "quoted-printable"}})},
      {"e-mail with a base64 gzip after a text part",
       test::mailWith({{.type = "text/plain", .body = "Report attached."},
                       {.type = "application/gzip", .body = gz, .encoding = "BASE64 "}})},
      {"e-mail with a zip known only by its name",
       test::mailWith({{.type = "text/plain", .body = "hi"},
                       {.type = "application/x-unlisted",
                        .body = zip,
                        .encoding = "base64",
                        .name = "receiver!example.com!1!2.ZIP"}})},
      {"e-mail with the report two multiparts deep",
       test::mailWith(
           {{.type = "multipart/alternative; boundary=inner",
             .body = "--inner\r\nContent-Type: text/plain\r\n\r\nhi\r\n--inner\r\n"
                     "Content-Type: application/octet-stream\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     test::encoded({.body = gz, .encoding = "base64"}) + "--inner--\r\n"},
            {.type = "text/plain", .body = "after"}})},
      {"gzip of an e-mail", test::gzipped(test::mailWith({{.type = "text/xml", .body = xml}}))},
  };
  for (const auto& [name, data] : cases) {
    EXPECT_EQ(encoded(dmarc::Parse(data)), want) << name;
  }
}

// One document exercises trimming, lower-casing and the optional parts together. Its root is
// called "anything" on purpose: the parser goes by the elements inside it, and an unknown one such
// as "extra" is passed over.
TEST(DMARCParse, ReadsEveryFieldTrimmedAndInItsCase) {
  // Domains, policies and results are written in mixed case and come out in lower case, while the
  // selector "Sel2024A" and the organisation's name must keep theirs. The selector inside the spf
  // element has to vanish from the result. The second record has an empty count and no evaluation,
  // which tests the defaults.
  const std::string xml = R"(<?xml version="1.0"?>
<anything>
 <report_metadata>
  <org_name> Big Mail </org_name><email> noreply@big.example </email>
  <report_id> 123-abc </report_id>
  <date_range><begin> 1700000000 </begin><end>1700086400</end></date_range>
  <extra>ignored</extra>
 </report_metadata>
 <policy_published>
  <domain> Example.COM </domain><adkim> R </adkim><aspf>S</aspf><p> Quarantine</p>
  <sp>REJECT</sp><pct> 50 </pct>
 </policy_published>
 <record>
  <row><source_ip> 2001:db8::1 </source_ip><count>7</count>
   <policy_evaluated><disposition>QUARANTINE</disposition><dkim>FAIL</dkim><spf>Pass</spf>
   </policy_evaluated></row>
  <identifiers><header_from>Example.com</header_from><envelope_from>Bounce.Example.com
   </envelope_from></identifiers>
  <auth_results>
   <dkim><domain>Example.COM</domain><selector>Sel2024A</selector><result>Fail</result></dkim>
   <dkim><domain>other.example</domain><result>pass</result></dkim>
   <spf><domain>bounce.example.com</domain><selector>dropped</selector><result>PASS</result></spf>
  </auth_results>
 </record>
 <record><row><source_ip>192.0.2.9</source_ip><count></count></row></record>
</anything>)";
  auto r = dmarc::Parse(xml);
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the whole JSON also fixes which keys are left out. The second record has no
  // envelopeFrom, dkimAuth or spfAuth, yet keeps disposition, dkim, spf and headerFrom as empty
  // strings, and its empty count reads as 0. The times are Unix seconds turned into UTC:
  // 1700000000 becomes 2023-11-14T22:13:20Z.
  EXPECT_EQ(json::encode(*r),
            R"({"org":"Big Mail","email":"noreply@big.example","reportId":"123-abc",)"
            R"("begin":"2023-11-14T22:13:20Z","end":"2023-11-15T22:13:20Z","domain":"example.com",)"
            R"("policy":{"p":"quarantine","sp":"reject","pct":50,"adkim":"r","aspf":"s"},)"
            R"("records":[{"sourceIp":"2001:db8::1","count":7,"disposition":"quarantine",)"
            R"("dkim":"fail","spf":"pass","headerFrom":"example.com",)"
            R"("envelopeFrom":"bounce.example.com","dkimAuth":[{"domain":"example.com",)"
            R"("selector":"Sel2024A","result":"fail"},{"domain":"other.example","result":"pass"}],)"
            R"("spfAuth":[{"domain":"bounce.example.com","result":"pass"}]},)"
            R"({"sourceIp":"192.0.2.9","count":0,"disposition":"","dkim":"","spf":"",)"
            R"("headerFrom":""}]})");
  // The first record passes through SPF alone, since its DKIM result is "fail". The second has two
  // empty results, and empty does not count as a pass.
  EXPECT_TRUE(r->Records[0].Passed());
  EXPECT_FALSE(r->Records[1].Passed());
  // The sum of the record counts, here 7 + 0.
  EXPECT_EQ(dmarc::messages(*r), 7);
}

// A bad percentage is never a reason to refuse the report, unlike a bad date or record count,
// which RefusesWithAMessageForEachFault expects to end in an error.
TEST(DMARCParse, PctDefaultsTo100UnlessAWholeNumberFrom0To100) {
  // Both ends of the range, 0 and 100, are kept, and their neighbours -1 and 101 fall back to 100.
  // The last row is too large for a 64-bit integer, so it must be treated as not a number instead
  // of wrapping round.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 100},
      {"<pct>50</pct>", 50},
      {"<pct> 0 </pct>", 0},
      {"<pct>100</pct>", 100},
      {"<pct>101</pct>", 100},
      {"<pct>-1</pct>", 100},
      {"<pct>half</pct>", 100},
      {"<pct></pct>", 100},
      {"<pct>99999999999999999999</pct>", 100}};
  for (const auto& [element, want] : cases) {
    // The smallest report that is accepted: a report_id and a policy domain, with no dates and no
    // records. Anything less would be refused before the percentage could be checked.
    std::string xml =
        "<f><report_metadata><report_id>1</report_id></report_metadata>"
        "<policy_published><domain>a.example</domain>" +
        element + "</policy_published></f>";
    auto r = dmarc::Parse(xml);
    ASSERT_TRUE(r) << element << ": " << r.error().message();
    EXPECT_EQ(r->Policy.Pct, want) << element;
  }
}

TEST(DMARCParse, PassedWhenEitherAlignedCheckPasses) {
  // Only the word "pass" counts. The row with "none" and "softfail" guards against a check that
  // merely looks for something other than "fail".
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"pass", "pass", true},  {"pass", "fail", true}, {"fail", "pass", true},
      {"fail", "fail", false}, {"", "", false},        {"none", "softfail", false}};
  for (const auto& [dkim, spf, want] : cases) {
    dmarc::Record r;
    r.DKIM = dkim;
    r.SPF = spf;
    EXPECT_EQ(r.Passed(), want) << dkim << "/" << spf;
  }
}

TEST(DMARCParse, RefusesWithAMessageForEachFault) {
  // Builds a report that is sound except for what the caller puts in, so each case has a single
  // fault to be refused for. The policy domain is already there; the report_id is not, and a case
  // that needs to get past that check has to pass it in meta.
  auto withMeta = [](const std::string& meta, const std::string& rest = "") {
    return "<feedback><report_metadata>" + meta +
           "</report_metadata><policy_published><domain>a.example</domain></policy_published>" +
           rest + "</feedback>";
  };
  // The count is taken as text so that values such as "1.5" can be written.
  auto row = [](const std::string& count) {
    return "<record><row><source_ip>192.0.2.1</source_ip><count>" + count + "</count></row>" +
           "</record>";
  };
  const std::string id = "<report_id>7</report_id>";
  const std::string xml = test::reportXML({});
  // Records are numbered from 1 in the messages, so the bad count behind a good row is "record 2".
  // The date 253402300800 is the first second of the year 10000, one past the last allowed; a
  // number too big for 64 bits is instead reported as not a whole number. In the last row the
  // damaged zip comes before a good XML part, and its error must stand: the parser does not go on
  // to the next attachment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<feedback><unclosed>", "not a DMARC report: Start-end tags mismatch at byte 19"},
      {"<feedback><report_metadata><report_id>1</report_id></report_metadata></feedback>",
       "not a DMARC report: no published policy domain"},
      {withMeta("<report_id> \n </report_id>"), "not a DMARC report: no report_id"},
      {withMeta(id + "<date_range><begin>soon</begin></date_range>"),
       "not a DMARC report: date_range begin \"soon\" is not a whole number"},
      {withMeta(id + "<date_range><begin>0</begin><end>-1</end></date_range>"),
       "not a DMARC report: date_range end -1 is not a time between 1970 and 9999"},
      {withMeta(id + "<date_range><end>253402300800</end></date_range>"),
       "not a DMARC report: date_range end 253402300800 is not a time between 1970 and 9999"},
      {withMeta(id + "<date_range><end>99999999999999999999</end></date_range>"),
       "not a DMARC report: date_range end \"99999999999999999999\" is not a whole number"},
      {withMeta(id, row("1") + row("1.5")),
       "not a DMARC report: the count \"1.5\" of record 2 is not a whole number"},
      {withMeta(id, row("-3")),
       "not a DMARC report: record 1 claims -3 messages, which cannot be right"},
      {withMeta(id, row("1000000000001")),
       "not a DMARC report: record 1 claims 1000000000001 messages, which cannot be right"},
      {nested(xml, 5), "report is wrapped too deeply"},
      {test::zipped({{"only-a-folder/", ""}}), "empty zip"},
      {"just some words", "not a DMARC report: unrecognised format"},
      {"", "not a DMARC report: unrecognised format"},
      {test::mailWith({{.type = "text/plain", .body = xml}}), "no report attached to the email"},
      {test::mailWith({{.type = "application/pdf", .body = xml, .name = "report.pdf"}}),
       "no report attached to the email"},
      {test::mailWith({{.type = "application/zip", .body = "PK\x03\x04 broken"},
                       {.type = "text/xml", .body = xml}}),
       "the zip archive is damaged: Truncated ZIP file header"},
  };
  // Some inputs are long or binary, so a failing case is labelled with its first 120 bytes only.
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(errorOf(data), want) << data.substr(0, 120);
  }
}

}  // namespace
}  // namespace lf
