#include "coordinator/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/testlog.h"
#include "coordinator/http_wire.h"
#include "coordinator/testreply.h"

namespace tarvik {
namespace {

// Every byte one connection sends back for stream, read in pieces of at most
// `piece` bytes, the way the server's session drives the reader: a request
// read whole is answered and the reader goes on to the next one, a refused
// one ends the connection.
std::string serve(std::string_view stream, size_t piece, const httpHandler& handler,
                  bool proxyAllowed = false) {
  requestReader reader(proxyAllowed);
  std::string out;
  size_t at = 0;
  for (;;) {
    switch (reader.advance()) {
      case requestReader::step::needMore: {
        if (at == stream.size()) return out;
        std::span<char> room = reader.space();
        size_t n = std::min({piece, room.size(), stream.size() - at});
        std::memcpy(room.data(), stream.data() + at, n);
        reader.received(n);
        at += n;
        break;
      }
      case requestReader::step::sendContinue:
        out += kContinueReply;
        break;
      case requestReader::step::refused: {
        outgoing o = refusal(reader.status(), reader.detail());
        return out + o.head + bodyOf(o.reply);
      }
      case requestReader::step::ready: {
        outgoing o = answer(handler, reader.request(), "192.0.2.9:40000");
        out += o.head;
        if (o.withBody) out += bodyOf(o.reply);
        if (!o.keepAlive) return out;
        reader.next();
        break;
      }
    }
  }
}

// Every way a request is refused, byte for byte: the status line, and the
// text that says why, which begins with the same words but for a body over
// the limit.
TEST(RequestReader, RefusalsByteForByte) {
  logCapture log;
  const httpHandler handler = [](const httpRequest& r) -> httpResponse {
    if (r.path == "/throw") throw std::runtime_error("out of room");
    return healthReply();
  };
  const std::string post = "POST /register HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;
    std::string text;
    bool proxyAllowed = false;
  };
  const Case cases[] = {
      {"malformed PROXY header", "PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n", "400 Bad Request",
       "400 Bad Request: malformed PROXY header", true},
      {"request line", "GARBAGE\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"bare LF", "GET / HTTP/1.1\nHost: t\n\n", "400 Bad Request", "400 Bad Request"},
      {"field line", "GET / HTTP/1.1\r\nHost: t\r\nNo colon\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"length list", post + "Content-Length: 1, 1\r\n\r\nx", "400 Bad Request", "400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request",
       "400 Bad Request: more than one Host header"},
      {"coding and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       "400 Bad Request", "400 Bad Request: both Transfer-Encoding and Content-Length"},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request",
       "400 Bad Request: Transfer-Encoding does not end in chunked"},
      {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented",
       "501 Not Implemented: unsupported transfer coding"},
      {"announced body over the limit", post + "Content-Length: 1048577\r\n\r\n",
       "413 Request Entity Too Large", "request body too large"},
      {"chunk over the limit", chunked + "100001\r\n", "413 Request Entity Too Large",
       "request body too large"},
      {"bad chunk size", chunked + "zz\r\n", "400 Bad Request", "400 Bad Request"},
      {"chunk data without its CRLF", chunked + "1\r\nxy", "400 Bad Request", "400 Bad Request"},
      {"unknown expectation", post + "Expect: x\r\nContent-Length: 0\r\n\r\n",
       "417 Expectation Failed", "417 Expectation Failed"},
      {"head past its bound", post + "X: " + std::string(kMaxHeadBytes, 'a'),
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"trailers past their bound",
       chunked + "0\r\nX: " + std::string(kMaxTrailerBytes, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"target not a path", "GET healthz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request",
       "400 Bad Request"},
      {"handler that throws", "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", "500 Internal Server Error",
       "500 Internal Server Error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(serve(tc.request, SIZE_MAX, handler, tc.proxyAllowed),
              "HTTP/1.1 " + tc.statusLine +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                  std::to_string(tc.text.size() + 1) + "\r\nConnection: close\r\n\r\n" + tc.text +
                  "\n");
  }
}

// A handed field belongs to its request alone: the handler of the next
// request on the connection sees that request's fields or none, never one
// left from before, and each field lands in its own member. A short value
// takes the way where the reader keeps a text's room for the next request,
// a long one the way where it gives the room back; each stream comes in one
// read and in reads of a few bytes.
TEST(RequestReader, HandedFieldsEndWithTheirRequest) {
  std::vector<std::vector<std::string>> seen;  // per request, per row
  const httpHandler handler = [&seen](const httpRequest& r) {
    seen.emplace_back();
    for (const handedField& f : kHandedFields)
      seen.back().emplace_back(r.*f.member);
    return healthReply();
  };
  for (size_t row = 0; row < std::size(kHandedFields); row++) {
    const std::string name(kHandedFields[row].name);
    for (size_t size : {size_t(5), size_t(4000)}) {
      const std::string a(size, 'a'), c(size, 'c');
      const std::string stream = "GET /1 HTTP/1.1\r\nHost: t\r\n" + name + ": " + a +
                                 "\r\n\r\n"
                                 "GET /2 HTTP/1.1\r\nHost: t\r\n\r\n"
                                 "GET /3 HTTP/1.1\r\nHost: t\r\n" +
                                 name + ": " + c + "\r\n" + name + ": d\r\n\r\n";
      std::vector<std::vector<std::string>> want(
          3, std::vector<std::string>(std::size(kHandedFields)));
      want[0][row] = a;
      want[2][row] = c + ", d";
      for (size_t piece : {SIZE_MAX, size_t(7)}) {
        SCOPED_TRACE(name + ", " + std::to_string(size) + " bytes, reads of " +
                     std::to_string(piece));
        seen.clear();
        serve(stream, piece, handler);
        EXPECT_EQ(seen, want);
      }
    }
  }
}

// The text a handed field keeps counts toward what the reader holds: beside
// the same head with the value in a field nobody is handed, it holds at
// least the value more.
TEST(RequestReader, HandedFieldsCountInHeldBytes) {
  auto heldOnceRead = [](const std::string& request) {
    requestReader reader;
    size_t at = 0;
    while (reader.advance() == requestReader::step::needMore && at < request.size()) {
      std::span<char> room = reader.space();
      size_t n = std::min(room.size(), request.size() - at);
      std::memcpy(room.data(), request.data() + at, n);
      reader.received(n);
      at += n;
    }
    EXPECT_EQ(reader.advance(), requestReader::step::ready);
    return reader.heldBytes();
  };
  const std::string value(4000, 'v');
  for (const handedField& f : kHandedFields) {
    SCOPED_TRACE(f.name);
    // The other name has the same length, so the head takes the same room.
    std::string other(f.name.size(), 'x');
    size_t handed = heldOnceRead("GET / HTTP/1.1\r\nHost: t\r\n" + std::string(f.name) + ": " +
                                 value + "\r\n\r\n");
    size_t dropped =
        heldOnceRead("GET / HTTP/1.1\r\nHost: t\r\n" + other + ": " + value + "\r\n\r\n");
    // An empty text has a small room of its own, counted either way.
    EXPECT_GE(handed, dropped + value.size() - std::string().capacity());
  }
}

}  // namespace
}  // namespace tarvik
