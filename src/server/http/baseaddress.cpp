#include "server/http/baseaddress.hpp"

#include <boost/url/parse.hpp>

namespace lf {

std::optional<std::string> baseAddress(const Settings& settings, const http::Request& req) {
  if (!settings.DashboardURL.empty()) {
    return settings.DashboardURL;
  }
  // The header comes from outside and ends up in links and mail: only a host and port pass.
  std::string_view host = req.header("Host");
  auto authority = boost::urls::parse_authority(host);
  if (host.empty() || !authority || authority->has_userinfo() ||
      authority->encoded_host().empty()) {
    return std::nullopt;
  }
  return std::string(req.tls ? "https://" : "http://") + std::string(host);
}

}  // namespace lf
