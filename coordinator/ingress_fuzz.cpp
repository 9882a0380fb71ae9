// Fuzzes the coordinator's whole ingress: arbitrary bytes on one connection,
// arriving in pieces, through the request reader, the routing and the
// handlers of a real coordinator, and out as reply bytes; the server's
// session does the same with a socket in place of the strings.
//
// Input: the first byte says whether the peer is on this host (its top bit:
// then a PROXY header may come first) and picks how the stream is cut into
// reads (one piece,
// or pieces of random size up to 1, 7, 64, 1024 or 65536 bytes, the first
// 4000 of them); the rest is
// the stream, where 0xFF n b (n > 0) stands for n * 512 copies of byte b, so
// that short inputs reach the bounds on heads, lines and bodies, and 0xFF 0x00
// is a single 0xFF.
//
// Properties: no crash or sanitizer report; the bytes a connection holds stay
// under a fixed bound whatever arrives; every reply is a well-formed HTTP/1.x
// response whose Content-Length is its body's (a gzip body one whole stream), with "Connection:
// close" when the connection ends after it; a refused request reaches no handler and changes
// nothing; nothing is read after a reply that ends the connection; and how the stream was cut into
// reads changes no byte of the replies.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "coordinator/coordinator.h"
#include "coordinator/http_wire.h"
#include "coordinator/router.h"
#include "coordinator/testreply.h"

namespace {

using namespace tarvik;

constexpr size_t kMaxStream = 2 << 20;  // past every bound
// Buffer, body and the copies of method and target: the most a connection's
// reader may hold.
constexpr size_t kMaxHeld = kMaxBodyBytes + 3 * kMaxHeadBytes;

[[noreturn]] void fail(const char* what, std::string_view detail = "") {
  std::fprintf(stderr, "%s\n  [%.*s]\n", what, int(std::min<size_t>(detail.size(), 2000)),
               detail.data());
  std::abort();
}

std::string expand(const uint8_t* data, size_t size) {
  size_t total = 0;
  for (size_t i = 0; i < size; i++)
    total += data[i] == 0xFF && i + 2 < size ? size_t(data[i + 1]) * 512 : 1;
  std::string out;
  out.reserve(std::min(total, kMaxStream));
  for (size_t i = 0; i < size && out.size() < kMaxStream; i++) {
    if (data[i] != 0xFF) {
      out += char(data[i]);
    } else if (i + 1 < size && data[i + 1] == 0) {
      out += char(0xFF);
      i++;
    } else if (i + 2 < size) {
      out.append(std::min<size_t>(size_t(data[i + 1]) * 512, kMaxStream - out.size()),
                 char(data[i + 2]));
      i += 2;
    }
  }
  return out;
}

// A reply as the client would read it: status line, header lines without a
// stray CR or LF, Content-Length matching the body, close announced, a gzip
// body one whole stream.
void checkReply(const outgoing& o) {
  std::string_view h = o.head;
  if (!h.starts_with("HTTP/1.1 ") && !h.starts_with("HTTP/1.0 ")) fail("bad status line", h);
  if (h.size() < 16 || h[12] != ' ' ||
      h.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos)
    fail("bad status code", h);
  if (!h.ends_with("\r\n\r\n")) fail("head does not end with an empty line", h);
  size_t length = SIZE_MAX;
  bool close = false, gzip = false;
  std::string_view rest = h.substr(h.find("\r\n") + 2);
  rest.remove_suffix(2);
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) fail("header line without CRLF", h);
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) fail("CR or LF in a header", h);
    size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) fail("header line without a name", h);
    if (line.starts_with("Content-Length: ")) length = std::stoul(std::string(line.substr(16)));
    if (line == "Connection: close") close = true;
    if (line == "Content-Encoding: gzip") gzip = true;
  }
  if (length != bodyOf(o.reply).size()) fail("Content-Length is not the body's length", h);
  bool whole = false;
  if (gzip && (gunzip(bodyOf(o.reply), whole), !whole)) fail("a gzip body that does not decode", h);
  if (close == o.keepAlive) fail("Connection: close and keep-alive disagree", h);
}

