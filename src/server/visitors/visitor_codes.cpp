// E-mailed one-time codes for visitors: six random digits, kept only as a digest for ten
// minutes and five tries, at most three codes per address in ten minutes over all mappings.
// The reply to a request never tells whether a code was sent; the mail goes out in the
// background, so the reply does not wait for the mail server either.

#include <cstring>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/accounts/flow_state.hpp"
#include "server/accounts/limiter.hpp"
#include "server/http/reply.hpp"
#include "server/mail/mail.hpp"
#include "server/visitors/resauth.hpp"

namespace lf {

namespace {

constexpr auto kCodeLife = std::chrono::minutes(10);
constexpr int64_t kMaxTries = 5;
constexpr size_t kCodesPerAddress = 3;
constexpr auto kCodeWindow = std::chrono::minutes(10);

struct StatusReply {
  std::string Status;
};
constexpr auto fieldsOf(const StatusReply*) {
  return std::tuple{json::field("status", &StatusReply::Status)};
}

// A uniform draw from [0, 1000000) written as six digits: 32 random bits, redrawn when they
// fall in the incomplete last block of a million.
std::string sixDigits() {
  constexpr uint32_t kRange = 1000000;
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  uint32_t v = 0;
  do {
    std::string bytes = randomBytes(sizeof v);
    std::memcpy(&v, bytes.data(), sizeof v);
  } while (v >= kLimit);
  std::string digits = std::to_string(v % kRange);
  return std::string(6 - digits.size(), '0') + digits;
}

std::string codeKey(const model::Mapping& m, std::string_view address) {
  return m.ID + "|" + std::string(address);
}

// Stores a fresh code for the mapping and address and hands its mail to the background.
// Nothing is sent when the asking network already holds its share of the codes table.
void sendCode(Server& srv, const model::Mapping& m, const std::string& address,
              const std::string& network) EXCLUDES(srv.mu) {
  std::string code = sixDigits();
  Time now = Time::now();
  if (!srv.flows->putVisitorCode(codeKey(m, address), network, VisitorCode{sha256Hex(code), 0},
                                 now.add(kCodeLife), now)) {
    return;
  }
  std::string subject = "Your sign-in code for " + m.Name;
  std::string body = format(
      "Your code is %s\n\nIt works for 10 minutes. If you didn't ask for it, ignore this email.",
      code);
  srv.runInBackground("sign-in code mail", [&srv, address, subject, body] {
    MailSender send;
    {
      MutexLock lock(srv.mu);
      send = srv.Mailer;
    }
    if (auto sent = send(address, subject, body); !sent) {
      logf("sign-in code mail: %v", sent.error());
    }
  });
}

}  // namespace

void resourceEmailStart(Server& srv, http::Request& req, http::Response& res,
                        const VisitorCall& c) {
  std::string address = lowerTrimmed(c.In.Email);
  bool configured = false;
  {
    MutexLock lock(srv.mu);
    configured = mailConfigured(srv.st.Settings);
  }
  if (!c.Mapping.Auth.Email || !configured) {
    fail(res, 400, "Email codes are not turned on for this page. Use another sign-in method.");
    return;
  }
  std::string network = clientNetwork(req);
  if (mailAllowed(c.Mapping.Auth.AllowedMails, address) &&
      allowAttempt(srv, "otp|" + address, kCodesPerAddress, kCodeWindow, network)) {
    sendCode(srv, c.Mapping, address, network);
  }
  writeJSON(res, 200, StatusReply{"If that address has access, a code is on its way."});
}

void resourceEmailVerify(Server& srv, http::Request&, http::Response& res, const VisitorCall& c) {
  std::string address = lowerTrimmed(c.In.Email);
  bool matched = srv.flows->tryVisitorCode(codeKey(c.Mapping, address),
                                           sha256Hex(trimmed(c.In.Code)), kMaxTries, Time::now());
  if (matched && mailAllowed(c.Mapping.Auth.AllowedMails, address)) {
    grant(srv, res, c.Mapping, c.In.Return, address);
    return;
  }
  fail(res, 401, "That code is wrong or has expired. Request a new one and try again.");
}

}  // namespace lf
