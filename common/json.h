// JSON writer and reader for the wire records, byte-exact to the protocol's
// rules and driven by the records' tables of fields (proto/records.h). The
// writer emits compact JSON (no white space, every field in table order,
// empty lists as null); the reader takes the first JSON value of a body and
// ignores whatever follows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proto/records.h"

namespace tarvik {

// Appends `s` as a JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view s);

// Append one record, with no trailing line feed.
void appendJSON(std::string& out, const RegisterRequest& r);
void appendJSON(std::string& out, const RegisterResponse& r);
void appendJSON(std::string& out, const Peer& p);
void appendJSON(std::string& out, const MeshSnapshot& s);

template <class Record>
std::string toJSON(const Record& r) {
  std::string out;
  appendJSON(out, r);
  return out;
}

// A MeshSnapshot written around Peer texts made earlier by appendJSON, so
// that a server holding every node's text sends a snapshot without copying
// them: head, Self's text, then either noPeers, or peersOpen, the other
// Peers' texts with separator between them and peersClose; then what
// appendSnapshotTail writes. The bytes equal appendJSON of the whole record.
struct snapshotFraming {
  std::string_view head;
  std::string_view noPeers;
  std::string_view peersOpen;
  char separator;  // one byte, which a table of entries may count on
  std::string_view peersClose;
};
extern const snapshotFraming kSnapshotFraming;

// The fields of `s` after Peers and the closing brace.
void appendSnapshotTail(std::string& out, const MeshSnapshot& s);

// What a reader keeps of a body at most, so that what it decodes to is
// bounded by these and not by what the body describes: the elements of any
// one list, the texts in all (fields and list elements alike, null ones
// included), the bytes of any one text once decoded, and the texts of one
// element of a list of records. Past one, reading fails at once; but where
// the reader is given a place for peers left out, a bound passed inside one
// element of a snapshot's peers leaves that element out instead (a text too
// long is stepped over, so is a text or an element past its bound), and the
// read goes on; the peers list itself and the texts in all still fail it.
struct readLimits {
  size_t listItems = SIZE_MAX;
  size_t texts = SIZE_MAX;
  size_t textBytes = SIZE_MAX;
  size_t elementTexts = SIZE_MAX;
};

// A peer left out of a snapshot: what of it was within bounds (those texts
// count toward readLimits::texts), and the first bound it passed ("text
// longer than 4096 bytes").
struct leftOutPeer {
  Peer peer;
  std::string reason;
};

// Read the first JSON value of `body` into `out`, starting from an all-empty
// record. On error the fields read before the failure stay in `out`.
Error fromJSON(std::string_view body, RegisterRequest& out);
Error fromJSON(std::string_view body, RegisterResponse& out, const readLimits& limits = {});
Error fromJSON(std::string_view body, Peer& out);
Error fromJSON(std::string_view body, MeshSnapshot& out, const readLimits& limits = {},
               std::vector<leftOutPeer>* leftOut = nullptr);

}  // namespace tarvik
