#pragma once
// Submitting one message to an SMTP server through libcurl: TLS from the first byte, STARTTLS
// when the server offers it, or plain text; PLAIN authentication; exactly one recipient.
// Blocking; every call has its own connection, so any number may run at once on any threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lf::smtp {

enum class Security {
  StartTLS,     // upgrade when the server announces STARTTLS, else go on in plain text
  ImplicitTLS,  // TLS from the first byte
  None,         // never attempt TLS
};

struct Submission {
  std::string host;  // host name or IP address, without brackets
  uint16_t port = 0;
  Security security = Security::StartTLS;
  std::string user;  // empty: no authentication
  std::string pass;
  std::string from;  // empty: the null sender
  std::string to;
  // Header and body. Lone CR or LF become CRLF and leading dots are doubled on the way out.
  std::string message;
  std::string caFile;  // certificates to trust; empty: the system's store
  std::chrono::milliseconds connectTimeout{10000};
  // The whole attempt, connecting included.
  std::chrono::milliseconds timeout{30000};
};

// Names whose server is this machine, so a password sent in plain text stays on it:
// "localhost" and the loopback addresses.
bool isLoopbackHost(std::string_view host);

// Whether the text may stand in an SMTP command or header as an address: no control
// character (line breaks included) and no angle bracket.
bool plainAddress(std::string_view address);

// Runs the whole conversation and returns the first failing step's error. Before connecting
// it refuses a host that is no host name or IP address, addresses that are not plain, and a
// password that would cross a network unencrypted (PLAIN only over TLS unless the host is
// loopback).
Status submit(const Submission& s);

}  // namespace lf::smtp
