// agent: joins this node to the mesh and keeps its WireGuard interface in
// line with it, until the process is stopped from outside.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent/client.h"
#include "agent/config.h"
#include "agent/flags.h"
#include "agent/keys.h"
#include "agent/sync_loop.h"
#include "agent/wizard.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "common/quote.h"
#include "common/subnet.h"

using namespace tarvik;

int main(int argc, char** argv) {
  // Options; an option error or -h ends the process here.
  agentFlags flags;
  parseOptionsOrExit(argc, argv, agentOptions(flags));
  syncSettings sync;
  if (!parseApplyMode(flags.apply, sync.apply)) {
    agentFlags defaults;
    std::string message = "invalid value " + quote(flags.apply) +
                          " for flag -apply: want restart or live\n" +
                          usageText(argv[0], agentOptions(defaults));
    std::fputs(message.c_str(), stderr);
    return 2;
  }

  // The join key comes only from the environment; empty counts as unset.
  const char* joinKey = std::getenv("TARVIK_JOIN_KEY");

  config cfg = std::move(flags.cfg);
  cfg.joinKey = joinKey ? joinKey : "";
  if (!flags.advertise.empty()) cfg.routes = {flags.advertise};

  // Questions for whatever is still empty, before any file or request.
  lineReader in;
  wizard(cfg, in, 1);

  // Every other node writes this subnet into its own AllowedIPs, where one
  // WireGuard cannot read leaves that node without a tunnel; so it is refused
  // here, before a key file or a request exists.
  for (const std::string& route : cfg.routes) {
    if (Error err = checkSubnet(route)) fatal(err.message());
  }

  keyPair keys;
  if (Error err = loadOrCreateKeys(kWireGuardDir, cfg.iface, keys))
    fatal("keygen: " + err.message());
  cfg.privKey = keys.priv;
  cfg.pubKey = keys.pub;
  logLine("identity: " + cfg.name + "  pubkey=" + cfg.pubKey);

  // One registration, never retried here: with -rejoin the sync loop
  // registers again once the coordinator has forgotten the node.
  httpClient client = newHTTPClient();
  RegisterResponse reg;
  if (Error err = registerNode(client, cfg, reg)) fatal("register: " + err.message());
  logLine("joined mesh as " + cfg.name + " (overlay " + logSafe(reg.OverlayIP) +
          "); relay hub=" + logSafe(reg.HubEndpoint));

  sync.rejoin = flags.rejoin;
  sync.metricsFile = flags.metricsFile;
  syncLoop(client, cfg, reg, sync);
  return 0;
}
