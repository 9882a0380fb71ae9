// agent: joins this node to the mesh and keeps its WireGuard interface in
// line with it, until the process is stopped from outside.
#include <cstdlib>
#include <string>

#include "agent/client.h"
#include "agent/config.h"
#include "agent/keys.h"
#include "agent/subnet.h"
#include "agent/sync_loop.h"
#include "agent/wizard.h"
#include "common/log.h"
#include "common/logsafe.h"
#include "common/options.h"

using namespace tarvik;

int main(int argc, char** argv) {
  // Options; an option error or -h ends the process here.
  std::string coordinator, name, advertise, profile;
  std::string iface = "tarvik0";
  int64_t port = 51820;
  const option options[] = {
      {"coordinator", "coordinator base URL, e.g. http://1.2.3.4:7777", &coordinator},
      {"name", "this endpoint's name", &name},
      {"advertise", "subnet this endpoint routes for the mesh (blank = host only)", &advertise},
      {"profile", "speed | resilience | both", &profile},
      {"iface", "WireGuard interface name", &iface},
      {"port", "WireGuard listen port", &port},
  };
  parseOptionsOrExit(argc, argv, options);

  // The join key comes only from the environment; empty counts as unset.
  const char* joinKey = std::getenv("TARVIK_JOIN_KEY");

  config cfg;
  cfg.coordinator = coordinator;
  cfg.joinKey = joinKey ? joinKey : "";
  cfg.name = name;
  if (!advertise.empty()) cfg.routes = {advertise};
  cfg.profile = profile;
  cfg.iface = iface;
  cfg.listenPort = port;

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

  // One registration, never retried.
  httpClient client = newHTTPClient();
  RegisterResponse reg;
  if (Error err = registerNode(client, cfg, reg)) fatal("register: " + err.message());
  logLine("joined mesh as " + cfg.name + " (overlay " + logSafe(reg.OverlayIP) +
          "); relay hub=" + logSafe(reg.HubEndpoint));

  syncLoop(client, cfg, reg, syncSettings{});
  return 0;
}
