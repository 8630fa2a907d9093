#include "base/http/wakehub.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "base/http/lane.hpp"

namespace lf::http {

struct WakeHub::Spacer {
  boost::asio::steady_timer timer;
};

WakeHub::WakeHub() = default;
WakeHub::~WakeHub() = default;

void Waiter::end() {
  boost::system::error_code ignored;
  if (timer != nullptr) {
    timer->cancel();
  } else if (socket != nullptr) {
    socket->cancel(ignored);
  }
}

namespace {

// Waits ended in one turn of a lane's thread.
constexpr size_t kEndsPerTurn = 64;
// The least rest between folded wake-ups: however quickly the fleet is answered, a stream of
// changes wakes it at most a few times a second.
constexpr auto kLeastRest = std::chrono::milliseconds(100);

}  // namespace

void WakeHub::Lane::wakeAbove(uint64_t version) {
  // Marked woken at once, so neither a deadline nor the waiter itself can take it for another
  // ending; the waits themselves end in turns.
  bool idle = ending.empty();
  for (Waiter* w : waiters) {
    if (!w->ended() && w->seen < version) {
      w->woken = true;
      w->endSlot = ending.size();
      ending.push_back(w);
    }
  }
  if (idle && !ending.empty()) {
    endSome();
  } else if (idle) {
    hub->laneDone();
  }
}

void WakeHub::Lane::endSome() {
  for (size_t n = 0; n < kEndsPerTurn && endingAt < ending.size(); ++endingAt) {
    if (Waiter* w = ending[endingAt]) {
      w->endSlot = SIZE_MAX;
      w->end();
      ++n;
    }
  }
  if (endingAt < ending.size()) {
    boost::asio::post(*ctx, [this] { endSome(); });
    return;
  }
  ending.clear();
  endingAt = 0;
  // Behind the answers of the last turn, so that the wake-up counts as out until they are.
  boost::asio::post(*ctx, [this] { hub->laneDone(); });
  if (!releasing) {
    releasing = true;
    releaseSome();
  }
}

// The connections the wake-up answered read their next polls a turn's worth at a time too: all
// at once they would queue thousands of reads in front of any other request on this thread.
void WakeHub::Lane::releaseSome() {
  for (size_t n = 0; n < kEndsPerTurn && heldAt < held.size(); ++n, ++heldAt) {
    held[heldAt]->cancel();
  }
  if (heldAt < held.size()) {
    boost::asio::post(*ctx, [this] { releaseSome(); });
    return;
  }
  held.clear();
  heldAt = 0;
  releasing = false;
}

void WakeHub::Lane::add(Waiter* w, Waiter::Clock::time_point deadline) {
  w->slot = waiters.size();
  waiters.push_back(w);
  w->due = deadlines.emplace(deadline, w);
  if (deadline < armedFor) {
    arm(deadline);
  }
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
  // The timer stays armed: when it fires early it arms itself for the next deadline.
  deadlines.erase(w->due);
  if (w->endSlot < ending.size() && ending[w->endSlot] == w) {
    ending[w->endSlot] = nullptr;
  }
  hub->parked_.fetch_sub(1, std::memory_order_acq_rel);
}

void WakeHub::Lane::arm(Waiter::Clock::time_point at) {
  if (!timer) {
    timer = std::make_unique<boost::asio::steady_timer>(*ctx);
  }
  armedFor = at;
  // Moving the expiry cancels the wait for the earlier arming, whose handler then does nothing.
  timer->expires_at(at);
  timer->async_wait([this, at](const boost::system::error_code& ec) {
    if (!ec && armedFor == at) {
      expire();
    }
  });
}

void WakeHub::Lane::expire() {
  armedFor = Waiter::Clock::time_point::max();
  auto now = Waiter::Clock::now();
  auto it = deadlines.begin();
  for (; it != deadlines.end() && it->first <= now; ++it) {
    Waiter* w = it->second;
    if (!w->ended()) {
      w->timedOut = true;
      w->end();
    }
  }
  if (it != deadlines.end()) {
    arm(it->first);
  }
}

void WakeHub::wake(uint64_t version) {
  uint64_t prev = latest_.load(std::memory_order_relaxed);
  while (prev < version &&
         !latest_.compare_exchange_weak(prev, version, std::memory_order_acq_rel)) {
  }
  MutexLock lock(mu_);
  if (!busy_) {
    startLocked();
  }
}

uint64_t WakeHub::tellable(uint64_t current) const {
  uint64_t told = announced();
  return latest() > told ? told : current;
}

void WakeHub::startLocked() {
  uint64_t version = latest();
  announced_.store(version, std::memory_order_release);
  wakeUps_.fetch_add(1, std::memory_order_acq_rel);
  startedAt_ = std::chrono::steady_clock::now();
  lanesLeft_ = lanes_.size();
  busy_ = lanesLeft_ != 0;
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    boost::asio::post(*l->ctx, [l, version] { l->wakeAbove(version); });
  }
}

void WakeHub::laneDone() {
  MutexLock lock(mu_);
  if (lanesLeft_ == 0 || --lanesLeft_ != 0) {
    return;
  }
  if (latest() <= announced()) {
    busy_ = false;
    return;
  }
  // Changes came while it went out: the fleet rests as long as it took before the next one
  // (and at least kLeastRest), so that a stream of changes leaves the threads at least half of
  // their time.
  auto now = std::chrono::steady_clock::now();
  if (!spacer_) {
    spacer_ = std::make_unique<Spacer>(boost::asio::steady_timer(*lanes_.front()->ctx));
  }
  spacer_->timer.expires_at(
      now + std::max<std::chrono::steady_clock::duration>(now - startedAt_, kLeastRest));
  spacer_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) {
      MutexLock relock(mu_);
      startLocked();
    }
  });
}

WakeHub::Lane* WakeHub::addLane(void* ioContext) {
  auto lane = std::make_unique<Lane>();
  lane->hub = this;
  lane->ctx = static_cast<boost::asio::io_context*>(ioContext);
  MutexLock lock(mu_);
  lanes_.push_back(std::move(lane));
  return lanes_.back().get();
}

// Called once the lane's thread has ended: a wake-up it had not finished ends with it.
void WakeHub::removeLane(Lane* lane) {
  MutexLock lock(mu_);
  if (!lanes_.empty() && lanes_.front().get() == lane) {
    spacer_.reset();
  }
  std::erase_if(lanes_, [lane](const auto& l) { return l.get() == lane; });
  if (lanes_.empty()) {
    busy_ = false;
    lanesLeft_ = 0;
  }
}

}  // namespace lf::http
