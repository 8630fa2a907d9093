#pragma once
// One alert notice as it is handed to delivery ("firing", "resolved" or "test"), the texts
// every channel kind derives from it, and the test notice. Plain values.

#include <string>
#include <tuple>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf {

struct alertNote {
  std::string Key;
  std::string Status;
  std::string Org;  // the organization's name, or "server"
  std::string Kind;
  std::string Name;
  std::string Message;
  lf::Time Since;
  lf::Time Time;
};

constexpr auto fieldsOf(const alertNote*) {
  return std::tuple{
      json::field("key", &alertNote::Key),     json::field("status", &alertNote::Status),
      json::field("org", &alertNote::Org),     json::field("kind", &alertNote::Kind),
      json::field("name", &alertNote::Name),   json::field("message", &alertNote::Message),
      json::field("since", &alertNote::Since), json::field("time", &alertNote::Time)};
}

// "[Lanterfell] Problem: <name>", "[Lanterfell] Resolved: <name>" or the test subject.
std::string noteSubject(const alertNote& note);
// "Problem: <message>", "Resolved: <message>" or the test sentence.
std::string noteText(const alertNote& note);
// The instant in the RFC 1123 form with the zone's abbreviation, in the local time zone
// ("Mon, 02 Jan 2006 15:04:05 MST").
std::string sinceText(lf::Time t);

// The notice a channel test sends, dated `now`.
alertNote testNote(const std::string& orgName, lf::Time now);

}  // namespace lf
