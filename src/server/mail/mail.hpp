#pragma once
// The server's own notification mail (invitations, sign-in codes, alert notices, the test
// mail): one plain-text message to one recipient, submitted to the mail server of the
// settings. Sending runs without mu and may take up to the mail time-out, so call it from a
// route of outbound work or a background loop, never on an I/O thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/http/guards.hpp"

namespace lf {

// Whether mail can be offered: a mail server is set.
bool mailConfigured(const Settings& settings);

// The port to dial: the set one, or 587 (465 for TLS from the first byte) when it is 0.
int64_t mailPort(const SMTP& smtp);

// The subject as one header line: CRs dropped, LFs turned into spaces.
std::string cleanSubject(std::string_view subject);

// The exact message text: From, To, Subject, MIME-Version and Content-Type, a blank line and
// the body. Refuses a sender, recipient or (cleaned) subject that would break out of its
// header line or the SMTP envelope.
Result<std::string> mailMessage(std::string_view from, std::string_view to,
                                std::string_view subject, std::string_view body);

// The Mailer of the server: copies the mail settings under mu, then sends without it.
Status smtpSend(Server& srv, const std::string& to, const std::string& subject,
                const std::string& body) EXCLUDES(srv.mu);

// POST /api/admin/settings/test-mail: a test message to the caller's own address.
void postTestMail(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
