// The route table: method, path pattern, guard and handler of every endpoint. Read this first.

#include "server/pages.hpp"
#include "server/server.hpp"

namespace lf {

std::vector<ApiRoute> Server::routes() {
  auto page = [](std::string_view (*body)()) {
    return [body](http::Request&, http::Response& res) { servePage(res, body()); };
  };
  return {
      {"GET", "/auth/r/{id}", asPublic(page(&pages::signin))},
  };
}

std::shared_ptr<const http::Router> Server::Handler() { return handlerFor(routes()); }

std::shared_ptr<const http::Router> Server::handlerFor(std::vector<ApiRoute> table) {
  std::vector<http::Route> rows;
  rows.reserve(table.size());
  for (ApiRoute& r : table) {
    rows.push_back(http::Route{std::move(r.method), std::move(r.pattern),
                               std::move(r.guarded.handler), r.blocking, r.bodyLimit});
  }
  http::Route root{"", "/", [this](http::Request& req, http::Response& res) {
                     serveRoot(req, res);
                   }};
  return std::make_shared<const http::Router>(std::move(rows), std::move(root));
}

// Every request no route takes: the dashboard for its own paths, else a plain 404.
void Server::serveRoot(http::Request& req, http::Response& res) {
  if (isDashboardPath(req.path)) {
    servePage(res, pages::dashboard());
    return;
  }
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace lf
