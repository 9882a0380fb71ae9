// Putting a rendered configuration into force on the interface.
//
// Restart mode (the default) takes the interface down and brings it up from
// the file each time: every tunnel stops for as long as `wg-quick up` takes,
// and every session starts again. Live mode changes the running interface
// instead, as far as that gives the same interface a bring-up would: the
// peers with `wg addconf` and `wg set ... remove` (what `wg syncconf` does,
// without handing the device its port again; a peer that did not change
// keeps its session), then the routes with one `ip -batch` (see agent/routes.h). What live mode
// cannot change in place it leaves to a restart: the [Interface] section
// (addresses, port, key: wg-quick sets them at bring-up only), an allowed
// address of prefix length 0 (wg-quick routes those with policy rules, not a
// route of the interface), and an interface that is not there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

enum class applyMode { restart, live };

// "restart" or "live".
bool parseApplyMode(std::string_view text, applyMode& out);

// Writes `conf` to DIR/IFACE.conf (created 0600; an existing file keeps its
// permission and owner), then restarts the interface with `wg-quick down`
// and `wg-quick up`. The error of a failed start carries the tool's output.
Error applyWireGuard(const std::string& dir, const std::string& iface, const std::string& conf);

// Why `conf` cannot be put in force in place of `inForce`, the configuration
// the interface was last brought to (empty when none is known); empty text
// when it can, as long as the interface is there.
std::string restartReason(const std::string& inForce, const std::string& conf);

struct liveOutcome {
  std::string restartedBecause;  // empty when applied in place
  size_t routesAdded = 0;
  size_t routesDeleted = 0;
};

// Writes the file as applyWireGuard does, then puts it in force in place, or
// restarts the interface when restartReason or a missing interface says so.
// `inForce` follows what the interface holds: `conf` after success, empty
// after a failed restart (the interface is then in an unknown state and the
// next call restarts it). A configuration `wg addconf` refuses, or a route
// the kernel refuses, is returned as an error without a restart, which would
// only fail the same way after cutting the tunnels that still work; `inForce`
// then stays, so the next call tries the same change again.
Error applyWireGuardLive(const std::string& dir, const std::string& iface, const std::string& conf,
                         std::string& inForce, liveOutcome& out);

// The text `wg addconf` gets in live mode: the file as `wg-quick strip`
// prints it, without the interface's own settings. wg-quick takes the keys
// that only it reads out of [Interface] (compared, like the section's name,
// ignoring case) and hands wg the rest. The key and port are those in force
// already, and user-space WireGuard reopens its socket whenever it is given a
// port, its own included, dropping what arrives meanwhile; `wg addconf`,
// unlike `wg setconf`, leaves what it is not given as it is. Done here, not
// by running `wg-quick strip`: its bash loop over every line takes about a
// second at 1,000 peers.
std::string peersOnly(std::string_view conf);

// The configuration file as it is (empty when unreadable): what the interface
// was last brought to by an agent before this one, or at boot.
std::string lastWritten(const std::string& dir, const std::string& iface);

}  // namespace tarvik
