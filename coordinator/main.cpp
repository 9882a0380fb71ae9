// The coordinator: admits nodes with the mesh's join key, hands out overlay
// addresses, answers polls with the mesh, and forgets silent nodes.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "coordinator/coordinator.h"
#include "coordinator/durable.h"
#include "coordinator/flags.h"
#include "coordinator/http_server.h"
#include "coordinator/metrics.h"
#include "coordinator/overlay.h"
#include "coordinator/reaper.h"
#include "coordinator/router.h"
#include "coordinator/snapshot.h"

using namespace tarvik;

int main(int argc, char** argv) {
  // Options.
  coordinatorFlags flags;
  parseOptionsOrExit(argc, argv, coordinatorOptions(flags));

  // The join key, whole and untrimmed.
  const char* env = std::getenv("TARVIK_JOIN_KEY");
  std::string joinKey = env ? env : "";
  if (joinKey.empty()) fatal("TARVIK_JOIN_KEY must be set");

  // The overlay range.
  cidr overlay;
  if (Error err = parseOverlay(flags.overlay, overlay)) fatal("bad overlay cidr: " + err.message());

  // The state record, then the hub's address taken out of the pool: next
  // marks the lowest address used, so no node is ever given it. No other
  // thread exists yet, so the allocator is used without the coordinator lock.
  auto c = std::make_unique<coordinator>(joinKey, overlay, flags.hubPubkey, flags.hubEndpoint);
  c->alloc.next();

  // The table as the state file keeps it, when there is one.
  if (!flags.state.empty())
    if (Error err = loadState(*c, flags.state)) fatal(err.message());

  // Routes.
  std::vector<route> routes = coordinatorRoutes(*c);

  // The reaper, for the rest of the process's life.
  std::jthread reaperTask([&c](std::stop_token stop) {
    reaper(*c, std::chrono::seconds(30), std::chrono::seconds(180), stop);
  });

  startLogWriter();
  logLine("tarvik-coordinator listening on " + flags.listen + ", overlay " + flags.overlay +
          ", hub " + flags.hubEndpoint);
  if (!flags.metrics.empty()) logLine("metrics on " + flags.metrics);

  // Serve until serving fails; replies still being sent may hold old
  // versions of the table up to the poll path's budget (snapshot.h).
  raiseFileLimit();
  std::shared_ptr<httpServer> server;
  if (Error err = startHTTP(
          flags.listen, [&routes](const httpRequest& r) { return dispatch(routes, r); },
          usableCPUs(), replyBudget{supersededBlockBytes, kMaxSupersededBytes}, httpLimits{},
          server,
          [&c](std::string_view path, int status) { c->counters.refusedByServer(path, status); }))
    fatal(err.message());

  // The metrics listener, apart from the mesh's port and held to the same
  // limits but a small capacity (metrics.h), on one thread: a scrape every
  // few seconds needs no more.
  std::vector<route> metricsRouteTable;
  std::shared_ptr<httpServer> metricsServer;
  if (!flags.metrics.empty()) {
    metricsRouteTable = metricsRoutes(*c, httpTable(*server));
    if (Error err = startHTTP(
            flags.metrics,
            [&metricsRouteTable](const httpRequest& r) { return dispatch(metricsRouteTable, r); },
            1, replyBudget{}, httpLimits{.connections = kMetricsConnections}, metricsServer))
      fatal(err.message());
  }
  waitHTTP(*server);
  fatal("http server stopped");
}
