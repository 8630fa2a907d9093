/*
 * Counts held units per client under one mutex: taking adds one and returns a Slot, and destroying
 * or overwriting that Slot gives it back. Moving a Slot nulls the source's owner, so a unit is
 * returned once. The table must outlive its Slots.
 */
#include "base/http/clientslots.hpp"

namespace lf::http {

ClientSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}

ClientSlots::Slot& ClientSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) {
      owner_->release(client_);
    }
    owner_ = std::exchange(other.owner_, nullptr);
    client_ = std::move(other.client_);
  }
  return *this;
}

ClientSlots::Slot::~Slot() {
  if (owner_ != nullptr) {
    owner_->release(client_);
  }
}

std::optional<ClientSlots::Slot> ClientSlots::take(std::string_view client) {
  std::string key(client);
  MutexLock lock(mu_);
  size_t& held = held_[key];
  // With a share of 0 the lookup above may have just inserted a zero entry, which is erased before
  // refusing.
  if (held >= perClient_) {
    if (held == 0) {
      held_.erase(key);
    }
    return std::nullopt;
  }
  ++held;
  return Slot(this, std::move(key));
}

void ClientSlots::release(const std::string& client) {
  MutexLock lock(mu_);
  auto it = held_.find(client);
  if (it != held_.end() && --it->second == 0) {
    held_.erase(it);
  }
}

}  // namespace lf::http
