#include "coordinator/snapshot.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tarvik {

httpResponse snapshotReply(std::shared_ptr<const tableView> view, entryPlace self,
                           const std::string& hubAllowedIP, int64_t epoch, std::string etag) {
  const snapshotFraming& frame = kSnapshotFraming;
  std::vector<tableRun> others;
  othersOf(*view, self, others);

  httpResponse w;
  w.contentType = "application/json";
  w.etag = std::move(etag);
  w.slices.reserve(others.size() + 4);
  auto send = [&w](std::string_view s) { w.slices.push_back({s.data(), 0, s.size()}); };
  auto sendRun = [&w](const tableRun& r) {
    if (r.block->fd >= 0) {
      w.slices.push_back({nullptr, r.begin, r.end, r.block->fd});
    } else {
      w.slices.push_back({r.block->heap.data(), r.begin, r.end});
    }
  };
  send(frame.head);
  sendRun({view->blocks[self.block].get(), self.begin, self.end});
  if (others.empty()) {
    send(frame.noPeers);
  } else {
    send(frame.peersOpen);
    for (const tableRun& run : others)
      sendRun(run);
    w.text = frame.peersClose;
  }
  // What follows the peers is small and differs per epoch: written per poll.
  MeshSnapshot tail;
  tail.HubAllowedIPs = {hubAllowedIP};
  tail.Epoch = epoch;
  appendSnapshotTail(w.text, tail);
  w.text += '\n';
  w.slices.push_back({nullptr, 0, w.text.size()});
  w.keepVersion = view->version;
  w.keep = std::move(view);
  return w;
}

}  // namespace tarvik
