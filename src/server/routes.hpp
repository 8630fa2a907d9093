#pragma once
// The route table and the HTTP handler built from it.

#include <memory>
#include <string>
#include <vector>

#include "base/http/router.hpp"
#include "server/http/guards.hpp"

namespace lf {

struct ApiRoute {
  std::string method;
  std::string pattern;
  Guarded guarded;
  http::Work work = http::Work::Inline;
  size_t bodyLimit = http::kDefaultBodyLimit;
};

// Every route of the server, in the order of the table in routes.cpp.
std::vector<ApiRoute> routes(Server& srv);
// The handler for everything: the table plus the "/" fallback. A handler's exception becomes
// the JSON 500 reply.
std::shared_ptr<const http::Router> routerFor(Server& srv, std::vector<ApiRoute> table);

}  // namespace lf
