#pragma once
// The records shared by the server and its agent programs, each a plain struct with its JSON
// field table: the network (edges, sites, domains, mappings), the documents exchanged with the
// agents, outbound mail and the access log. Plain values; the functions are reentrant.

#include "lib/model/agent_docs.hpp"  // IWYU pragma: export
#include "lib/model/logentry.hpp"    // IWYU pragma: export
#include "lib/model/mail.hpp"        // IWYU pragma: export
#include "lib/model/network.hpp"     // IWYU pragma: export
