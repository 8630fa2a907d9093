#pragma once
// How an organization's mail relays are shown: every stored field but the password, whether
// one is set, what the relay's site and edge last reported, and the deliverability checklist
// drawn from the edge's check. Also whether the server itself can send mail. Callers hold mu.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/core/server.hpp"
#include "server/mail/deliverability.hpp"

namespace lf {

struct MailEgressView : model::MailEgress {
  bool PasswordSet = false;
  std::string Status;
  bool StatusKnown = false;
  std::optional<model::MailCheck> Check;
  std::vector<Finding> Findings;
};

constexpr auto fieldsOf(const MailEgressView*) {
  using json::field;
  return std::tuple_cat(fieldsOf(static_cast<const model::MailEgress*>(nullptr)),
                        std::tuple{field("passwordSet", &MailEgressView::PasswordSet),
                                   field("status", &MailEgressView::Status),
                                   field("statusKnown", &MailEgressView::StatusKnown),
                                   field("check", &MailEgressView::Check),
                                   field("findings", &MailEgressView::Findings)});
}

// The organization's relays in list order.
std::vector<MailEgressView> mailEgressViewsLocked(Server& srv, std::string_view orgID)
    REQUIRES(srv.mu);

}  // namespace lf
