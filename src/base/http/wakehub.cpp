#include "base/http/wakehub.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "base/http/lane.hpp"

namespace lf::http {

WakeHub::WakeHub() = default;
WakeHub::~WakeHub() = default;

void WakeHub::Lane::wakeAbove(uint64_t version) {
  for (Waiter* w : waiters) {
    if (!w->woken && w->seen < version) {
      w->woken = true;
      // Moving the expiry into the past completes a pending wait at once, and one that has not
      // started yet completes as soon as it starts, so no wake-up can be lost.
      w->timer->expires_at(boost::asio::steady_timer::time_point::min());
    }
  }
}

void WakeHub::Lane::add(Waiter* w) {
  w->slot = waiters.size();
  waiters.push_back(w);
  hub->parked_.fetch_add(1, std::memory_order_acq_rel);
}

void WakeHub::Lane::remove(Waiter* w) {
  if (w->slot >= waiters.size() || waiters[w->slot] != w) {
    return;
  }
  // The last waiter takes the leaving one's place.
  waiters[w->slot] = waiters.back();
  waiters[w->slot]->slot = w->slot;
  waiters.pop_back();
  hub->parked_.fetch_sub(1, std::memory_order_acq_rel);
}

void WakeHub::wake(uint64_t version) {
  uint64_t prev = latest_.load(std::memory_order_relaxed);
  while (prev < version &&
         !latest_.compare_exchange_weak(prev, version, std::memory_order_acq_rel)) {
  }
  std::lock_guard lock(mu_);
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    boost::asio::post(*l->ctx, [l, version] { l->wakeAbove(version); });
  }
}

WakeHub::Lane* WakeHub::addLane(void* ioContext) {
  auto lane = std::make_unique<Lane>();
  lane->hub = this;
  lane->ctx = static_cast<boost::asio::io_context*>(ioContext);
  std::lock_guard lock(mu_);
  lanes_.push_back(std::move(lane));
  return lanes_.back().get();
}

void WakeHub::removeLane(Lane* lane) {
  std::lock_guard lock(mu_);
  std::erase_if(lanes_, [lane](const auto& l) { return l.get() == lane; });
}

}  // namespace lf::http
