#pragma once
// Alert delivery: one notice to one channel (`send`) or to a list of channels one after
// another (`deliver`), by e-mail through the server's mail hook, as a webhook in one of four
// body formats, as an alert on the monitoring server or as a push to one of its topics. Every
// HTTP request goes through the outbound guard, once, with no retries. Works on copies only and
// touches no shared state, so any number may run at once; each call may take up to the
// request time-out per channel, so never call it with the server's mu held.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "lib/netguard/netguard.hpp"
#include "server/alerts/alertnote.hpp"
#include "server/core/server.hpp"
#include "server/state/records.hpp"

namespace lf {

// A notice and the channels it goes to (copies).
struct delivery {
  alertNote note;
  std::vector<AlertChannel> channels;
};

// What sending needs from outside: the mail hook and the guard's settings, taken once per
// delivery. The channel decides AllowPrivate.
struct alertSender {
  MailSender mail;
  netguard::Options guard{};
};

// The server's sender: its Mailer, copied under mu, and its look-up executor for the guard.
alertSender serverSender(Server& srv) EXCLUDES(srv.mu);

// Sends the notice through one channel; the error says why it did not arrive.
Status send(const alertSender& sender, const AlertChannel& channel, const alertNote& note);

// Sends the notice to each channel in order; a failure is logged as
// "alert channel %q: %v" and the next channel is tried.
void deliver(const alertSender& sender, const delivery& d);

}  // namespace lf
