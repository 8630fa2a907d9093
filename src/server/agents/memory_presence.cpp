/*
 * Holds the latest report per id in plain maps and hands out copies, so a result stays valid when
 * the table changes afterwards. A new report replaces the old one, and the methods for records
 * that went erase what was kept under their id. There is no locking in here; the caller's mutex
 * has to cover reads as well as writes.
 */
#include "server/agents/memory_presence.hpp"

namespace lf {

namespace {

template <class T>
std::optional<T> entryOf(const std::map<std::string, T>& table, const std::string& id) {
  auto it = table.find(id);
  return it != table.end() ? std::optional<T>(it->second) : std::nullopt;
}

// An empty value means the report was withdrawn, so its entry goes and a later lookup finds
// nothing. Erasing an unknown id does nothing.
template <class T>
void putOrErase(std::map<std::string, T>& table, const std::string& id, std::optional<T> value) {
  if (value) {
    table[id] = std::move(*value);
  } else {
    table.erase(id);
  }
}

}  // namespace

std::optional<model::MappingStatus> MemoryPresence::mappingStatus(const std::string& id) const {
  return entryOf(status_, id);
}

void MemoryPresence::reportMapping(const std::string& id,
                                   std::optional<model::MappingStatus> status) {
  putOrErase(status_, id, std::move(status));
}

// The status was reported for the mapping as it was before the change, so it is dropped until the
// next report arrives.
void MemoryPresence::mappingChanged(const std::string& id) { status_.erase(id); }

std::optional<std::string> MemoryPresence::relayError(const std::string& id) const {
  return entryOf(relayErrors_, id);
}

void MemoryPresence::reportRelayError(const std::string& id, std::optional<std::string> error) {
  putOrErase(relayErrors_, id, std::move(error));
}

std::optional<model::MailCheck> MemoryPresence::mailCheck(const std::string& id) const {
  return entryOf(mailChecks_, id);
}

void MemoryPresence::reportMailCheck(const std::string& id, model::MailCheck check) {
  mailChecks_[id] = std::move(check);
}

bool MemoryPresence::anyMailCheck() const { return !mailChecks_.empty(); }

std::vector<model::Container> MemoryPresence::containers(const std::string& siteID) const {
  // A site that has not reported and one that reported an empty list look the same to the caller.
  return entryOf(containers_, siteID).value_or(std::vector<model::Container>{});
}

std::vector<model::DiscoveredService> MemoryPresence::discovered(const std::string& siteID) const {
  return entryOf(discovered_, siteID).value_or(std::vector<model::DiscoveredService>{});
}

void MemoryPresence::reportContainers(const std::string& siteID,
                                      std::vector<model::Container> containers) {
  containers_[siteID] = std::move(containers);
}

void MemoryPresence::reportDiscovered(const std::string& siteID,
                                      std::vector<model::DiscoveredService> services) {
  discovered_[siteID] = std::move(services);
}

// The time from the agent's record is passed back unchanged, which is why contacted has nothing to
// store.
Time MemoryPresence::lastContact(const std::string&, Time recorded) const { return recorded; }

void MemoryPresence::contacted(const std::string&, Time) {}

void MemoryPresence::mappingGone(const std::string& id) { status_.erase(id); }

void MemoryPresence::siteGone(const std::string& id) {
  containers_.erase(id);
  discovered_.erase(id);
}

void MemoryPresence::relayGone(const std::string& id) {
  relayErrors_.erase(id);
  mailChecks_.erase(id);
}

}  // namespace lf
