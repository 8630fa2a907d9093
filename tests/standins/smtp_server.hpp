#pragma once
// A stand-in mail server for the tests: real SMTP over TCP on a loopback address, with
// optional TLS from the first byte, an optional STARTTLS offer (certificate made at test time),
// optional required PLAIN authentication, stalls on purpose and a refusal at one chosen step.
// Otherwise it accepts every message and
// records, per connection, the exact bytes it read (decrypted after TLS) and each DATA payload
// as it arrived. Thread-safe; it stops with its destructor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lf::test {

class SMTPStandIn {
 public:
  enum class Stall { Never, BeforeGreeting, AfterData };
  // Where the refusal line replaces the usual answer: the greeting, EHLO and HELO alike,
  // STARTTLS, AUTH, MAIL, RCPT, DATA, or the end of the message.
  enum class Step { None, Greeting, Hello, StartTLS, Auth, Mail, Rcpt, Data, Message };
  struct Config {
    std::string host = "127.0.0.1";  // the loopback address to listen on
    bool implicitTLS = false;
    bool offerStartTLS = false;
    // When a user is set, MAIL is refused until AUTH PLAIN with these credentials succeeds.
    std::string user;
    std::string pass;
    Stall stall = Stall::Never;
    Step refuseAt = Step::None;
    std::string refusal;  // the reply line sent there, without its CRLF
  };
  struct Session {
    std::string received;  // every byte read, in order
    bool tls = false;      // TLS was on when the session ended
    bool authenticated = false;
    bool authInClear = false;  // an AUTH command came before TLS
    std::string mailFrom;      // the MAIL FROM and RCPT TO lines' arguments
    std::vector<std::string> rcptTo;
    // Each DATA payload from after the 354 reply up to and including the final "\r\n.\r\n".
    std::vector<std::string> data;
    bool quit = false;
  };

  explicit SMTPStandIn(Config config);
  ~SMTPStandIn();
  SMTPStandIn(const SMTPStandIn&) = delete;
  SMTPStandIn& operator=(const SMTPStandIn&) = delete;

  uint16_t port() const;
  // The certificate to trust for its TLS.
  const std::string& caFile() const;
  // Copies of every session so far, in the order they were accepted.
  std::vector<Session> sessions() const;
  // Waits up to ten seconds until every accepted connection has ended; false when one has not.
  bool waitIdle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lf::test
