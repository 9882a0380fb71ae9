// The listening sockets of the HTTP server: a listen address resolved (a
// port number or service name, a literal address or a host name) and opened
// as the server takes it. One of the server's files, with Asio in view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"

namespace tarvik {

// Opens sockets listening on listen ("host:port", "[v6]:port", ":port";
// empty means ":80") and the port they are bound to (for a listen address
// with port 0). An empty host listens on every IPv6 and IPv4 address on one
// socket, on IPv4 alone where the machine has no IPv6; a host name, on one
// of its addresses, an IPv4 one first. On failure the error names the
// address and the reason.
Error listenOn(boost::asio::io_context& ioc, std::string_view listen,
               std::vector<boost::asio::ip::tcp::acceptor>& acceptors, uint16_t& port);

// An endpoint as "host:port", "[v6]:port" for IPv6, and an IPv4 address
// mapped into IPv6 as the IPv4 address it is.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarvik
