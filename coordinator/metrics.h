// What the coordinator tells Prometheus: the page that GET /metrics on the
// -metrics listener answers with. It reads the counters bumped where things
// happen (counters.h, connections.h, the log's dropped lines). Gauges (nodes, free addresses, the
// epoch, connections by state, bytes held) are read only when the page is built, at each scrape:
// the table's under the coordinator lock for a moment, the connections' by one walk of the mesh
// listener's table. The metrics listener's own connection, the scraper's, is in no figure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/http.h"
#include "coordinator/router.h"

namespace tarvik {

struct coordinator;
struct connTable;

// The page: every figure of c and of the mesh listener's connection table,
// and the process's, in the text exposition format.
std::string metricsPage(coordinator& c, connTable& mesh);

// Connections the -metrics listener serves at once: a scraper or two keep
// one each. Its other limits are the mesh listener's; a capacity of its own
// keeps a flood of that port from taking the mesh's descriptors.
constexpr size_t kMetricsConnections = 16;

// The routes of the -metrics listener: "/metrics" (GET or HEAD; any other
// method is answered 405 with the methods allowed) and "/healthz".
std::vector<route> metricsRoutes(coordinator& c, connTable& mesh);

// This build's version (the package's, given to the build) and the Debian
// name of the architecture it was built for.
std::string_view buildVersion();
std::string_view buildArch();

}  // namespace tarvik
