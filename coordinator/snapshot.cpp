#include "coordinator/snapshot.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "coordinator/gzip_stream.h"

namespace tarvik {

namespace {

// Bytes [begin, end) of b as a slice of a reply: sent from its memory file
// when it has one, else from the heap.
bodySlice sliceOf(const storedBytes& b, size_t begin, size_t end) {
  return b.fd >= 0 ? bodySlice{nullptr, begin, end, b.fd} : bodySlice{b.heap.data(), begin, end};
}

// A gzip body as the reply's slices: stored pieces of the text made for this
// reply, and runs of deflate data that blocks hold, with the running CRC-32
// and length of what they decode to.
struct gzipSlices {
  httpResponse& w;
  uint32_t crc = 0;
  uint64_t size = 0;

  // Bytes of the stream itself (header, end), from the reply's own text.
  void raw(std::string_view bytes) {
    size_t at = w.text.size();
    w.text += bytes;
    sendText(at);
  }

  // Bytes made for this reply, sent as stored blocks from its own text.
  void stored(std::string_view plain) {
    if (plain.empty()) return;
    size_t at = w.text.size();
    appendStored(w.text, plain);
    sendText(at);
    crc = crcOf(plain, crc);
    size += plain.size();
  }

  // The reply's text from `at` on, joined to the slice before when that one
  // ends there.
  void sendText(size_t at) {
    bodySlice* prev = w.slices.empty() ? nullptr : &w.slices.back();
    if (prev && !prev->from && prev->file < 0 && prev->end == at) {
      prev->end = w.text.size();
    } else {
      w.slices.push_back({nullptr, at, w.text.size()});
    }
  }

  // Bytes [begin, end) of d, joined to the slice before when that one ends
  // there: a block's comma piece follows its deflate data, and as one slice
  // the two go out in one write.
  void send(const storedBytes& d, size_t begin, size_t end) {
    bodySlice next = sliceOf(d, begin, end);
    bodySlice* prev = w.slices.empty() ? nullptr : &w.slices.back();
    if (prev && prev->end == begin && prev->file == next.file &&
        (next.file >= 0 || prev->from == next.from)) {
      prev->end = end;
    } else {
      w.slices.push_back(next);
    }
  }

  // Deflate data [begin, end) of d, which decodes to plainSize bytes with
  // CRC-32 plainCRC.
  void deflated(const storedBytes& d, size_t begin, size_t end, uint32_t plainCRC, uint64_t shift,
                uint64_t plainSize) {
    if (begin == end) return;
    send(d, begin, end);
    crc = crcJoin(crc, plainCRC, shift);
    size += plainSize;
  }

