#pragma once
// A stand-in for the external monitoring server on loopback: alerts raised and cleared by
// key, topic publishing, and a monitor store with list, create, update and delete, behind its
// API keys (an administrator's key, a plain key that may not manage monitors). Every request is
// recorded whole. A forced answer replaces every reply (or every reply to one method) while
// set. Thread-safe.

#include <map>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "base/mutex.hpp"
#include "standins/recording_http.hpp"

namespace lf::standins {

class VintrelStandin {
 public:
  static constexpr std::string_view kAdminKey = "vk-admin-0123";
  static constexpr std::string_view kPlainKey = "vk-plain-4567";

  VintrelStandin();

  std::string url(std::string_view path = "") const { return http_.url(path); }
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The open alerts by key, each the last object raised under it.
  std::map<std::string, json::Value> openAlerts() const EXCLUDES(mu_);
  // The stored monitors by id; each carries a key the server adds itself ("createdBy").
  std::map<std::string, json::Value> monitors() const EXCLUDES(mu_);
  void putMonitor(const std::string& id, json::Value monitor) EXCLUDES(mu_);
  // With a method, only requests of that method get the forced answer.
  void force(std::optional<Answer> answer, std::string method = "") EXCLUDES(mu_);

 private:
  Answer answer(const RecordedRequest& r) EXCLUDES(mu_);
  Answer alerts(const RecordedRequest& r) REQUIRES(mu_);
  Answer monitorCall(const RecordedRequest& r) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, json::Value> open_ GUARDED_BY(mu_);
  std::map<std::string, json::Value> monitors_ GUARDED_BY(mu_);
  int nextID_ GUARDED_BY(mu_) = 1;
  std::optional<Answer> forced_ GUARDED_BY(mu_);
  std::string forcedMethod_ GUARDED_BY(mu_);
  RecordingHttp http_;  // last: its threads use the members above
};

}  // namespace lf::standins
