#pragma once
// Host name resolution through the system resolver, bounded in time. The lookup runs on the
// caller's look-up executor, a bounded pool, so a resolver that hangs costs the caller at most
// the time-out and a flood of lookups costs a fixed number of threads; the abandoned lookup ends
// on the resolver's own limits. Safe to call from any thread.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http/workpool.hpp"
#include "base/ipaddr.hpp"

namespace lf {

// At most this many addresses of one name are kept; a name with more is unusual, and the rest
// would only lengthen the attempts.
inline constexpr size_t kMaxResolvedAddresses = 16;

// The IPv4 and IPv6 addresses of the name, in the resolver's order, without repeats, looked up
// on `executor`. Fails with "lookup NAME: REASON" when the name does not resolve, the executor
// has no room or the time runs out.
Result<std::vector<IPAddr>> resolveHost(const std::string& host, std::chrono::milliseconds timeout,
                                        http::WorkPool& executor);

}  // namespace lf
