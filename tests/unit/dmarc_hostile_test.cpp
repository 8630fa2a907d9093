// The DMARC parser against hostile files: every limit holds while decompressing, entities are
// never expanded or fetched, archive entry names are never used as paths, and deep nesting,
// garbage and truncation end in a readable error or a well-defined value.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/dmarc/dmarc.hpp"
#include "unit/dmarc_files.hpp"

namespace lf {
namespace {

std::string errorOf(std::string_view data) {
  auto r = dmarc::Parse(data);
  return r ? "parsed" : r.error().message();
}

// The report's XML padded with trailing blanks to exactly `size` bytes.
std::string paddedXML(size_t size) {
  std::string xml = test::reportXML({});
  xml.resize(size, ' ');
  return xml;
}

TEST(DMARCHostile, EachLayerStopsOneBytePastTheLimit) {
  const std::string atLimit = paddedXML(dmarc::kLayerLimit);
  const std::string over = paddedXML(dmarc::kLayerLimit + 1);
  EXPECT_EQ(errorOf(test::gzipped(atLimit)), "parsed");
  EXPECT_EQ(errorOf(test::zipped({{"r.xml", atLimit}})), "parsed");
  const std::string gzBomb = test::gzipped(over);
  EXPECT_LT(gzBomb.size(), 64u * 1024) << "a bomb is small";
  EXPECT_EQ(errorOf(gzBomb), "report is too large");
  EXPECT_EQ(errorOf(test::zipped({{"r.xml", over}})), "report is too large");
  // The bomb inside another layer is stopped as well, and so is a bomb as an attachment.
  EXPECT_EQ(errorOf(test::gzipped(gzBomb)), "report is too large");
  EXPECT_EQ(errorOf(test::mailWith({{.type = "text/xml", .body = over}})), "report is too large");
}

TEST(DMARCHostile, Base64PastItsLimitIsNotRead) {
  // Blank lines, which base64 skips, ahead of the encoded report.
  auto mail = [](size_t blanks) {
    std::string padding;
    padding.reserve(blanks + 80);
    while (padding.size() < blanks) {
      padding += std::string(76, ' ') + "\r\n";
    }
    return "From: a@example.com\r\nContent-Type: application/gzip\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           padding +
           test::encoded({.body = test::gzipped(test::reportXML({})), .encoding = "base64"});
  };
  EXPECT_EQ(errorOf(mail(1 << 20)), "parsed");
  EXPECT_EQ(errorOf(mail(dmarc::kBase64Limit)), "not a DMARC report: unrecognised format");
}

TEST(DMARCHostile, AZipOfManyEntriesIsRefusedUnread) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1001; ++i) {
    files.emplace_back("r" + std::to_string(i) + ".xml", test::reportXML({}));
  }
  EXPECT_EQ(errorOf(test::zipped(files)),
            "the zip archive holds 1001 entries; a DMARC report comes as one file");
  files.pop_back();
  EXPECT_EQ(errorOf(test::zipped(files)), "parsed");
  // Without its central directory the archive is read entry by entry, and folders count too.
  std::vector<std::pair<std::string, std::string>> folders;
  for (int i = 0; i < 1000; ++i) {
    folders.emplace_back("d" + std::to_string(i) + "/", "");
  }
  folders.emplace_back("r.xml", test::reportXML({}));
  std::string zip = test::zipped(folders);
  std::string headless = zip.substr(0, zip.find("PK\x01\x02"));
  EXPECT_EQ(errorOf(headless),
            "the zip archive holds more than 1000 folders before its first file");
  // One folder fewer and the reader gets to the file (whose archive then ends too early).
  folders.erase(folders.begin());
  zip = test::zipped(folders);
  EXPECT_EQ(errorOf(zip.substr(0, zip.find("PK\x01\x02"))),
            "the zip archive is damaged: Truncated ZIP end-of-file record");
}

TEST(DMARCHostile, EntryNamesAreNeverUsedAsPaths) {
  const std::string escape = "../dmarc-hostile-escape.xml";
  const std::string absolute = "/tmp/dmarc-hostile-absolute.xml";
  std::filesystem::remove(escape);
  std::filesystem::remove(absolute);
  for (const std::string& name : {escape, absolute}) {
    auto r = dmarc::Parse(test::zipped({{name, test::reportXML({})}, {"/etc/passwd", "x"}}));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->ReportID, "r-1");
  }
  EXPECT_FALSE(std::filesystem::exists(escape));
  EXPECT_FALSE(std::filesystem::exists(absolute));
}

