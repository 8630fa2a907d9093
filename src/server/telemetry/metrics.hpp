#pragma once
// GET /metrics: the network's state for a Prometheus scraper, switched off without a metrics
// token and answering only requests that present it. The document is built under mu from one
// view of the state, the reported statuses and the open alerts, and written after the lock is
// released. Every sample of an edge, site, mapping, target or mail relay also carries the
// record's id, since names need not be unique and a scraper keeps only one of two samples
// with the same labels.

#include "base/http/message.hpp"
#include "base/time.hpp"
#include "server/core/server.hpp"

namespace lf {

void getMetrics(Server& srv, http::Request& req, http::Response& res);

// The whole exposition document as of `now`.
std::string metricsDocumentLocked(Server& srv, Time now) REQUIRES(srv.mu);

}  // namespace lf
