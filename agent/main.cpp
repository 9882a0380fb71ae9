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
  const Option options[] = {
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
  cfg.Coordinator = coordinator;
  cfg.JoinKey = joinKey ? joinKey : "";
  cfg.Name = name;
  if (!advertise.empty()) cfg.Routes = {advertise};
  cfg.Profile = profile;
  cfg.Iface = iface;
  cfg.ListenPort = port;

  // Questions for whatever is still empty, before any file or request.
  lineReader in;
  wizard(cfg, in, 1);

  // Every other node writes this subnet into its own AllowedIPs, where one
  // WireGuard cannot read leaves that node without a tunnel; so it is refused
  // here, before a key file or a request exists.
  for (const std::string& route : cfg.Routes) {
    if (Error err = checkSubnet(route)) fatal(err.message());
  }

  keyPair keys = loadOrCreateKeys(kWireGuardDir, cfg.Iface);
  if (keys.err) fatal("keygen: " + keys.err.message());
  cfg.PrivKey = keys.priv;
  cfg.PubKey = keys.pub;
  logLine("identity: " + cfg.Name + "  pubkey=" + cfg.PubKey);

  // One registration, never retried.
  httpClient client = newHTTPClient();
  registerResult reg = registerNode(client, cfg);
  if (reg.err) fatal("register: " + reg.err.message());
  logLine("joined mesh as " + cfg.Name + " (overlay " + logSafe(reg.reg.OverlayIP) +
          "); relay hub=" + logSafe(reg.reg.HubEndpoint));

  syncLoop(client, cfg, reg.reg, syncSettings{});
  return 0;
}
