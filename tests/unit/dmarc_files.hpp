#pragma once
// DMARC report files made by the tests themselves: the XML of a small report, and that XML as
// gzip, zip and e-mail, so that every packaging of one report can be compared. Header-only, for
// the unit and the API tests alike.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace lf::test {

// The defaults describe one message that passes both checks, so a test names only the fields it
// wants to differ.
struct RowSpec {
  std::string ip{};
  int64_t count = 1;
  std::string dkim = "pass";
  std::string spf = "pass";
  std::string disposition = "none";
};

// The start of the day before yesterday (UTC): reports of that day stay well inside the server's
// 90 days of DMARC reports, whenever its housekeeping runs.
inline int64_t dayBeforeYesterday() {
  constexpr int64_t kDay = 86400;
  return (Time::now().unixSeconds() / kDay - 2) * kDay;
}

struct ReportSpec {
  std::string org = "Receiver Inc";
  std::string id = "r-1";
  std::string domain = "example.com";
  std::string policy = "none";
  std::string pct{};  // left out when empty
  int64_t begin = dayBeforeYesterday();
  int64_t end = begin + 86400;
  std::vector<RowSpec> rows = {RowSpec{.ip = "192.0.2.1"}};
};

// Values are inserted without escaping, so they must already be valid as XML text. The header_from
// of each record is the policy's domain, and an empty row list gives a report with no records.
inline std::string reportXML(const ReportSpec& s) {
  std::string xml = format(
      "<?xml version=\"1.0\"?>\n<feedback>\n<report_metadata><org_name>%s</org_name>"
      "<email>dmarc@receiver.example</email><report_id>%s</report_id>"
      "<date_range><begin>%d</begin><end>%d</end></date_range></report_metadata>\n"
      "<policy_published><domain>%s</domain><p>%s</p>%s</policy_published>\n",
      s.org, s.id, s.begin, s.end, s.domain, s.policy,
      s.pct.empty() ? std::string() : "<pct>" + s.pct + "</pct>");
  for (const RowSpec& r : s.rows) {
    xml += format(
        "<record><row><source_ip>%s</source_ip><count>%d</count><policy_evaluated>"
        "<disposition>%s</disposition><dkim>%s</dkim><spf>%s</spf></policy_evaluated></row>"
        "<identifiers><header_from>%s</header_from></identifiers></record>\n",
        r.ip, r.count, r.disposition, r.dkim, r.spf, s.domain);
  }
  return xml + "</feedback>\n";
}

namespace detail {

// Called by libarchive for each block of output. It must return the number of bytes taken, because
// a smaller number means a partial write and a negative one an error.
inline la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Writes the entries (a name ending in "/" is a folder) with libarchive's writer.
inline std::string packed(bool zip, const std::vector<std::pair<std::string, std::string>>& files) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  std::string out;
  // Gzip is a filter around the raw format, which writes just the contents of one entry; zip is a
  // format of its own. Once a step fails, ok stays false and the later archive calls are skipped.
  bool ok = zip ? archive_write_set_format_zip(a.get()) == ARCHIVE_OK
                : archive_write_add_filter_gzip(a.get()) == ARCHIVE_OK &&
                      archive_write_set_format_raw(a.get()) == ARCHIVE_OK;
  // A last block size of 1 turns off padding, so the output ends where the data does.
  ok = ok && archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
       archive_write_open2(a.get(), &out, nullptr, &appendTo, nullptr, nullptr) == ARCHIVE_OK;
  for (const auto& [name, body] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    &archive_entry_free);
    bool folder = name.ends_with('/');
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
    // The size has to be known before the header is written; the data call below must then accept
    // exactly that many bytes.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(body.size()));
    ok = ok && archive_write_header(a.get(), e.get()) == ARCHIVE_OK &&
         (body.empty() || archive_write_data(a.get(), body.data(), body.size()) ==
                              static_cast<la_ssize_t>(body.size()));
  }
  // Closing writes what comes last, such as the zip directory or the gzip trailer, so the string
  // is complete only after this.
  ok = ok && archive_write_close(a.get()) == ARCHIVE_OK;
  if (!ok) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  return out;
}

}  // namespace detail

inline std::string gzipped(const std::string& bytes) {
  // The name only fills the entry, since the raw format doesn't store it.
  return detail::packed(false, {{"report.xml", bytes}});
}

inline std::string zipped(const std::vector<std::pair<std::string, std::string>>& files) {
  return detail::packed(true, files);
}

struct MailPart {
  std::string type{};
  std::string body{};
  std::string encoding{};  // "base64", "quoted-printable" or empty (sent as it is)
  std::string name{};      // the attachment's file name, or empty
};

inline std::string encoded(const MailPart& p) {
  // Only base64 is applied here. A quoted-printable body must be passed in already encoded, as it
  // goes out unchanged.
  if (lowerTrimmed(p.encoding) != "base64") {
    return p.body;
  }
  std::string text = base64Encode(p.body);
  std::string lines;
  // MIME limits encoded lines to 76 characters. A 60-byte body becomes 80 characters, sent as
  // lines of 76 and 4.
  for (size_t at = 0; at < text.size(); at += 76) {
    lines += text.substr(at, 76) + "\r\n";
  }
  return lines;
}

// A whole e-mail: one part alone, or several in a multipart/mixed.
inline std::string mailWith(const std::vector<MailPart>& parts) {
  // Ends with one line break, so the caller adds the blank line that separates headers from body.
  auto head = [](const MailPart& p) {
    std::string h = "Content-Type: " + p.type;
    if (!p.name.empty()) {
      h += "; name=\"" + p.name + "\"\r\nContent-Disposition: attachment; filename=\"" + p.name +
           "\"";
    }
    if (!p.encoding.empty()) {
      h += "\r\nContent-Transfer-Encoding: " + p.encoding;
    }
    return h + "\r\n";
  };
  std::string mail =
      "From: dmarc@receiver.example\r\nTo: postmaster@example.com\r\n"
      "Subject: Report domain: example.com\r\nMIME-Version: 1.0\r\n";
  // A single part puts its headers straight into the mail's own. An empty list falls through to a
  // multipart with only the closing boundary.
  if (parts.size() == 1) {
    return mail + head(parts[0]) + "\r\n" + encoded(parts[0]);
  }
  mail += "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (const MailPart& p : parts) {
    // The line break after the body belongs to the next boundary. A body must not contain a line
    // starting with "--b0", which would end the part early.
    mail += "--b0\r\n" + head(p) + "\r\n" + encoded(p) + "\r\n";
  }
  return mail + "--b0--\r\n";
}

}  // namespace lf::test
