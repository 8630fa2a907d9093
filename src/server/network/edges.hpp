#pragma once
// Edges: the public machines that run the edge agent.

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// Appends a new edge with fresh credentials and a tunnel address, and its built-in local site;
// the caller saves. Gives a copy of the edge.
model::Edge addEdgeLocked(Server& srv, const std::string& name, const std::string& tunnelAddr,
                          const std::vector<std::string>& orgIDs) REQUIRES(srv.mu);

// Whether the edge called in within the last 60 seconds, here or (with replicas) elsewhere.
bool edgeOnlineLocked(Server& srv, const model::Edge& edge) REQUIRES(srv.mu);

void listEdges(Server& srv, http::Request& req, http::Response& res);
void createEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);
void updateEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);
void deleteEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
