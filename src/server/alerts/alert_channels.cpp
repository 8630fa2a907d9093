/*
 * Checks and normalises alert channels for storage and builds the form in which they are listed.
 * validateChannel trims and bounds the texts, lets checkKind apply the rules of the channel's
 * kind, and only then judges private access and fills in a name. It edits the channel in place, so
 * after a failure the channel may be partly changed and should not be stored. viewOf and previewOf
 * read a channel without changing it.
 */
#include "server/alerts/alert_channels.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "server/http/input_limits.hpp"

namespace lf {

namespace {

constexpr std::string_view kVintrelAddress =
    "enter Vintrel's address, such as https://vintrel.example.com";

std::optional<boost::urls::url_view> webURL(const std::string& text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
    return std::nullopt;
  }
  return *u;
}

// Every piece between commas must pass. In "x@y, z" the comma is at 3, so the next piece starts at
// 4, is trimmed to "z" and fails for want of an @. An empty list or a trailing comma fails the
// same way, through its empty piece.
bool emailList(const std::string& target) {
  size_t from = 0;
  while (true) {
    size_t comma = target.find(',', from);
    size_t end = comma == std::string::npos ? target.size() : comma;
    std::string piece = trimmed(std::string_view(target).substr(from, end - from));
    if (piece.find('@') == std::string::npos ||
        piece.find_first_of(" \r\n<>") != std::string::npos) {
      return false;
    }
    if (comma == std::string::npos) {
      return true;
    }
    from = comma + 1;
  }
}

// The ASCII ranges are spelled out so that the result does not depend on the locale. Names of this
// form can follow the slash in previewOf without escaping.
bool topicName(const std::string& topic) {
  if (topic.empty() || topic.size() > 64) {
    return false;
  }
  for (char c : topic) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Each accepted kind clears the fields it does not use, so a channel switched from another kind
// carries no leftover token, topic or policy into storage.
Status checkKind(AlertChannel& ch) {
  if (ch.Kind == "email") {
    if (!emailList(ch.Target)) {
      return fail("enter one or more email addresses, separated by commas");
    }
    ch.Format.clear();
    ch.Token.clear();
    ch.Topic.clear();
    ch.Policy.clear();
    ch.AllowPrivate = false;
    return {};
  }
  if (ch.Kind == "topic") {
    if (!webURL(ch.Target)) {
      return fail(std::string(kVintrelAddress));
    }
    ch.Topic = trimmed(ch.Topic);
    if (!topicName(ch.Topic)) {
      return fail("a topic is 1 to 64 letters, digits, - or _");
    }
    // May stay empty here, unlike in the next kind, which requires a token.
    ch.Token = trimmed(ch.Token);
    ch.Policy.clear();
    ch.Format.clear();
    return {};
  }
  if (ch.Kind == "vintrel") {
    if (!webURL(ch.Target)) {
      return fail(std::string(kVintrelAddress));
    }
    ch.Token = trimmed(ch.Token);
    if (ch.Token.empty()) {
      return fail("enter an API key from Vintrel's Account page");
    }
    ch.Policy = trimmed(ch.Policy);
    ch.Format.clear();
    ch.Topic.clear();
    return {};
  }
  if (ch.Kind == "webhook") {
    if (!webURL(ch.Target)) {
      return fail("the webhook must be an http:// or https:// URL");
    }
    ch.Token.clear();
    ch.Topic.clear();
    ch.Policy.clear();
    // The default is set before the check below, so an empty format is accepted as json while an
    // unknown one is refused.
    if (ch.Format.empty()) {
      ch.Format = "json";
    }
    if (ch.Format != "json" && ch.Format != "ntfy" && ch.Format != "slack" &&
        ch.Format != "discord") {
      return fail("format must be json, slack, discord or ntfy");
    }
    return {};
  }
  return fail("a channel is an email, a webhook, a Vintrel server or a Vintrel topic");
}

// Falls back to a plain word when the stored target does not parse, so listing a channel cannot
// fail on it.
std::string previewOf(const AlertChannel& ch) {
  if (ch.Kind == "email") {
    return ch.Target;
  }
  auto u = webURL(ch.Target);
  if (!u) {
    return "webhook";
  }
  // Scheme and host only: the path, query and any user part may hold a secret.
  std::string head = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  if (ch.Kind == "topic") {
    return head + "/" + ch.Topic;
  }
  return head + "/…";
}

}  // namespace

Status validateChannel(AlertChannel& ch, bool trusted) {
  ch.Name = trimmed(ch.Name);
  ch.Target = trimmed(ch.Target);
  // Runs after the name and target are trimmed, so spaces around those two do not count towards
  // their limits.
  if (auto ok = checkBounds({textBound("name", ch.Name),
                             textBound("target", ch.Target, limits::kTextChars),
                             textBound("token", ch.Token, limits::kTextChars),
                             textBound("topic", ch.Topic, limits::kTextChars),
                             textBound("policy", ch.Policy, limits::kTextChars)});
      !ok) {
    return ok;
  }
  if (auto ok = checkKind(ch); !ok) {
    return ok;
  }
  // Comes after checkKind, which has already reset the flag for email. An untrusted caller is
  // refused even when the flag was set earlier by someone else.
  if (ch.Kind != "email" && ch.AllowPrivate && !trusted) {
    return fail(
        "sending to private addresses (like a service on your home network) needs a server "
        "administrator to allow it for this organization");
  }
  if (ch.Name.empty()) {
    ch.Name = ch.Kind;
  }
  return {};
}

// The token is left blank for every kind and the target for all but email; Preview tells the
// reader where such a channel sends.
channelView viewOf(const AlertChannel& ch) {
  return channelView{.ID = ch.ID,
                     .OrgID = ch.OrgID,
                     .Name = ch.Name,
                     .Kind = ch.Kind,
                     .Target = ch.Kind == "email" ? ch.Target : "",
                     .Format = ch.Format,
                     .Token = "",
                     .Topic = ch.Topic,
                     .Policy = ch.Policy,
                     .AllowPrivate = ch.AllowPrivate,
                     .Enabled = ch.Enabled,
                     .Preview = previewOf(ch)};
}

}  // namespace lf
