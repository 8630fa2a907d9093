/*
 * Splits each pattern into segments once, at construction, then compares a request's path with
 * them segment by segment. Routes are tried in table order and the first fit wins, so a literal
 * route must precede a parameter route that would also take its path. When none fits, the fallback
 * is returned with params emptied.
 */
#include "base/http/router.hpp"

namespace lf::http {

namespace {

// "/a/b" gives "a" and "b", "/" gives one empty segment, and "/a/" gives "a" and an empty one, so
// a trailing slash counts in matching. The views point into path, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') {
    return out;
  }
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

bool isParam(std::string_view segment) {
  // "{}" holds no name, so it is compared as a literal.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

void plainBusy(Request&, Response& res, int status) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = status == 429 ? "429 Too Many Requests\n" : "503 Service Unavailable\n";
}

}  // namespace

Router::Router(std::vector<Route> routes, Route fallback, BusyHandler busy)
    : routes_(std::move(routes)),
      fallback_(std::move(fallback)),
      busy_(busy ? std::move(busy) : BusyHandler(plainBusy)) {
  compiled_.reserve(routes_.size());
  for (const Route& r : routes_) {
    // Points into routes_, whose elements must stay in place from here on.
    Compiled c{{}, &r};
    for (std::string_view s : splitPath(r.pattern)) {
      c.segments.emplace_back(s);
    }
    compiled_.push_back(std::move(c));
  }
}

const Route& Router::match(std::string_view method, std::string_view path,
                           std::map<std::string, std::string, std::less<>>& params) const {
  std::vector<std::string_view> segments = splitPath(path);
  for (const Compiled& c : compiled_) {
    if (c.segments.size() != segments.size() || !methodMatches(c.route->method, method)) {
      continue;
    }
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      const std::string& want = c.segments[i];
      ok = isParam(want) ? !segments[i].empty() : want == segments[i];
    }
    if (!ok) {
      continue;
    }
    // Filled only once the whole route fits, so a rejected candidate leaves no values behind;
    // emplace keeps the first value if a pattern repeats a name.
    params.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      if (isParam(c.segments[i])) {
        std::string_view name(c.segments[i]);
        params.emplace(std::string(name.substr(1, name.size() - 2)), std::string(segments[i]));
      }
    }
    return *c.route;
  }
  params.clear();
  return fallback_;
}

}  // namespace lf::http