struct fixture {
  std::unique_ptr<coordinator> c;
  std::vector<route> routes;
  int handled = 0;
  httpHandler handler;

  fixture() {
    cidr overlay;
    if (parseOverlay("100.96.0.0/24", overlay)) fail("overlay");
    c = std::make_unique<coordinator>("k", overlay, "HUB=", "192.0.2.1:51820");
    c->alloc.next();
    routes = coordinatorRoutes(*c);
    handler = [this](const httpRequest& r) {
      handled++;
      return dispatch(routes, r);
    };
    // One node, so that polls have a snapshot to send.
    httpRequest reg;
    std::string body =
        R"({"join_key":"k","name":"a","public_key":"A","endpoints":["10.0.0.1:51820"],)"
        R"("routes":["10.1.0.0/24"],"listen_port":51820,"profile":"speed"})";
    reg.body = body;
    reg.remoteAddr = "127.0.0.1:40000";
    if (c->handleRegister(reg).status != 200) fail("setup registration");
  }

  std::string state() {
    std::lock_guard lock(c->mu);
    return std::to_string(c->epoch) + " " + std::to_string(c->nodes.size()) + " " +
           std::to_string(tableBytes(c->entries));
  }
};

// Feeds stream to one connection in pieces of the sizes next() gives, as
// the server's session does, and returns every byte it would send.
template <class Sizes>
std::string serve(std::string_view stream, bool local, Sizes next) {
  fixture f;
  requestReader reader(local);
  std::string out;
  size_t at = 0;
  for (;;) {
    if (reader.heldBytes() > kMaxHeld) fail("a connection holds too much", stream.substr(0, 200));
    switch (reader.advance()) {
      case requestReader::step::needMore: {
        if (at == stream.size()) return out;  // the client is done
        std::span<char> room = reader.space();
        if (room.empty()) fail("more wanted, no room to read into", stream.substr(0, 200));
        size_t n = std::min({next(), room.size(), stream.size() - at});
        std::memcpy(room.data(), stream.data() + at, n);
        reader.received(n);
        at += n;
        break;
      }
      case requestReader::step::sendContinue:
        // Sent only while no body byte has come, so it depends on the cuts;
        // it is an interim reply the client may ignore either way.
        break;
      case requestReader::step::refused: {
        std::string before = f.state();
        int handled = f.handled;
        outgoing o = refusal(reader.status(), reader.detail());
        checkReply(o);
        if (f.handled != handled || f.state() != before)
          fail("a refused request changed something");
        if (o.reply.status < 400) fail("refused with a success status", o.head);
        return out + o.head + bodyOf(o.reply);
      }
      case requestReader::step::ready: {
        std::string before = f.state();
        int handled = f.handled;
        if (!local && !reader.proxySource().empty()) fail("a PROXY header from afar was taken");
        std::string peer = reader.proxySource().empty() ? "192.0.2.9:40000" : reader.proxySource();
        outgoing o = answer(f.handler, reader.request(), peer);
        checkReply(o);
        if (f.handled == handled && f.state() != before)
          fail("a request no handler saw changed something");
        // Each coordinator tags its run at random: compare replies without it.
        std::string head = o.head;
        if (size_t at = head.find(f.c->runTag); at != std::string::npos)
          head.replace(at, f.c->runTag.size(), "run");
        out += head;
        if (o.withBody) out += bodyOf(o.reply);
        if (!o.keepAlive) return out;  // nothing after it is read
        reader.next();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) setLogFd(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string stream = expand(data + 1, size - 1);
  static const size_t limits[] = {1, 7, 64, 1024, 65536};
  uint32_t rng = data[0] * 2654435761u + 1;
  size_t limit = limits[data[0] % 5];
  int pieces = 0;
  bool local = data[0] & 0x80;
  std::string cut = serve(stream, local, [&] {
    // Past a few thousand reads the rest comes at once, to keep runs short.
    if (++pieces > 4000) return SIZE_MAX;
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return 1 + rng % limit;
  });
  std::string whole = serve(stream, local, [] { return SIZE_MAX; });
  if (cut != whole) fail("the replies depend on how the bytes were cut", cut + "\n----\n" + whole);
  return 0;
}
