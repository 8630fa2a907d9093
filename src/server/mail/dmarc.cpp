// The DMARC routes. Parsing and summarising are slow and need no state, so both run without mu;
// mu is held only to read the organization's DKIM domains or relay addresses.

#include "server/mail/dmarc.hpp"

#include "base/text.hpp"
#include "server/http/reply.hpp"
#include "server/store/event_store.hpp"

namespace lf {

namespace {

// 720 hours counted back from the moment of each call, not a calendar month.
constexpr std::chrono::hours kSummaryWindow{24 * 30};

struct UploadReply {
  std::string Domain;
  std::string Reporter;
  int64_t Messages = 0;
  // Set when the store reports nothing new; the upload is still answered with 200.
  bool Duplicate = false;
};

constexpr auto fieldsOf(const UploadReply*) {
  return std::tuple{json::field("domain", &UploadReply::Domain),
                    json::field("reporter", &UploadReply::Reporter),
                    json::field("messages", &UploadReply::Messages),
                    json::field("duplicate", &UploadReply::Duplicate)};
}

// Leaves the most failing senders of each domain (the summary orders them so) and counts the
// rest, so the answer stays small however many addresses the reports list.
void keepListedSources(std::vector<dmarcDomain>& domains) {
  for (dmarcDomain& d : domains) {
    // With 250 senders, 200 stay and MoreSources becomes 50. The domain's totals were summed
    // before the cut, so they still include the senders dropped here.
    if (d.Sources.size() > kDMARCListedSources) {
      d.MoreSources = static_cast<int64_t>(d.Sources.size() - kDMARCListedSources);
      d.Sources.resize(kDMARCListedSources);
    }
  }
}

}  // namespace

std::set<std::string> dmarcDomainsLocked(Server& srv, std::string_view orgID) {
  // Being a set, it holds a domain once even when it has keys under several selectors.
  std::set<std::string> out;
  for (const model::DKIMKey& k : srv.st.DKIM) {
    if (k.OrgID == orgID) {
      out.insert(lowerTrimmed(k.Domain));
    }
  }
  return out;
}

std::set<std::string> relayAddressesLocked(Server& srv, std::string_view orgID) {
  std::set<std::string> out;
  for (const model::MailEgress& relay : srv.st.MailEgress) {
    if (relay.OrgID == orgID) {
      out.insert(relay.SourceIP);
    }
  }
  return out;
}

std::vector<dmarcDomain> dmarcForOrg(Server& srv, std::string_view orgID,
                                     const std::set<std::string>& ours) {
  Time since = Time::now().add(-kSummaryWindow);
  return summarizeDMARC(srv.events().dmarcReports(orgID, since), ours);
}

void listDMARC(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  std::set<std::string> ours;
  {
    MutexLock lock(srv.mu);
    // A copy, so the store can be read and the reports summed up after mu is released, even if the
    // relays change meanwhile.
    ours = relayAddressesLocked(srv, ctx.Org.ID);
  }
  std::vector<dmarcDomain> domains = dmarcForOrg(srv, ctx.Org.ID, ours);
  keepListedSources(domains);
  writeJSON(res, 200, domains);
}

void uploadDMARC(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  // The body is a raw file rather than JSON, so this route doesn't use decodeBody and gives its
  // own answer for an oversized one.
  if (req.bodyTooLarge) {
    fail(res, 413, "that file is too large to be a DMARC report");
    return;
  }
  auto report = dmarc::Parse(req.body);
  if (!report) {
    fail(res, 400, report.error().message());
    return;
  }
  // Exactly 10000 records are still accepted. The check comes before the store is touched, so an
  // oversized report leaves nothing behind.
  if (report->Records.size() > kDMARCMaxRecords) {
    failf(res, 400, "this report has %d records, more than the %d a report may have",
          report->Records.size(), kDMARCMaxRecords);
    return;
  }
  bool owned = false;
  {
    MutexLock lock(srv.mu);
    // Access is checked again under mu because parsing took time since the guard let the caller
    // in. The helper is given `res` to answer with, so the handler only returns.
    if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
      return;
    }
    // Only the verdict leaves the block, which lets the refusal below be written without holding
    // mu.
    owned = dmarcDomainsLocked(srv, ctx.Org.ID).contains(report->Domain);
  }
  if (!owned) {
    failf(res, 400,
          "this report is about %s, which isn't a domain you have a DKIM key for. Create the key "
          "first, or check the report is yours.",
          report->Domain);
    return;
  }
  // Three outcomes: an error answers 500, true means the report was new, and false means it was
  // already there. Only a new report is audited.
  auto added = srv.events().addDMARC(ctx.Org.ID, *report);
  if (!added) {
    fail(res, 500, added.error().message());
    return;
  }
  if (*added) {
    srv.audit(ctx.Org.ID, ctx.Actor, "dmarc.upload", report->Domain + " from " + report->Org);
  }
  writeJSON(res, 200,
            UploadReply{.Domain = report->Domain,
                        .Reporter = report->Org,
                        .Messages = dmarc::messages(*report),
                        .Duplicate = !*added});
}

void deleteDMARC(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  // No DKIM key is asked for here, unlike in the upload, so reports can still be removed after the
  // domain's key is deleted. The organization's ID limits what the store removes.
  std::string domain = lower(req.param("domain"));
  {
    MutexLock lock(srv.mu);
    if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
      return;
    }
  }
  if (auto deleted = srv.events().deleteDMARCDomain(ctx.Org.ID, domain); !deleted) {
    fail(res, 500, deleted.error().message());
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "dmarc.delete", domain);
  writeOK(res);
}

}  // namespace lf
