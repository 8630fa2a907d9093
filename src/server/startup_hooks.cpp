// Start-up steps that belong to features not built yet. Each is called by New in its place;
// the feature that owns it fills it in (and moves it to its own file).

#include "server/server.hpp"

namespace lf {

// The self edge is created by its own feature.
Status Server::ensureSelfEdge() { return {}; }

}  // namespace lf
