#pragma once
// Forwarding one visitor request from the stand-in edge to a mapping's target over plain HTTP,
// as a reverse proxy does: same method, path, query and body; hop-by-hop headers and the
// edge's own session cookies left out; X-Forwarded-For, -Proto and -Host added. Reentrant.

#include "base/http/message.hpp"
#include "lib/model/network.hpp"

namespace lf::standins {

// Fills res with the target's answer, or 502 when the target cannot be reached.
void forward(const http::Request& req, http::Response& res, const model::Mapping& m,
             const model::Target& target);

// The request's path and query as sent (the path escaped again after the server decoded it).
std::string requestURI(const http::Request& req);

}  // namespace lf::standins
