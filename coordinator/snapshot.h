// The reply to a poll: a node's MeshSnapshot sent from where its parts lie,
// the entries in the table's shared blocks between the writer's framing, so
// that no poll copies the mesh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coordinator/http.h"
#include "coordinator/table.h"

namespace tarvik {

// The snapshot for the node whose entry is at `self` in `view`: its own entry,
// every other entry as its peers, the hub's allowed IPs and the epoch, byte
// for byte what the writer makes of the whole MeshSnapshot, line feed added.
// The reply keeps the view alive until it is sent.
httpResponse snapshotReply(std::shared_ptr<const tableView> view, entryPlace self,
                           const std::string& hubAllowedIP, int64_t epoch, std::string etag);

}  // namespace tarvik
