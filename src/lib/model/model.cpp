#include "lib/model/model.hpp"

namespace lf::model {

bool Web(std::string_view proto) { return proto == "http" || proto == "https"; }

bool HostBased(std::string_view proto) { return Web(proto) || proto == "tls"; }

bool HostMatches(std::string_view pattern, std::string_view host) {
  if (host == pattern) {
    return true;
  }
  if (pattern.size() <= 2 || !pattern.starts_with("*.")) {
    return false;
  }
  // The suffix keeps its leading dot, so "*.d.com" never matches "d.com" nor "xd.com".
  std::string_view suffix = pattern.substr(1);
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace lf::model
