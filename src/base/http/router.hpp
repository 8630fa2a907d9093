#pragma once
// Method-and-path routing. Patterns are literal paths in which a "{name}" segment matches
// exactly one non-empty path segment; GET routes also answer HEAD; a request no route takes
// goes to the fallback. Immutable after construction, so one Router serves every thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.hpp"

namespace lf::http {

using Handler = std::function<void(Request&, Response&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB

// Where a route's handler runs. Inline handlers run on the connection's I/O thread and must
// only take short locks; every other kind has its own bounded pool, so a flood of one kind
// cannot queue in front of another.
enum class Work {
  Inline,
  Hashing,        // password hashing for a caller who is already identified
  PublicHashing,  // password hashing for anybody (sign-in, setup): bounded per client address
  Resolve,        // name resolution
  Outbound,       // calls to other servers
  PublicCalls,    // calls to other servers for anybody (single sign-on): bounded per client
  Heavy,          // CPU-heavy jobs: key generation, large uploads
  Ingest,         // batches that machines post to be stored, never queued behind people's work
};
// One past the last kind: the size of a table indexed by Work.
inline constexpr size_t kWorkKinds = static_cast<size_t>(Work::Ingest) + 1;

// Fills the reply to a request refused before its handler ran: 429 when its client already has
// as much of that kind of work running and waiting as it may, 503 when the whole pool is full.
using BusyHandler = std::function<void(Request&, Response&, int status)>;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  Work work = Work::Inline;
  size_t bodyLimit = kDefaultBodyLimit;
};

class Router {
 public:
  // Without a busy handler, refusals are answered in plain text.
  Router(std::vector<Route> routes, Route fallback, BusyHandler busy = nullptr);

  // The route for this request; fills `params` with the values of its {name} segments.
  const Route& match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>& params) const;
  const BusyHandler& busy() const { return busy_; }

 private:
  struct Compiled {
    std::vector<std::string> segments;  // "{name}" kept as is
    const Route* route;
  };
  std::vector<Route> routes_;
  Route fallback_;
  BusyHandler busy_;
  std::vector<Compiled> compiled_;
};

}  // namespace lf::http
