#pragma once
// Deliverability findings: one mail relay's last sending check turned into an ordered checklist
// (reverse DNS, HELO name, port 25, DKIM, the domains' SPF, DMARC and MTA-STS, blocklists and
// delivery outcomes), each line with a status, what was found and, where something is wrong,
// what to do. Pure functions.

#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "lib/model/mail.hpp"

namespace lf {

struct Finding {
  std::string ID;
  std::string Label;
  std::string Domain;
  std::string Status;
  std::string Detail;
  std::string Hint;
};

constexpr auto fieldsOf(const Finding*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &Finding::ID),
                    field("label", &Finding::Label),
                    field("domain", &Finding::Domain, omitEmpty),
                    field("status", &Finding::Status),
                    field("detail", &Finding::Detail),
                    field("hint", &Finding::Hint, omitEmpty)};
}

// The checklist of the relay under the check, with the DKIM keys of every organization (only
// those of the relay's organization count).
std::vector<Finding> deliverabilityFindings(const model::MailEgress& relay,
                                            const std::vector<model::DKIMKey>& keys,
                                            const model::MailCheck& check);

// Advice drawn from the latest delivery failure; empty when there is none.
std::string outcomeHint(const model::MailOutcomes& outcomes);

// A failure, or a missing SPF or DMARC record.
bool alertWorthy(const Finding& f);

}  // namespace lf
