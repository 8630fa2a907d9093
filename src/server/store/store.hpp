#pragma once
// The store as the server holds it: the configuration and the event tables behind their
// boundaries, and the upkeep of the files that hold them. Nothing here shows how they are kept.

#include <chrono>

#include "server/store/config_store.hpp"
#include "server/store/event_store.hpp"

namespace lf {

// How long a write waits for another process's lock on the store before it fails.
inline constexpr std::chrono::milliseconds kDefaultStoreBusyTime{5000};

class Store : public ConfigStore, public EventStore {
 public:
  // Copies what has been written into the files, beside the saves: it waits for none and none
  // waits for it. The server runs it every second.
  virtual void checkpoint() = 0;
  // Closes the files; nothing uses the store afterwards.
  virtual void close() = 0;
};

}  // namespace lf
