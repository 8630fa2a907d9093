// The DMARC report rows. Old rows go with the store's hourly purge, after 90 days.

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/store/db.hpp"

namespace lf {

// The table's primary key (organization, domain, reporter, report id) decides what a duplicate is.
// The reporter goes into it in lower case, so the same report sent under another spelling of the
// organization meets the existing row, while the JSON keeps the spelling of the first.
Result<bool> DB::addDMARC(std::string_view orgID, const dmarc::Report& r) {
  bool inserted = false;
  // Encoded before the batch begins, so that the write gate is not held meanwhile.
  std::string data = json::encode(r);
  std::string reporter = lower(r.Org);
  auto done = writeBatch([&](sqlite::Conn& conn) -> Status {
    auto ins = conn.prepare(
        "INSERT OR IGNORE INTO dmarc_reports (org_id, domain, reporter, report_id, begin_ts, "
        "end_ts, added, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) {
      return fail(ins.error());
    }
    if (auto bound =
            ins->bindAll(orgID, std::string_view(r.Domain), std::string_view(reporter),
                         std::string_view(r.ReportID), r.Begin.unixMillis(), r.End.unixMillis(),
                         Time::now().unixMillis(), std::string_view(data));
        !bound) {
      return bound;
    }
    auto ran = ins->run();
    // INSERT OR IGNORE succeeds without changing a row when the key exists, so the count tells 1
    // (inserted) from 0 (duplicate). It must be read before another statement runs on this
    // connection.
    inserted = conn.changes() == 1;
    return ran;
  });
  if (!done) {
    return fail(done.error());
  }
  return inserted;
}

std::vector<dmarc::Report> DB::dmarcReports(std::string_view orgID, Time since) {
  std::vector<dmarc::Report> out;
  auto conn = sql().acquire();
  if (!conn) {
    logf("dmarc: reading reports: %v", conn.error());
    return out;
  }
  auto sel = (*conn)->prepare(
      "SELECT data FROM dmarc_reports WHERE org_id = ? AND end_ts > ? ORDER BY end_ts");
  if (!sel || !sel->bindAll(orgID, since.unixMillis())) {
    return out;
  }
  json::Decoder decoder;
  while (true) {
    auto row = sel->step();
    if (!row) {
      logf("dmarc: reading reports: %v", row.error());
      // Rows already read are dropped too, so a list cut short is not returned as if it were
      // whole.
      return {};
    }
    if (!*row) {
      return out;
    }
    dmarc::Report r;
    if (decoder.decode(sel->text(0), r)) {
      out.push_back(std::move(r));
    }
  }
}

// The domain must be spelled as addDMARC stored it, since the comparison is exact. No matching row
// is not an error: the result is then 0.
Result<int64_t> DB::deleteDMARCDomain(std::string_view orgID, std::string_view domain) {
  int64_t deleted = 0;
  auto done = writeBatch([&](sqlite::Conn& conn) -> Status {
    auto del = conn.prepare("DELETE FROM dmarc_reports WHERE org_id = ? AND domain = ?");
    if (!del) {
      return fail(del.error());
    }
    if (auto bound = del->bindAll(orgID, domain); !bound) {
      return bound;
    }
    auto ran = del->run();
    deleted = conn.changes();
    return ran;
  });
  if (!done) {
    return fail(done.error());
  }
  return deleted;
}

}  // namespace lf
