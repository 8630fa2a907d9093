/*
 * Turns a notice into the form its channel takes and sends it. send picks one of four private
 * senders by the channel's Kind; they word the message mostly through noteSubject, noteText and
 * sinceText. The HTTP senders take their guard options from guardFor, while the e-mail one calls
 * the mail hook once per address. Each reports through its Status, which send hands back and
 * deliver logs. serverSender fills in the hook and the look-up beforehand, so the senders
 * themselves never touch the Server.
 */
#include "server/alerts/alert_delivery.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/monitor/vintrel_client.hpp"

namespace lf {

namespace {

struct chatText {
  std::string text;
};
constexpr auto fieldsOf(const chatText*) {
  return std::tuple{json::field("text", &chatText::text)};
}

struct chatContent {
  std::string content;
};
constexpr auto fieldsOf(const chatContent*) {
  return std::tuple{json::field("content", &chatContent::content)};
}

// The monitoring server's alert objects, keys in the order they are sent.
struct raiseAlert {
  // Built by position in sendVintrel; since all members are strings, a changed order would still
  // compile and put values under the wrong keys.
  std::string source, severity, key, summary, detail, policy;
};
constexpr auto fieldsOf(const raiseAlert*) {
  return std::tuple{
      json::field("source", &raiseAlert::source), json::field("severity", &raiseAlert::severity),
      json::field("key", &raiseAlert::key),       json::field("summary", &raiseAlert::summary),
      json::field("detail", &raiseAlert::detail), json::field("policy", &raiseAlert::policy)};
}

struct testAlert {
  std::string source, summary, severity, key, detail;
};
constexpr auto fieldsOf(const testAlert*) {
  return std::tuple{json::field("source", &testAlert::source),
                    json::field("summary", &testAlert::summary),
                    json::field("severity", &testAlert::severity),
                    json::field("key", &testAlert::key), json::field("detail", &testAlert::detail)};
}

// Carries no text: source and key alone say which alert is over, so both have to equal what the
// raise sent.
struct clearAlert {
  std::string status, source, key;
};
constexpr auto fieldsOf(const clearAlert*) {
  return std::tuple{json::field("status", &clearAlert::status),
                    json::field("source", &clearAlert::source),
                    json::field("key", &clearAlert::key)};
}

// Works on a copy, so one channel's AllowPrivate never reaches the next channel sent with the same
// sender.
netguard::Options guardFor(const alertSender& sender, const AlertChannel& ch) {
  netguard::Options guard = sender.guard;
  guard.AllowPrivate = ch.AllowPrivate;
  guard.readBody = false;
  return guard;
}

Status sendEmail(const alertSender& sender, const AlertChannel& ch, const alertNote& note) {
  std::string body =
      noteText(note) + "\n\nOrganization: " + note.Org + "\nSince: " + sinceText(note.Since) + "\n";
  std::string failures;
  size_t from = 0;
  // With the target "ann,,bob" (8 characters) from runs through 0, 4 and 5 and ends at 9: "ann"
  // and "bob" are mailed, the empty piece is skipped. After a trailing comma from equals the size,
  // which substr still accepts; beyond it substr would throw.
  while (from <= ch.Target.size()) {
    size_t comma = ch.Target.find(',', from);
    size_t end = comma == std::string::npos ? ch.Target.size() : comma;
    std::string to = trimmed(std::string_view(ch.Target).substr(from, end - from));
    from = end + 1;
    if (to.empty()) {
      continue;
    }
    Status sent = sender.mail ? sender.mail(to, noteSubject(note), body)
                              : fail("Email is not set up yet. Set it up under Server, Settings.");
    // A failed address doesn't stop the others. The result is an error if even one failed, with
    // the messages joined by line breaks.
    if (!sent) {
      failures += (failures.empty() ? "" : "\n") + sent.error().message();
    }
  }
  if (!failures.empty()) {
    return fail(failures);
  }
  return {};
}

Status sendWebhook(const alertSender& sender, const AlertChannel& ch, const alertNote& note) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = ch.Target;
  std::string heading = noteSubject(note) + "\n" + noteText(note);
  if (ch.Format == "slack") {
    req.headers.set("Content-Type", "application/json");
    req.body = json::encode(chatText{heading});
  } else if (ch.Format == "discord") {
    req.headers.set("Content-Type", "application/json");
    req.body = json::encode(chatContent{heading});
  } else if (ch.Format == "ntfy") {
    req.headers.set("Content-Type", "text/plain");
    // The subject goes into a header here, so it passes through headerValue first; the JSON
    // formats leave escaping to the encoder.
    req.headers.set("Title", vintrel::headerValue(noteSubject(note)));
    req.headers.set("Priority", note.Status == "firing" ? "high" : "default");
    req.headers.set("Tags", note.Status == "firing" ? "rotating_light" : "white_check_mark");
    req.body = noteText(note);
  } else {
    req.headers.set("Content-Type", "application/json");
    req.body = json::encode(note);
  }
  auto answer = netguard::fetch(req, guardFor(sender, ch));
  if (!answer) {
    return fail(answer.error());
  }
  // An answer of 204 counts as delivered, one of 302 or 500 doesn't.
  if (answer->status >= 300) {
    return fail(format("the webhook answered %s", http::statusLine(*answer)));
  }
  return {};
}

Status sendVintrel(const alertSender& sender, const AlertChannel& ch, const alertNote& note) {
  vintrel::Endpoint at{ch.Target, ch.Token, guardFor(sender, ch)};
  if (note.Status == "test") {
    // Uses the channel's ID because a test notice has an empty Key, so tests of two channels get
    // different keys.
    std::string key = "lanterfell:test:" + ch.ID;
    auto raised =
        vintrel::postAlert(at, json::encode(testAlert{"lanterfell", "Lanterfell test alert", "info",
                                                      key, noteText(note)}));
    if (!raised) {
      return raised;
    }
    // Cleared at once so that a test leaves no open alert behind.
    return vintrel::postAlert(at, json::encode(clearAlert{"resolved", "lanterfell", key}));
  }
  // A firing notice, its reminders and the resolved notice all get the same key, so the clear
  // names the alert that was raised: Key "x" gives "lanterfell:x" each time.
  std::string key = "lanterfell:" + note.Key;
  if (note.Status == "resolved") {
    return vintrel::postAlert(at, json::encode(clearAlert{"resolved", "lanterfell", key}));
  }
  return vintrel::postAlert(
      at, json::encode(raiseAlert{"lanterfell", "critical", key, note.Name + ": " + note.Message,
                                  "Organization: " + note.Org + "\nSince: " + sinceText(note.Since),
                                  ch.Policy}));
}

Status sendTopic(const alertSender& sender, const AlertChannel& ch, const alertNote& note) {
  vintrel::Endpoint at{ch.Target, ch.Token, guardFor(sender, ch)};
  // Test and resolved notices both go out with default priority and the check mark.
  bool hot = note.Status == "firing";
  return vintrel::publish(at, vintrel::TopicMessage{
                                  .topic = ch.Topic,
                                  .title = noteSubject(note),
                                  .priority = hot ? "urgent" : "default",
                                  .tags = hot ? "rotating_light" : "white_check_mark",
                                  .body = noteText(note) + "\n\nOrganization: " + note.Org,
                              });
}

}  // namespace

alertSender serverSender(Server& srv) {
  alertSender sender;
  // Holds a reference to srv, so the sender and its copies must not outlive the server.
  sender.guard.resolve = [&srv](const std::string& host, std::chrono::milliseconds timeout) {
    return srv.lookUp(host, timeout);
  };
  MutexLock lock(srv.mu);
  sender.mail = srv.Mailer;
  return sender;
}

Status send(const alertSender& sender, const AlertChannel& channel, const alertNote& note) {
  if (channel.Kind == "email") {
    return sendEmail(sender, channel, note);
  }
  if (channel.Kind == "webhook") {
    return sendWebhook(sender, channel, note);
  }
  if (channel.Kind == "vintrel") {
    return sendVintrel(sender, channel, note);
  }
  if (channel.Kind == "topic") {
    return sendTopic(sender, channel, note);
  }
  return fail("unknown channel kind");
}

void deliver(const alertSender& sender, const delivery& d) {
  for (const AlertChannel& ch : d.channels) {
    if (auto sent = send(sender, ch, d.note); !sent) {
      logf("alert channel %q: %v", ch.Name, sent.error());
    }
  }
}

}  // namespace lf
