// Network addresses as text and bytes: "host:port" taken apart and put
// together, port numbers, and IPv4 addresses carried in IPv6 ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik {

// Splits "host:port" or "[host]:port" into its parts. On failure returns the
// reason ("address X: missing port in address"), with host and port untouched.
Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// "host:port", with a host that holds a colon (IPv6) in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// The port `s` names: one to five decimal digits, at most 65535.
bool parsePort(std::string_view s, uint16_t& port);

// Whether the 16 bytes of an IPv6 address are ::ffff:a.b.c.d, an IPv4
// address in IPv6 form; its four bytes are the last four.
bool isV4Mapped(const uint8_t* v6);

}  // namespace tarvik
