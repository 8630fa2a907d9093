#include "server/vintrel.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace lf {

namespace {

// Only an absolute address passes: one without a scheme fails to parse, and one with an empty host
// is refused.
bool webAddress(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u && (u->scheme() == "http" || u->scheme() == "https") && !u->host().empty();
}

}  // namespace

Status cleanVintrel(VintrelSync& next, const VintrelSync& stored) {
  next.URL = trimmed(next.URL);
  while (!next.URL.empty() && next.URL.back() == '/') {
    next.URL.pop_back();
  }
  next.PolicyID = trimmed(next.PolicyID);
  next.Token = trimmed(next.Token);
  if (next.Token.empty()) {
    next.Token = stored.Token;
  }
  // Monitor ids mean something only on the server that issued them, so a new address starts with
  // none. The comparison comes after trimming, so an added trailing "/" does not lose them, and
  // before the Enabled test, so switching off keeps them too.
  next.Monitors = next.URL == stored.URL ? stored.Monitors : std::map<std::string, std::string>{};
  if (!next.Enabled) {
    return {};
  }
  if (!webAddress(next.URL)) {
    return fail("enter Vintrel's address, such as https://vintrel.example.com");
  }
  if (next.Token.empty()) {
    return fail("enter an administrator's API key from Vintrel's Account page");
  }
  return {};
}

}  // namespace lf
