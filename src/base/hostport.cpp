/*
 * Splits an address at its last colon, rejects brackets that do not pair up, and joins the halves
 * again. The checked splitter does the parsing and the optional-returning one only drops its
 * reason. The local-address function splits, swaps a wildcard host for loopback and rejoins, so an
 * IPv6 host loses its brackets on the way in and regains them on the way out.
 */
#include "base/hostport.hpp"

namespace lf {

Result<std::pair<std::string, std::string>> splitHostPortChecked(std::string_view hostport) {
  auto fault = [&](std::string_view why) {
    return fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return fault("missing port in address");
  }
  std::string_view host;
  // Where a stray '[' or ']' may first appear; brackets before these positions were consumed.
  size_t openFrom = 0;
  size_t closeFrom = 0;
  // Index 0 exists because a colon was found. In "[::1]:80" the ']' is at 4 and the last colon at
  // 5, so they adjoin and the host is "::1". In "[::1]" the last colon is at 2, inside the
  // brackets, and the text ends after ']', so the port is missing.
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return fault("missing ']' in address");
    }
    if (close + 1 != colon) {
      return fault(close + 1 == hostport.size() ? "missing port in address"
                                                : "unexpected text after ']' in address");
    }
    host = hostport.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fault("too many colons in address");
    }
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) {
    return fault("unexpected '[' in address");
  }
  if (hostport.find(']', closeFrom) != std::string_view::npos) {
    return fault("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto split = splitHostPortChecked(hostport);
  if (!split) {
    return std::nullopt;
  }
  return std::move(*split);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string localAddr(std::string_view listen) {
  auto split = splitHostPort(listen);
  if (!split) {
    return std::string(listen);
  }
  auto [host, port] = *split;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = "127.0.0.1";
  }
  return joinHostPort(host, port);
}

}  // namespace lf
