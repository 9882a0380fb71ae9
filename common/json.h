// JSON writer and reader for the wire records, byte-exact to the protocol's
// rules. The writer emits compact JSON (no white space, every field in record
// order, empty lists as null); the reader takes the first JSON value of a body
// and ignores whatever follows it.
#pragma once

#include <string>
#include <string_view>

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

// Read the first JSON value of `body` into `out`, starting from an all-empty
// record. On error the fields read before the failure stay in `out`.
Error fromJSON(std::string_view body, RegisterRequest& out);
Error fromJSON(std::string_view body, RegisterResponse& out);
Error fromJSON(std::string_view body, Peer& out);
Error fromJSON(std::string_view body, MeshSnapshot& out);

}  // namespace tarvik