TEST(DMARCHostile, EntitiesAreNeverExpandedNorFetched) {
  const std::string body =
      "<feedback><report_metadata><org_name>&xxe;&lol3;</org_name><report_id>1</report_id>"
      "</report_metadata><policy_published><domain>a.example</domain></policy_published>"
      "</feedback>";
  const std::string refused = "not a DMARC report: documents with a DOCTYPE are not accepted";
  const std::vector<std::string> doctypes = {
      "<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>",
      "<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"http://127.0.0.1:1/x\">]>",
      "<!DOCTYPE feedback SYSTEM \"http://127.0.0.1:1/feedback.dtd\">",
      "<!DOCTYPE feedback [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;\">]>",
  };
  for (const std::string& doctype : doctypes) {
    EXPECT_EQ(errorOf("<?xml version=\"1.0\"?>" + doctype + body), refused) << doctype;
  }
  // Without a declaration, an entity reference is plain text.
  auto r = dmarc::Parse(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Org, "&xxe;&lol3;");
}

TEST(DMARCHostile, DeepNestingEndsInAnErrorOrTheReport) {
  auto nestedMail = [](int levels, const std::string& inner) {
    std::string mail = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < levels; ++i) {
      mail += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
              std::to_string(i) + "\r\n";
    }
    return mail + "Content-Type: text/xml\r\n\r\n" + inner + "\r\n";
  };
  const std::string xml = test::reportXML({});
  EXPECT_EQ(errorOf(nestedMail(20, xml)), "parsed");
  EXPECT_EQ(errorOf(nestedMail(100, xml)), "the email's parts are nested too deeply");
  EXPECT_EQ(errorOf(nestedMail(5000, xml)), "the email's parts are nested too deeply");
  std::string deepXML = std::string(100000, '<');
  EXPECT_TRUE(errorOf(deepXML).starts_with("not a DMARC report: ")) << errorOf(deepXML);
  std::string deepElements;
  for (int i = 0; i < 100000; ++i) {
    deepElements += "<a>";
  }
  EXPECT_TRUE(errorOf(deepElements).starts_with("not a DMARC report: "));
}

TEST(DMARCHostile, GarbageAndTruncationGiveReadableErrors) {
  // Rows of varied addresses, so that the compressed data is long enough to cut in half.
  std::vector<test::RowSpec> rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back({.ip = "198.51." + std::to_string(i * 7 % 256) + "." + std::to_string(i)});
  }
  const std::string xml = test::reportXML({.rows = rows});
  const std::string gz = test::gzipped(xml);
  const std::string zip = test::zipped({{"r.xml", xml}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1f\x8b not really gzip", "the gzip data is damaged: "},
      {gz.substr(0, gz.size() / 2), "the gzip data is damaged: "},
      {zip.substr(0, zip.size() / 2), "the zip archive is damaged: "},
      {zip.substr(0, 40), "the zip archive is damaged: "},
      {test::mailWith({{.type = "application/gzip",
                        .body = "*** not base64 !!!\r\n@@@@",
                        .encoding = "base64"}}),
       "not a DMARC report: unrecognised format"},
      {test::mailWith(
           {{.type = "application/zip", .body = zip.substr(0, 50), .encoding = "base64"}}),
       "the zip archive is damaged: "},
  };
  for (const auto& [data, prefix] : cases) {
    std::string got = errorOf(data);
    EXPECT_TRUE(got.starts_with(prefix)) << prefix << " / got: " << got;
  }
}

TEST(DMARCHostile, InvalidUTF8InFieldsIsDropped) {
  std::string xml = test::reportXML({.org = "Acme\xff\xfe Mail \xc3\x28"});
  auto r = dmarc::Parse(xml);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Org, "Acme Mail (");
  // White space behind a dropped byte is trimmed like any other.
  auto edged = dmarc::Parse(test::reportXML({.org = "\xff\f\v Acme \xfe"}));
  ASSERT_TRUE(edged) << edged.error().message();
  EXPECT_EQ(edged->Org, "Acme");
}

}  // namespace
}  // namespace lf
