#pragma once
// DMARC aggregate reports: one `Parse` turns whatever a receiver sent (the XML, a gzip or zip of
// it, or the whole e-mail it came in) into a `Report`, or an error whose message is meant for the
// person who uploaded the file. Every layer is capped while it is decompressed or decoded, so a
// small input cannot grow without bound. Nothing is kept between calls; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf::dmarc {

// One DKIM or SPF check a receiver ran on a row's mail.
struct AuthResult {
  std::string Domain;
  std::string Selector;  // DKIM only, as written
  std::string Result;
};

constexpr auto fieldsOf(const AuthResult*) {
  return std::tuple{json::field("domain", &AuthResult::Domain),
                    json::field("selector", &AuthResult::Selector, json::omitEmpty),
                    json::field("result", &AuthResult::Result)};
}

// One row of a report: the mail one address sent under one set of verdicts.
struct Record {
  std::string SourceIP;
  int64_t Count = 0;
  std::string Disposition;
  std::string DKIM;  // the aligned DKIM verdict
  std::string SPF;   // the aligned SPF verdict
  std::string HeaderFrom;
  std::string EnvelopeFrom;
  std::vector<AuthResult> DKIMAuth;
  std::vector<AuthResult> SPFAuth;

  // The DMARC verdict of the row: either aligned check passed.
  bool Passed() const { return DKIM == "pass" || SPF == "pass"; }
};

constexpr auto fieldsOf(const Record*) {
  return std::tuple{json::field("sourceIp", &Record::SourceIP),
                    json::field("count", &Record::Count),
                    json::field("disposition", &Record::Disposition),
                    json::field("dkim", &Record::DKIM),
                    json::field("spf", &Record::SPF),
                    json::field("headerFrom", &Record::HeaderFrom),
                    json::field("envelopeFrom", &Record::EnvelopeFrom, json::omitEmpty),
                    json::field("dkimAuth", &Record::DKIMAuth, json::omitEmpty),
                    json::field("spfAuth", &Record::SPFAuth, json::omitEmpty)};
}

// The policy the domain published, as the receiver saw it.
struct Policy {
  std::string P;
  std::string SP;
  int64_t Pct = 100;
  std::string ADKIM;
  std::string ASPF;
};

constexpr auto fieldsOf(const Policy*) {
  return std::tuple{json::field("p", &Policy::P), json::field("sp", &Policy::SP),
                    json::field("pct", &Policy::Pct), json::field("adkim", &Policy::ADKIM),
                    json::field("aspf", &Policy::ASPF)};
}

struct Report {
  std::string Org;
  std::string Email;
  std::string ReportID;
  Time Begin;
  Time End;
  std::string Domain;
  dmarc::Policy Policy;
  std::vector<Record> Records;
};

constexpr auto fieldsOf(const Report*) {
  return std::tuple{
      json::field("org", &Report::Org),           json::field("email", &Report::Email),
      json::field("reportId", &Report::ReportID), json::field("begin", &Report::Begin),
      json::field("end", &Report::End),           json::field("domain", &Report::Domain),
      json::field("policy", &Report::Policy),     json::field("records", &Report::Records)};
}

// What one decompression or attachment layer may produce; one byte more is refused.
inline constexpr size_t kLayerLimit = size_t{32} << 20;
// How much base64 text an attachment may carry; the rest is not read.
inline constexpr size_t kBase64Limit = size_t{64} << 20;
// Container layers (e-mail, gzip, zip) around the XML.
inline constexpr int kMaxDepth = 4;
// The largest message count one row may claim: far above any real day's mail, and small enough
// that the rows of a whole report cannot overflow a sum.
inline constexpr int64_t kMaxCount = 1'000'000'000'000;

Result<Report> Parse(std::string_view data);

// The sum of the rows' counts.
int64_t messages(const Report& r);

}  // namespace lf::dmarc
