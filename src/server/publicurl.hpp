#pragma once
// The public address of a web mapping, as links and resource lists show it.

#include <string>

#include "lib/model/model.hpp"

namespace lf {

// Scheme, "://" and hostname, then ":" and the port unless it is the scheme's own (443 for
// "https", 80 for "http"); empty for a mapping that is not web or has no concrete hostname.
std::string publicURL(const model::Mapping& m);

}  // namespace lf
