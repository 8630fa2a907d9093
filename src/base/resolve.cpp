#include "base/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "base/format.hpp"
#include "base/mutex.hpp"

namespace lf {

namespace {

// Shared by the caller and the lookup thread; whichever lets go last frees the answer.
struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* answer GUARDED_BY(mu) = nullptr;

  // Runs when the last shared_ptr goes, so no other thread can reach the answer and no lock is
  // needed.
  ~Lookup() NO_THREAD_SAFETY_ANALYSIS {
    if (answer != nullptr) {
      freeaddrinfo(answer);
    }
  }
};

void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  // Called before the lock is taken: a timed-out wait must get the mutex back before it can
  // return, so holding it here would defeat the time-out.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  MutexLock lock(lookup->mu);
  lookup->rc = rc;
  lookup->answer = answer;
  lookup->done = true;
  lookup->cv.notifyAll();
}

std::vector<IPAddr> addressesOf(const addrinfo* answer) {
  std::vector<IPAddr> out;
  for (const addrinfo* a = answer; a != nullptr && out.size() < kMaxResolvedAddresses;
       a = a->ai_next) {
    auto ip = ipFromSockaddr(a->ai_addr, a->ai_addrlen);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) {
      out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> resolveHost(const std::string& host, std::chrono::milliseconds timeout,
                                        http::WorkPool& executor) {
  bool printable = std::all_of(host.begin(), host.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
  if (host.empty() || host.size() > 253 || !printable) {
    return fail(format("lookup %q: invalid host name", host.substr(0, 64)));
  }
  auto lookup = std::make_shared<Lookup>();
  if (executor.submit("", [lookup, host] { runLookup(lookup, host); }) !=
      http::WorkPool::Admit::Accepted) {
    return fail(format("lookup %s: too many lookups at once, try again shortly", host));
  }
  MutexLock lock(lookup->mu);
  if (!lookup->cv.waitFor(lookup->mu, timeout,
                          [&lookup]() REQUIRES(lookup->mu) { return lookup->done; })) {
    return fail(format("lookup %s: timed out", host));
  }
  if (lookup->rc != 0) {
    return fail(format("lookup %s: %s", host, gai_strerror(lookup->rc)));
  }
  return addressesOf(lookup->answer);
}

}  // namespace lf
