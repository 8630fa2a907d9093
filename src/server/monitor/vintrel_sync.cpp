#include "server/monitor/vintrel_sync.hpp"

#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/reply.hpp"
#include "server/monitor/monitor_state.hpp"
#include "server/monitor/vintrel.hpp"
#include "server/monitor/vintrel_client.hpp"

namespace lf {

namespace {

using Known = std::map<std::string, std::string>;  // mapping id → monitor id

// A key the monitoring server left out (or sent as null) stands for the zero of its type.
bool isZero(const json::Value& v) {
  return (v.is_int64() && v.get_int64() == 0) || (v.is_bool() && !v.get_bool()) ||
         (v.is_string() && v.get_string().empty());
}

// Writes every key of `want` that differs into the server's object `have`, whose other keys
// stay as they are; whether any differed.
bool mergeInto(boost::json::object& have, const boost::json::object& want) {
  bool changed = false;
  for (const auto& [key, value] : want) {
    const json::Value* current = have.if_contains(key);
    bool same = current == nullptr || current->is_null()
                    ? isZero(value)
                    : json::encode(*current) == json::encode(value);
    if (!same) {
      have[key] = value;
      changed = true;
    }
  }
  return changed;
}

// The monitoring server's monitors by id; objects without a text id cannot be ours.
std::map<std::string, json::Value> byID(std::vector<json::Value> list) {
  std::map<std::string, json::Value> out;
  for (json::Value& v : list) {
    const json::Value* id = v.is_object() ? v.get_object().if_contains("id") : nullptr;
    if (id != nullptr && id->is_string() && !id->get_string().empty()) {
      out[std::string(id->get_string())] = std::move(v);
    }
  }
  return out;
}

// Creates or updates the monitor of each desired mapping, then deletes the remembered ones no
// mapping wants. `known` gains and loses ids as calls succeed; the failures' messages are added
// to `failures`.
void reconcile(const vintrel::Endpoint& at, const VintrelSync& settings,
               const std::map<std::string, wantedMonitor>& desired,
               std::map<std::string, json::Value> existing, Known& known,
               std::vector<std::string>& failures) {
  for (const auto& [mappingID, wanted] : desired) {
    json::Value want = monitorObject(wanted, settings);
    auto remembered = known.find(mappingID);
    auto have = remembered == known.end() ? existing.end() : existing.find(remembered->second);
    if (have != existing.end()) {
      if (!mergeInto(have->second.as_object(), want.as_object())) {
        continue;
      }
      if (auto updated = vintrel::updateMonitor(at, have->first, have->second); !updated) {
        failures.push_back(wanted.Name + ": " + updated.error().message());
      }
      continue;
    }
    auto created = vintrel::createMonitor(at, want);
    if (!created) {
      failures.push_back(wanted.Name + ": " + created.error().message());
      continue;
    }
    known[mappingID] = *created;
  }
  for (auto it = known.begin(); it != known.end();) {
    if (desired.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto deleted = vintrel::deleteMonitor(at, it->second); !deleted) {
      failures.push_back(deleted.error().message());
      ++it;
      continue;
    }
    it = known.erase(it);
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += (out.empty() ? "" : "\n") + line;
  }
  return out;
}

// Keeps the ids learnt, unless the address changed meanwhile (they belong to the old server),
// and records the outcome. A failed save is part of the outcome: the ids are lost with it.
Status record(Server& srv, const std::string& url, const Known& known,
              std::vector<std::string> failures) EXCLUDES(srv.mu) {
  WriteLock lock(srv);
  VintrelSync& stored = srv.st.Settings.Vintrel;
  if (stored.URL == url && stored.Monitors != known) {
    stored.Monitors = known;
    srv.touched.addEntry<Settings>(std::string(kSettingsRowID));
    if (auto saved = srv.saveTouched(); !saved) {
      failures.push_back(format("could not keep the monitor ids: %v", saved.error()));
    }
  }
  std::string error = joined(failures);
  srv.monitorStatus->last = VintrelStatus{Time::now(), error, static_cast<int64_t>(known.size())};
  if (!error.empty()) {
    return fail(error);
  }
  return {};
}

}  // namespace

Status syncVintrel(Server& srv) {
  MutexLock run(srv.monitorRun->mu);
  VintrelSync settings;
  std::map<std::string, wantedMonitor> desired;
  {
    MutexLock lock(srv.mu);
    settings = srv.st.Settings.Vintrel;
    if (!settings.Enabled) {
      return {};
    }
    desired = desiredMonitors(srv.st);
  }
  vintrel::Endpoint at{settings.URL, settings.Token};
  at.guard.AllowPrivate = settings.AllowPrivate;
  at.guard.resolve = [&srv](const std::string& host, std::chrono::milliseconds timeout) {
    return srv.lookUp(host, timeout);
  };
  Known known = settings.Monitors;
  std::vector<std::string> failures;
  if (auto list = vintrel::listMonitors(at); list) {
    reconcile(at, settings, desired, byID(std::move(*list)), known, failures);
  } else {
    failures.push_back(list.error().message());
  }
  return record(srv, settings.URL, known, std::move(failures));
}

void Server::vintrelLoop() {
  auto period = opts.VintrelInterval > std::chrono::milliseconds::zero()
                    ? opts.VintrelInterval
                    : std::chrono::milliseconds(std::chrono::seconds(60));
  MutexLock lock(stopMu);
  while (!stopCv.waitFor(stopMu, period, [this]() REQUIRES(stopMu) { return stopped; })) {
    lock.unlock();
    runStep("vintrel monitors", [this] {
      if (!leads()) {
        return;
      }
      if (auto synced = syncVintrel(*this); !synced) {
        logf("vintrel monitors: %v", synced.error());
      }
    });
    lock.lock();
  }
}

void postVintrelSync(Server& srv, http::Request&, http::Response& res, const principal&) {
  {
    MutexLock lock(srv.mu);
    if (!srv.st.Settings.Vintrel.Enabled) {
      fail(res, 400, "Turn on Vintrel monitors and save the settings first.");
      return;
    }
  }
  if (auto synced = syncVintrel(srv); !synced) {
    fail(res, 400, synced.error().message());
    return;
  }
  VintrelStatus status;
  {
    MutexLock lock(srv.mu);
    status = srv.monitorStatus->last;
  }
  writeJSON(res, 200, status);
}

}  // namespace lf