  // Pieces [from, to) of g, as they stand.
  void pieces(const blockGzip& g, size_t from, size_t to, size_t bodySize) {
    if (from >= to) return;
    size_t end = to < g.pieces.size() ? g.pieces[to].deflatedBegin : g.commaAt;
    size_t plainEnd = to < g.pieces.size() ? g.pieces[to].begin : bodySize;
    size_t begin = g.pieces[from].deflatedBegin;
    // A whole block joins with its one CRC, the others piece by piece.
    if (from == 0 && to == g.pieces.size()) {
      deflated(g.deflated, begin, end, g.crcBody, g.shiftBody, bodySize);
      return;
    }
    send(g.deflated, begin, end);
    for (size_t i = from; i < to; i++)
      crc = crcJoin(crc, g.pieces[i].crc, g.pieces[i].shift);
    size += plainEnd - g.pieces[from].begin;
  }
};

// The snapshot for self as one gzip stream: the framing, the node's own entry
// and the tail are made per poll and stored; every other block is sent as the
// deflate pieces it holds, and of the poller's own block only the pieces
// that held its entry are sent stored, without it.
void gzipSnapshot(httpResponse& w, const tableView& view, entryPlace self,
                  const std::string& tailText) {
  const snapshotFraming& frame = kSnapshotFraming;
  const blockBytes& own = *view.blocks[self.block];
  // The last byte of a block is the comma after its last entry; body is
  // every byte before it.
  bool ownHasOthers = self.end - self.begin + 1 < own.size;
  bool anyPeers = ownHasOthers || view.blocks.size() > 1;
  // The block whose last entry ends the list, and so goes without its comma.
  size_t lastBlock = view.blocks.size() - 1;
  if (lastBlock == self.block && !ownHasOthers) lastBlock--;

  static const uint32_t commaCRC = crcOf(std::string_view(&frame.separator, 1));
  static const uint64_t commaShift = crcShift(1);

  w.contentEncoding = "gzip";
  gzipSlices out{w};
  out.raw(gzipHeader());

  thread_local std::string plain;
  plain.assign(frame.head);
  appendBytes(own, self.begin, self.end, plain);
  plain += anyPeers ? frame.peersOpen : frame.noPeers;
  out.stored(plain);

  for (size_t b = 0; b < view.blocks.size(); b++) {
    const blockBytes& block = *view.blocks[b];
    size_t body = block.size - 1;
    if (b == self.block && !ownHasOthers) continue;
    std::shared_ptr<const blockGzip> g = block.gzip.of(block);
    if (b == self.block) {
      // The entry goes with the comma before it, or the first with the one
      // after it.
      size_t cutBegin = self.begin > 0 ? self.begin - 1 : 0;
      size_t cutEnd = self.begin > 0 ? self.end : self.end + 1;
      auto startsAfter = [&](size_t at) {
        return std::upper_bound(g->pieces.begin(), g->pieces.end(), at,
                                [](size_t v, const deflatedPiece& c) { return v < c.begin; });
      };
      size_t first = size_t(startsAfter(cutBegin) - g->pieces.begin()) - 1;
      size_t last = size_t(startsAfter(cutEnd - 1) - g->pieces.begin());  // one past
      size_t storedEnd = last < g->pieces.size() ? g->pieces[last].begin : body;
      out.pieces(*g, 0, first, body);
      plain.clear();
      appendBytes(block, g->pieces[first].begin, cutBegin, plain);
      appendBytes(block, cutEnd, storedEnd, plain);
      out.stored(plain);
      out.pieces(*g, last, g->pieces.size(), body);
    } else {
      out.pieces(*g, 0, g->pieces.size(), body);
    }
    if (b != lastBlock) {
      out.deflated(g->deflated, g->commaAt, g->deflated.size, commaCRC, commaShift, 1);
    }
  }

  plain.clear();
  if (anyPeers) plain += frame.peersClose;
  plain += tailText;
  out.stored(plain);
  out.raw(gzipEnd(out.crc, out.size));
}

}  // namespace

httpResponse snapshotReply(std::shared_ptr<const tableView> view, entryPlace self,
                           const std::string& hubAllowedIP, int64_t epoch, std::string etag,
                           bool gzip) {
  const snapshotFraming& frame = kSnapshotFraming;
  httpResponse w;
  w.contentType = "application/json";
  w.etag = std::move(etag);
  w.varyCoding = gzip;
  // What follows the peers is small and differs per epoch: written per poll.
  thread_local std::string tail;
  MeshSnapshot fields;
  fields.HubAllowedIPs = {hubAllowedIP};
  fields.Epoch = epoch;
  tail.clear();
  appendSnapshotTail(tail, fields);
  tail += '\n';

  if (gzip) {
    gzipSnapshot(w, *view, self, tail);
  } else {
    std::vector<tableRun> others;
    othersOf(*view, self, others);
    w.slices.reserve(others.size() + 4);
    auto send = [&w](std::string_view s) { w.slices.push_back({s.data(), 0, s.size()}); };
    auto sendRun = [&w](const tableRun& r) {
      w.slices.push_back(sliceOf(*r.block, r.begin, r.end));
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
    w.text += tail;
    w.slices.push_back({nullptr, 0, w.text.size()});
  }
  w.keepVersion = view->version;
  w.keep = std::move(view);
  return w;
}

}  // namespace tarvik
