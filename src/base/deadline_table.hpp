#pragma once
// A table of entries that each end at a deadline, bounded in total and per owner (the client
// address or the account an entry was made for). Entries are held in deadline order, so the
// expired ones are dropped a few at a time by every change instead of by a walk over the whole
// table, and no owner can take more than its share of the room.
// Not synchronised: whoever owns the table guards it (in the server, mu).

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lf {

template <class V, class Deadline>
class DeadlineTable {
 public:
  struct Limits {
    size_t total = 0;
    size_t perOwner = 0;  // 0: owners are not bounded one by one
    // What a new entry does when the table is full of live entries: push out the one that
    // ends soonest (for entries the owner has earned, like sessions), or be refused (for
    // entries anybody can ask for, so a flood cannot push out other people's).
    bool evictWhenFull = false;
  };
  // How many expired entries each change drops at most: more than one, so the table shrinks
  // faster than a flood can grow it.
  static constexpr size_t kSweepSteps = 8;

  explicit DeadlineTable(Limits limits) : limits_(limits) {}

  // Adds the entry, or replaces the one with this key. When its owner already holds perOwner
  // entries, the owner's soonest-ending one goes; false when the table is full (see Limits)
  // and nothing changed. The keys of the entries that went to make room are added to
  // `dropped` when given.
  bool put(const std::string& key, std::string_view owner, V value, Deadline deadline, Deadline now,
           std::vector<std::string>* dropped = nullptr) {
    sweep(now, kSweepSteps, dropped);
    erase(key);
    auto& mine = owners_[std::string(owner)];
    if (limits_.perOwner != 0 && mine.size() >= limits_.perOwner) {
      dropEntry(mine.begin()->second, dropped);
    }
    if (entries_.size() >= limits_.total) {
      if (!limits_.evictWhenFull || order_.empty()) {
        dropOwnerIfEmpty(std::string(owner));
        return false;
      }
      dropEntry(order_.begin()->second, dropped);
    }
    auto& set = owners_[std::string(owner)];
    order_.emplace(deadline, key);
    set.emplace(deadline, key);
    entries_.insert_or_assign(key, Entry{std::move(value), std::string(owner), deadline});
    return true;
  }

  // The live entry with this key, or nullptr; an expired one is dropped.
  V* find(const std::string& key, Deadline now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return nullptr;
    }
    if (!(now < it->second.deadline)) {
      erase(key);
      return nullptr;
    }
    return &it->second.value;
  }

  // Removes the entry; its value when it was still live.
  std::optional<V> take(const std::string& key, Deadline now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return std::nullopt;
    }
    std::optional<V> out;
    if (now < it->second.deadline) {
      out = std::move(it->second.value);
    }
    erase(key);
    return out;
  }

  // When the entry ends; nullopt for an unknown key.
  std::optional<Deadline> deadline(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : std::optional<Deadline>(it->second.deadline);
  }

  // Moves the entry's deadline; nothing happens for an unknown key.
  void extend(const std::string& key, Deadline deadline) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return;
    }
    Entry& e = it->second;
    order_.erase({e.deadline, key});
    owners_[e.owner].erase({e.deadline, key});
    e.deadline = deadline;
    order_.emplace(deadline, key);
    owners_[e.owner].emplace(deadline, key);
  }

  // Whether the key was there.
  bool erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return false;
    }
    order_.erase({it->second.deadline, key});
    std::string owner = std::move(it->second.owner);
    owners_[owner].erase({it->second.deadline, key});
    dropOwnerIfEmpty(owner);
    entries_.erase(it);
    return true;
  }

  // Removes every entry of the owner.
  void eraseOwned(std::string_view owner) {
    auto it = owners_.find(std::string(owner));
    if (it == owners_.end()) {
      return;
    }
    auto keys = it->second;
    for (const auto& [deadline, key] : keys) {
      erase(key);
    }
  }

  // Drops at most `steps` expired entries, soonest first, adding their keys to `dropped`
  // when given; how many went.
  size_t sweep(Deadline now, size_t steps, std::vector<std::string>* dropped = nullptr) {
    size_t n = 0;
    while (n < steps && !order_.empty() && !(now < order_.begin()->first)) {
      dropEntry(order_.begin()->second, dropped);
      ++n;
    }
    return n;
  }

  size_t size() const { return entries_.size(); }
  size_t ownedBy(std::string_view owner) const {
    auto it = owners_.find(std::string(owner));
    return it == owners_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    V value;
    std::string owner;
    Deadline deadline;
  };
  using Order = std::set<std::pair<Deadline, std::string>>;

  void dropEntry(std::string key, std::vector<std::string>* dropped) {
    erase(key);
    if (dropped != nullptr) {
      dropped->push_back(std::move(key));
    }
  }

  void dropOwnerIfEmpty(const std::string& owner) {
    auto it = owners_.find(owner);
    if (it != owners_.end() && it->second.empty()) {
      owners_.erase(it);
    }
  }

  Limits limits_;
  std::unordered_map<std::string, Entry> entries_;
  Order order_;
  std::unordered_map<std::string, Order> owners_;
};

}  // namespace lf
