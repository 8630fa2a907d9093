#include "server/network/publicurl.hpp"

#include "base/format.hpp"

namespace lf {

std::string publicURL(const model::Mapping& m) {
  if ((m.Proto != "http" && m.Proto != "https") || m.Hostname.empty() ||
      m.Hostname.starts_with("*")) {
    return "";
  }
  int64_t ownPort = m.Proto == "https" ? 443 : 80;
  if (m.Port == ownPort) {
    return m.Proto + "://" + m.Hostname;
  }
  return format("%s://%s:%d", m.Proto, m.Hostname, m.Port);
}

}  // namespace lf
