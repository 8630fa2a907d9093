// The XML layer: the report read from its document with pugixml. pugixml knows no document type
// definitions, so it never loads an external entity and never expands one of its own; a document
// that declares a DOCTYPE is refused outright, since no real report carries one. Only the elements
// a report needs are read; texts are trimmed and kept as valid UTF-8. Numbers are checked as the
// document is read, before the two fields a report cannot do without.

#include <charconv>
#include <optional>
#include <pugixml.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "lib/dmarc/layers.hpp"

namespace lf::dmarc {

namespace {

// The latest begin or end a report may give: the last second of the year 9999.
constexpr int64_t kLatestSecond = 253402300799;

// The element's own text (its text and CDATA children), trimmed, with bytes that start no
// valid UTF-8 sequence dropped.
std::string textOf(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    }
  }
  // Dropped first, so that white space uncovered by a dropped byte is trimmed too.
  return trimmed(cutValidUTF8(out, out.size()));
}

std::string lowerText(pugi::xml_node n) { return lower(textOf(n)); }

// A decimal integer, with 0 for an absent or empty element; nullopt when it is not one.
std::optional<int64_t> integerOf(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) {
      return std::nullopt;
    }
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

Result<Time> timeOf(pugi::xml_node range, const char* name) {
  std::string text = textOf(range.child(name));
  auto seconds = integerOf(text);
  if (!seconds) {
    return fail(format("not a DMARC report: date_range %s %q is not a whole number", name, text));
  }
  if (*seconds < 0 || *seconds > kLatestSecond) {
    return fail(format("not a DMARC report: date_range %s %d is not a time between 1970 and 9999",
                       name, *seconds));
  }
  return Time::fromUnix(*seconds);
}

int64_t pctOf(pugi::xml_node policy) {
  std::string text = textOf(policy.child("pct"));
  auto pct = integerOf(text);
  if (text.empty() || !pct || *pct < 0 || *pct > 100) {
    return 100;
  }
  return *pct;
}

std::vector<AuthResult> authResults(pugi::xml_node auth, const char* kind) {
  std::vector<AuthResult> out;
  for (pugi::xml_node n : auth.children(kind)) {
    bool dkim = std::string_view(kind) == "dkim";
    out.push_back(AuthResult{.Domain = lowerText(n.child("domain")),
                             .Selector = dkim ? textOf(n.child("selector")) : std::string(),
                             .Result = lowerText(n.child("result"))});
  }
  return out;
}

// A count is refused when it is negative or absurd: it would make totals and failure rates lie.
Result<Record> recordOf(pugi::xml_node n, size_t number) {
  pugi::xml_node row = n.child("row");
  pugi::xml_node evaluated = row.child("policy_evaluated");
  pugi::xml_node ids = n.child("identifiers");
  pugi::xml_node auth = n.child("auth_results");
  Record r{.SourceIP = textOf(row.child("source_ip")),
           .Disposition = lowerText(evaluated.child("disposition")),
           .DKIM = lowerText(evaluated.child("dkim")),
           .SPF = lowerText(evaluated.child("spf")),
           .HeaderFrom = lowerText(ids.child("header_from")),
           .EnvelopeFrom = lowerText(ids.child("envelope_from")),
           .DKIMAuth = authResults(auth, "dkim"),
           .SPFAuth = authResults(auth, "spf")};
  std::string text = textOf(row.child("count"));
  auto count = integerOf(text);
  if (!count) {
    return fail(format("not a DMARC report: the count %q of record %d is not a whole number", text,
                       number));
  }
  if (*count < 0 || *count > kMaxCount) {
    return fail(format("not a DMARC report: record %d claims %d messages, which cannot be right",
                       number, *count));
  }
  r.Count = *count;
  return r;
}

}  // namespace

Result<Report> reportFromXML(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) {
    return fail(format("not a DMARC report: %s at byte %d", parsed.description(),
                       static_cast<int64_t>(parsed.offset)));
  }
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_doctype) {
      return fail("not a DMARC report: documents with a DOCTYPE are not accepted");
    }
  }
  pugi::xml_node root = doc.document_element();
  pugi::xml_node meta = root.child("report_metadata");
  pugi::xml_node published = root.child("policy_published");
  Report r{.Org = textOf(meta.child("org_name")),
           .Email = textOf(meta.child("email")),
           .ReportID = textOf(meta.child("report_id")),
           .Begin = Time(),
           .End = Time(),
           .Domain = lowerText(published.child("domain")),
           .Policy = {.P = lowerText(published.child("p")),
                      .SP = lowerText(published.child("sp")),
                      .Pct = pctOf(published),
                      .ADKIM = lowerText(published.child("adkim")),
                      .ASPF = lowerText(published.child("aspf"))},
           .Records = {}};
  pugi::xml_node range = meta.child("date_range");
  auto begin = timeOf(range, "begin");
  auto end = timeOf(range, "end");
  if (!begin || !end) {
    return fail(!begin ? begin.error() : end.error());
  }
  r.Begin = *begin;
  r.End = *end;
  for (pugi::xml_node n : root.children("record")) {
    auto rec = recordOf(n, r.Records.size() + 1);
    if (!rec) {
      return fail(rec.error());
    }
    r.Records.push_back(std::move(*rec));
  }
  if (r.Domain.empty()) {
    return fail("not a DMARC report: no published policy domain");
  }
  if (r.ReportID.empty()) {
    return fail("not a DMARC report: no report_id");
  }
  return r;
}

}  // namespace lf::dmarc
