#pragma once
// The public address of a web mapping, as visitors type it. A pure function.

#include <string>

#include "lib/model/network.hpp"

namespace lf {

// "http://host" or "https://host", with ":port" unless it is the protocol's own port; empty
// for a mapping that is not web or has no single concrete hostname.
std::string publicURL(const model::Mapping& m);

}  // namespace lf
