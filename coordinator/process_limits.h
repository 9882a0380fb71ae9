// What the coordinator process may use of the machine: the CPUs it may run
// on, and its open files, shared between the server's connections and the
// memory files of the entry table. Each share is read off the soft limit at
// the moment it is asked, so both follow a limit raised after start.
#pragma once

#include <cstddef>

namespace tarvik {

// The CPUs this process may run on (at least one): a server pinned to one
// core gains nothing from more threads than that, and loses to their
// switching and to contention for the coordinator lock.
unsigned usableCPUs();

// Raises the soft limit of open files to the hard limit, so that many agents
// can keep their connections open; a refusal is logged and the limit stays.
void raiseFileLimit();

// How a limit of open files is shared out: a quarter goes to the table's
// memory files (makeBlock), so that replies holding old blocks can never
// leave the server without descriptors for new connections; the rest, less
// a reserve for the listening sockets, the event loop and the log, to
// connections.
struct descriptorShares {
  size_t memoryFiles = 0;
  size_t connections = 0;
};
descriptorShares sharesOfFileLimit(size_t files);

// The shares of the soft limit of open files now. A limit that cannot be
// read counts as the usual default, 1,024; "unlimited" counts as 2^20, the
// kernel's default ceiling (fs.nr_open) on the descriptors of any process:
// no limit is never read as less room than a limit would give.
descriptorShares descriptorSharesNow();

}  // namespace tarvik
