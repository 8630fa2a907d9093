#include "base/http/deadlines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lf::http {

namespace asio = boost::asio;

void Deadlines::Limit::after(std::chrono::milliseconds d) {
  at_ = Clock::now() + d;
  if (!armed_) {
    owner_.link(this);
  }
}

void Deadlines::Limit::never() {
  if (armed_) {
    owner_.unlink(this);
  }
}

void Deadlines::link(Limit* l) {
  if (head_ == nullptr && idle_ != nullptr) {
    idle_->cancel();  // the sweep slept while no limit was armed
    idle_ = nullptr;
  }
  l->armed_ = true;
  l->prev_ = nullptr;
  l->next_ = head_;
  if (head_ != nullptr) {
    head_->prev_ = l;
  }
  head_ = l;
}

void Deadlines::unlink(Limit* l) {
  l->armed_ = false;
  if (l->prev_ != nullptr) {
    l->prev_->next_ = l->next_;
  } else {
    head_ = l->next_;
  }
  if (l->next_ != nullptr) {
    l->next_->prev_ = l->prev_;
  }
  l->prev_ = l->next_ = nullptr;
}

// An expired limit stays armed: should the connection start another operation before it
// notices, that one fails at once on the closed socket.
void Deadlines::closeExpired(Clock::time_point now) {
  for (Limit* l = head_; l != nullptr; l = l->next_) {
    if (l->at_ <= now && l->socket_.is_open()) {
      boost::system::error_code ignored;
      l->socket_.close(ignored);
    }
  }
}

// Without an armed limit (a quiet server, or one holding only parked polls) the sweep sleeps
// until the next limit is armed.
asio::awaitable<void> Deadlines::sweep() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (head_ == nullptr) {
      timer.expires_at(asio::steady_timer::time_point::max());
      idle_ = &timer;
    } else {
      timer.expires_after(tick_);
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    idle_ = nullptr;
    closeExpired(Clock::now());
  }
}

}  // namespace lf::http
