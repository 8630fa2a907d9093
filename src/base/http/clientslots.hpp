#pragma once
// Counts what each client address holds of one bounded thing (open connections, sign-ins in
// flight) and refuses a client that already holds its share. Only clients that hold something
// are listed, so the table never outgrows what is held. Safe to use from any thread; a Slot may
// be released on another thread than the one that took it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/mutex.hpp"

namespace lf::http {

class ClientSlots {
 public:
  // One held unit; released when the Slot is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class ClientSlots;
    Slot(ClientSlots* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    ClientSlots* owner_;
    std::string client_;
  };

  explicit ClientSlots(size_t perClient) : perClient_(perClient) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // A slot for the client, or none when it holds its share already.
  std::optional<Slot> take(std::string_view client) EXCLUDES(mu_);

 private:
  void release(const std::string& client) EXCLUDES(mu_);

  const size_t perClient_;
  Mutex mu_;
  std::unordered_map<std::string, size_t> held_ GUARDED_BY(mu_);
};

}  // namespace lf::http
