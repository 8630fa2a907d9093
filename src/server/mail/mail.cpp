// The notification mail sender: the message text, the settings it is sent with, and the test
// mail route.

#include "server/mail/mail.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/smtp.hpp"
#include "server/http/reply.hpp"

namespace lf {

namespace {

constexpr int64_t kSubmissionPort = 587;
constexpr int64_t kImplicitTLSPort = 465;

// An empty or unrecognised mode falls through to StartTLS; None is chosen by the exact text "none"
// alone.
smtp::Security securityOf(std::string_view mode) {
  if (mode == "tls") {
    return smtp::Security::ImplicitTLS;
  }
  if (mode == "none") {
    return smtp::Security::None;
  }
  return smtp::Security::StartTLS;
}

// A tab may stand in a header line; every other control character is refused.
bool headerText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, so without the cast the bytes of a UTF-8 letter could be negative,
    // count as below 0x20 and get the subject refused.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

bool mailConfigured(const Settings& settings) { return !settings.SMTP.Host.empty(); }

int64_t mailPort(const SMTP& smtp) {
  if (smtp.Port != 0) {
    return smtp.Port;
  }
  return smtp.Mode == "tls" ? kImplicitTLSPort : kSubmissionPort;
}

// Each LF gives one space and each CR gives nothing, so "a\r\nb" becomes "a b" and a folded
// subject doesn't gain double spaces.
std::string cleanSubject(std::string_view subject) {
  std::string out;
  out.reserve(subject.size());
  for (char c : subject) {
    if (c == '\n') {
      out += ' ';
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

Result<std::string> mailMessage(std::string_view from, std::string_view to,
                                std::string_view subject, std::string_view body) {
  if (!smtp::plainAddress(from)) {
    return fail(
        format("the sender address %q holds a line break, control character or "
               "angle bracket; correct it under Server, Settings",
               from));
  }
  if (!smtp::plainAddress(to)) {
    return fail(
        format("can't send mail to %q: the address holds a line break, control "
               "character or angle bracket",
               to));
  }
  std::string line = cleanSubject(subject);
  // Runs on the cleaned line, so line breaks are already gone and only other control characters,
  // such as NUL or DEL, lead to a refusal.
  if (!headerText(line)) {
    return fail(format("the mail subject %q holds a control character", line));
  }
  return format(
      "From: %s\r\nTo: %s\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n",
      from, to, line, body);
}

Status smtpSend(Server& srv, const std::string& to, const std::string& subject,
                const std::string& body) {
  SMTP cfg;
  {
    // Held for the copy alone; everything below works on cfg, so a settings change during a slow
    // submission neither waits for it nor affects it.
    MutexLock lock(srv.mu);
    cfg = srv.st.Settings.SMTP;
  }
  if (cfg.Host.empty()) {
    return fail("Email is not set up yet. Set it up under Server, Settings.");
  }
  // The default is filled in before the range check, so a stored 0 passes as 587 or 465. The check
  // also protects the cast to uint16_t below, where 65536 would wrap to 0.
  int64_t port = mailPort(cfg);
  if (port < 1 || port > 65535) {
    return fail(format("the mail server port %d is not between 1 and 65535", port));
  }
  std::string from = cfg.From.empty() ? cfg.User : cfg.From;
  auto message = mailMessage(from, to, subject, body);
  if (!message) {
    return fail(message.error());
  }
  smtp::Submission s;
  s.host = cfg.Host;
  s.port = static_cast<uint16_t>(port);
  s.security = securityOf(cfg.Mode);
  s.user = cfg.User;
  s.pass = cfg.Pass;
  // The envelope sender is the same text as the From header, already checked by mailMessage.
  s.from = from;
  s.to = to;
  s.message = std::move(*message);
  s.caFile = srv.opts.MailCAFile;
  s.connectTimeout = srv.opts.MailConnectTimeout;
  s.timeout = srv.opts.MailTimeout;
  return smtp::submit(s);
}

void postTestMail(Server& srv, http::Request&, http::Response& res, const principal& p) {
  // The sender is copied out and called after the lock is released, because smtpSend takes srv.mu
  // itself and must not be entered with it held.
  MailSender send;
  {
    MutexLock lock(srv.mu);
    send = srv.Mailer;
  }
  auto sent =
      send(p.User.Email, "Lanterfell test email", "If you can read this, outgoing email works.");
  if (!sent) {
    fail(res, 400, sent.error().message());
    return;
  }
  writeOK(res);
}

}  // namespace lf
