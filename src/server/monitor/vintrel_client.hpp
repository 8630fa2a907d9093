#pragma once
// The client of the external monitoring server: raising and clearing alerts, publishing to a
// topic, and listing, creating, updating and deleting monitors. Every call goes through the
// outbound guard (the address is typed in by a person) and reads the answer by the server's
// status rules. Stateless: safe from any number of threads. Calls take up to the guard's
// time-out, so never make one while holding the server's mu.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "lib/netguard/netguard.hpp"

namespace lf::vintrel {

inline constexpr std::string_view kRejectedKey = "Vintrel rejected the API key";
inline constexpr std::string_view kNeedsAdminKey =
    "Vintrel needs an administrator's API key to manage monitors";

// Where the server is and how to reach it.
struct Endpoint {
  std::string base;   // base address; trailing "/" are dropped
  std::string token;  // API key, sent as a bearer token; may be empty only for topics
  netguard::Options guard{};
};

// A push message for a topic. Header texts are made single-line before they are sent.
struct TopicMessage {
  std::string topic{};
  std::string title{};
  std::string priority{};
  std::string tags{};
  std::string body{};  // plain text, sent without a content type
};

// POST /api/v1/alerts with the JSON object given (raise or clear; the key names the alert).
Status postAlert(const Endpoint& at, const std::string& alertJSON);
// POST /{topic}; the Authorization header only when a token is set.
Status publish(const Endpoint& at, const TopicMessage& message);

// The monitor calls. A monitor is the server's own object, kept whole so that keys this
// system does not know go back unchanged.
Result<std::vector<json::Value>> listMonitors(const Endpoint& at);
// The new monitor's id.
Result<std::string> createMonitor(const Endpoint& at, const json::Value& monitor);
Status updateMonitor(const Endpoint& at, const std::string& id, const json::Value& monitor);
// A monitor that is already gone counts as deleted.
Status deleteMonitor(const Endpoint& at, const std::string& id);

// Turns every line break and control character into a space, so that a text taken from a
// name can stand in one header line and never start another.
std::string headerValue(std::string_view text);

}  // namespace lf::vintrel
