// The PROXY protocol header (versions 1 and 2) that a TLS terminator on the
// same host puts in front of a connection, naming the client it came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Version 1 is one line of at most 107 bytes. Version 2 is a 16-byte head
// and up to 65,535 bytes of addresses and extensions, of which we take no
// more than 64 KiB in all: the request reader holds a header whole in the
// buffer it reads request heads into.
constexpr size_t kMaxProxyV1Bytes = 107;
constexpr size_t kMaxProxyV2Bytes = 64 * 1024;

struct proxyHeader {
  enum class state {
    needMore,   // the bytes so far may still start a header
    absent,     // the connection does not start with one
    complete,   // `length` bytes make the header
    malformed,  // it starts as one and breaks a rule of the protocol
  };
  state result = state::needMore;
  size_t length = 0;
  // The client's address as "host:port" ("[v6]:port"); empty when the header
  // names none (v1 UNKNOWN, v2 LOCAL or a family without an IP address), and
  // the transport's own address stands.
  std::string source;
};

// Reads the header at the start of a connection's first bytes.
proxyHeader readProxyHeader(std::string_view bytes);

// Whether a transport peer ("host:port", "[v6]:port") is on this host:
// 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
bool isLoopbackPeer(std::string_view hostport);

}  // namespace tarvik
