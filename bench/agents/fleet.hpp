#pragma once
// The fleet the agents benchmark measures, written into a data directory through the server's
// own store (far faster than thousands of API calls): organizations, edges each open to a few of
// them, sites with public keys and tunnel addresses, tcp mappings on the edges with targets on
// the sites, and a server API key for the changes made through the API. Also each agent's
// report, as an agent would post it. Used from one thread; the directory must not be in use.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lf::bench {

struct Shape {
  size_t orgs = 100;
  size_t edges = 100;
  size_t orgsPerEdge = 10;
  size_t sites = 9900;
  size_t mappings = 1000;
};

struct SeededAgent {
  bool edge = false;
  std::string id;
  std::string token;
  std::string report;  // the JSON body of its report
};

struct Fleet {
  std::vector<SeededAgent> agents;  // the edges first, then the sites
  std::string apiKey;               // a server-wide key, as sent after "Bearer "
  // An organization with an edge it may use and one of its sites, for changes.
  std::string org, edge, site;
  std::vector<std::string> orgs;
};

// Writes a new fleet into the directory (a new data directory or an empty one), with the
// configuration on the PostgreSQL database when one is named.
Result<Fleet> seedFleet(const std::string& dir, const std::string& masterKey, const Shape& shape,
                        const std::string& databaseURL = "");

// Adds sites, spread over the fleet's organizations like the first ones.
Status addSites(const std::string& dir, const std::string& masterKey, size_t count, Fleet& fleet);

}  // namespace lf::bench
