#include <algorithm>

#include "base/format.hpp"
#include "lib/netguard/netguard.hpp"

namespace lf::netguard {

namespace {

using std::chrono::milliseconds;

// The addresses to try: an IP literal is its own one candidate, a name is looked up once.
Result<std::vector<IPAddr>> candidates(const http::ClientTarget& target, const Options& options,
                                       milliseconds budget) {
  if (target.literal) {
    return std::vector<IPAddr>{*target.literal};
  }
  if (!options.resolve) {
    return fail(format("lookup %s: no resolver for host names here", target.host));
  }
  return options.resolve(target.host, budget);
}

Status refuseBlocked(const IPAddr& ip) {
  if (Blocked(ip)) {
    return fail(std::string(kRefused));
  }
  return {};
}

}  // namespace

Result<http::ClientResponse> fetch(const http::ClientRequest& request, const Options& options) {
  auto start = std::chrono::steady_clock::now();
  auto target = http::clientTarget(request.url);
  if (!target) {
    return fail(target.error());
  }
  auto addresses = candidates(*target, options, options.timeout);
  if (!addresses) {
    return fail(addresses.error());
  }
  if (addresses->empty()) {
    return fail(std::string(kNoAddresses));
  }
  auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  milliseconds left = options.timeout - spent;
  if (left <= milliseconds::zero()) {
    return fail(format("lookup %s: timed out", target->host));
  }
  http::ClientOptions client;
  client.timeout = left;
  client.connectTimeout = std::min(options.connectTimeout, left);
  client.maxBody = options.maxBody;
  client.readBody = options.readBody;
  client.openSocket = options.openSocket;
  // Every address goes to the client, blocked ones too: the gate refuses them in their turn,
  // on the address the socket is for, and the client reports that refusal when nothing else
  // connected.
  client.addresses = std::move(*addresses);
  if (!options.AllowPrivate) {
    client.admit = refuseBlocked;
  }
  return http::fetch(request, client);
}

}  // namespace lf::netguard
