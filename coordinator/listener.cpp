#include "coordinator/listener.h"

#include <netdb.h>

#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "common/address.h"
#include "common/digits.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace tarvik {

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

namespace {

// A port number, or the name of a TCP service.
Error resolvePort(const std::string& port, uint16_t& out) {
  if (isDecimal(port)) {
    if (parsePort(port, out)) return Error();
    return Error("listen tcp: address " + port + ": invalid port");
  }
  if (servent* se = getservbyname(port.c_str(), "tcp")) {
    out = ntohs(uint16_t(se->s_port));
    return Error();
  }
  return Error("listen tcp: lookup tcp/" + port + ": unknown port");
}

Error openAcceptor(asio::io_context& ioc, const tcp::endpoint& ep, bool dualStack,
                   const std::string& shown, std::vector<tcp::acceptor>& acceptors,
                   uint16_t& port) {
  error_code ec;
  tcp::acceptor a(ioc);
  if (a.open(ep.protocol(), ec); ec)
    return Error("listen tcp " + shown + ": socket: " + inSentence(ec.message()));
  // A socket that refuses either option would listen other than asked (not
  // again at once after a restart, or on IPv6 alone), so the listen fails;
  // for the dual-stack socket the caller then falls back to IPv4.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return Error("listen tcp " + shown + ": setsockopt: " + inSentence(ec.message()));
  if (dualStack) {
    if (a.set_option(asio::ip::v6_only(false), ec); ec)
      return Error("listen tcp " + shown + ": setsockopt: " + inSentence(ec.message()));
  }
  if (a.bind(ep, ec); ec)
    return Error("listen tcp " + shown + ": bind: " + inSentence(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error("listen tcp " + shown + ": listen: " + inSentence(ec.message()));
  port = a.local_endpoint(ec).port();
  acceptors.push_back(std::move(a));
  return Error();
}

}  // namespace

Error listenOn(asio::io_context& ioc, std::string_view listen,
               std::vector<tcp::acceptor>& acceptors, uint16_t& boundPort) {
  if (listen.empty()) listen = ":80";
  std::string host, port;
  if (Error err = splitHostPort(listen, host, port)) return err.wrap("listen tcp: ");
  uint16_t portNum = 0;
  if (Error err = resolvePort(port, portNum)) return err;

  if (host.empty()) {
    std::string shown = ":";
    shown += std::to_string(portNum);
    // All IPv6 and IPv4 addresses on one socket; IPv4 alone where the
    // machine has no IPv6.
    Error err =
        openAcceptor(ioc, tcp::endpoint(tcp::v6(), portNum), true, shown, acceptors, boundPort);
    if (!err) return err;
    acceptors.clear();
    return openAcceptor(ioc, tcp::endpoint(tcp::v4(), portNum), false, shown, acceptors, boundPort);
  }

  error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return Error("listen tcp: lookup " + host + ": " + inSentence(gai_strerror(rc)));
    // An IPv4 address of the name first, as a dual-stack client would expect.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    tcp::endpoint ep;
    std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(res);
    addr = ep.address();
  }
  tcp::endpoint ep(addr, portNum);
  return openAcceptor(ioc, ep, false, endpointText(ep), acceptors, boundPort);
}

}  // namespace tarvik
