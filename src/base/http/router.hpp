#pragma once
// Method-and-path routing. Patterns are literal paths in which a "{name}" segment matches
// exactly one non-empty path segment; GET routes also answer HEAD; a request no route takes
// goes to the fallback. Immutable after construction, so one Router serves every thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.hpp"

namespace lf::http {

using Handler = std::function<void(Request&, Response&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  bool blocking = false;  // runs on the blocking pool instead of the I/O thread
  size_t bodyLimit = kDefaultBodyLimit;
};

class Router {
 public:
  Router(std::vector<Route> routes, Route fallback);

  // The route for this request; fills `params` with the values of its {name} segments.
  const Route& match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>& params) const;

 private:
  struct Compiled {
    std::vector<std::string> segments;  // "{name}" kept as is
    const Route* route;
  };
  std::vector<Route> routes_;
  Route fallback_;
  std::vector<Compiled> compiled_;
};

}  // namespace lf::http
