/*
 * Imitates an alerting service in memory: it keeps open alerts by key and monitors by id, and
 * answers each HTTP request from them. Requests enter through answer(), which tries the forced
 * answer first, then the key, then the path, and passes on to alerts() or monitorCall(). Tests
 * look at or change the same state through the public methods, all under mu_.
 */
#include "standins/vintrel_standin.hpp"

#include <boost/json/serialize.hpp>

namespace lf::standins {

namespace {

constexpr std::string_view kMonitors = "/api/v1/monitors";

Answer jsonAnswer(int status, const std::string& reason, const json::Value& v) {
  return Answer{status, reason, {{"Content-Type", "application/json"}}, boost::json::serialize(v)};
}

Answer plain(int status, const std::string& reason, std::string body = "") {
  return Answer{status, reason, {{"Content-Type", "text/plain"}}, std::move(body)};
}

}  // namespace

VintrelStandin::VintrelStandin() : http_([this](const RecordedRequest& r) { return answer(r); }) {}

std::map<std::string, json::Value> VintrelStandin::openAlerts() const {
  MutexLock lock(mu_);
  return open_;
}

std::map<std::string, json::Value> VintrelStandin::monitors() const {
  MutexLock lock(mu_);
  return monitors_;
}

void VintrelStandin::putMonitor(const std::string& id, json::Value monitor) {
  MutexLock lock(mu_);
  monitors_[id] = std::move(monitor);
}

// Stays in force until the next call: an empty optional ends it, and an empty method makes it
// apply to every method.
void VintrelStandin::force(std::optional<Answer> answer, std::string method) {
  MutexLock lock(mu_);
  forced_ = std::move(answer);
  forcedMethod_ = std::move(method);
}

Answer VintrelStandin::answer(const RecordedRequest& r) {
  // Held for the whole request; alerts() and monitorCall() rely on it and must not lock mu_
  // themselves.
  MutexLock lock(mu_);
  if (forced_ && (forcedMethod_.empty() || forcedMethod_ == r.method)) {
    // Returned before the key check and the handlers, so a forced request changes no alert or
    // monitor.
    return *forced_;
  }
  std::string auth = r.header("Authorization");
  bool admin = auth == "Bearer " + std::string(kAdminKey);
  bool known = admin || auth == "Bearer " + std::string(kPlainKey);
  if (r.target.starts_with("/api/v1/")) {
    if (!known) {
      return plain(401, "Unauthorized", "bad key");
    }
    if (r.target == "/api/v1/alerts" && r.method == "POST") {
      return alerts(r);
    }
    if (r.target.starts_with(kMonitors)) {
      // A missing or unknown key has already got 401; 403 is left for the plain key, which is
      // valid but may not manage monitors.
      return admin ? monitorCall(r) : plain(403, "Forbidden", "not an administrator");
    }
    return plain(404, "Not Found");
  }
  // Anything else is a topic; publishing needs no key, but a wrong one is refused.
  if (r.method != "POST") {
    return plain(405, "Method Not Allowed");
  }
  if (!auth.empty() && !known) {
    return plain(401, "Unauthorized");
  }
  return plain(200, "OK", "{}");
}

Answer VintrelStandin::alerts(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object() || !v->get_object().contains("key")) {
    return plain(400, "Bad Request", "want an object with a key");
  }
  std::string key(v->get_object().at("key").as_string());
  const json::Value* status = v->get_object().if_contains("status");
  // Only the exact string "resolved" closes an alert; any other status, or none, opens it or
  // replaces the one under that key. Resolving a key that is not open changes nothing and still
  // gets 202.
  if (status != nullptr && status->is_string() && status->get_string() == "resolved") {
    open_.erase(key);
  } else {
    open_[key] = *v;
  }
  return plain(202, "Accepted", "{}");
}

Answer VintrelStandin::monitorCall(const RecordedRequest& r) {
  if (r.target == kMonitors && r.method == "GET") {
    boost::json::array list;
    // The order is that of the ids as text, so "mon10" comes before "mon2".
    for (const auto& [id, m] : monitors_) {
      list.push_back(m);
    }
    return jsonAnswer(200, "OK", list);
  }
  if (r.target == kMonitors && r.method == "POST") {
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) {
      return plain(400, "Bad Request", "want a monitor object");
    }
    std::string id = "mon" + std::to_string(nextID_++);
    // Overwrites an id or createdBy the client sent, so the stored object agrees with its map key.
    v->get_object()["id"] = id;
    v->get_object()["createdBy"] = "standin";
    monitors_[id] = *v;
    return jsonAnswer(201, "Created", boost::json::object{{"id", id}});
  }
  std::string prefix = std::string(kMonitors) + "/";
  // The caller matched only the start of the path, so "/api/v1/monitorsX" gets this far and is
  // refused here, as is a PUT or DELETE without an id.
  if (!r.target.starts_with(prefix)) {
    return plain(404, "Not Found");
  }
  std::string id = r.target.substr(prefix.size());
  // The lookup comes before the method check: an unknown id gets 404 whatever the method, and 405
  // needs an existing monitor.
  auto it = monitors_.find(id);
  if (it == monitors_.end()) {
    return plain(404, "Not Found", "no such monitor");
  }
  if (r.method == "DELETE") {
    monitors_.erase(it);
    return plain(204, "No Content");
  }
  if (r.method == "PUT") {
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) {
      return plain(400, "Bad Request", "want a monitor object");
    }
    // The body replaces the stored object whole; fields it leaves out, id and createdBy included,
    // are gone from later listings, while the map key stays.
    it->second = *v;
    return jsonAnswer(200, "OK", *v);
  }
  return plain(405, "Method Not Allowed");
}

}  // namespace lf::standins
