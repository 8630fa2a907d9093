#pragma once
// Edges: the public machines that run the edge agent.

#include "base/http/message.hpp"
#include "server/guards.hpp"

namespace lf {

void listEdges(Server& srv, http::Request& req, http::Response& res);
void createEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);
void updateEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);
void deleteEdge(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
