// HTTP/1.1 requests read from a connection's bytes as they arrive, with no
// socket in sight: the server feeds it what it reads, and so does the fuzzer.
//
// Every part of a request has a bound, and the reader never holds more than
// that part's bound of bytes it has not yet taken apart: a head or a trailer
// line that never ends, an endless chunk-size line or a body over the limit
// is refused as soon as it passes its bound, whatever arrives after it. The
// framing follows the strict reading of HTTP/1.1 (RFC 9112 sections 2 to 7):
// a request whose length is not certain is refused and its connection closed,
// so no byte of it is ever taken as the start of the next request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "coordinator/http.h"

namespace tarvik {

// The request line and header fields together; past it: 431.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// A body, whether announced by Content-Length or sent in chunks; past it: 413.
constexpr size_t kMaxBodyBytes = 1 << 20;
// One chunk-size line with its extensions; nobody needs more, and the reader
// must hold a line whole before it knows where the chunk ends. Past it: 400.
constexpr size_t kMaxChunkLineBytes = 4 * 1024;
// All trailer fields of a chunked body together; they are read and dropped.
// Past it: 431.
constexpr size_t kMaxTrailerBytes = 16 * 1024;

// One request as the handlers need it; of its header fields only those
// handed to handlers are kept.
struct parsedRequest {
  std::string method;
  std::string target;     // as sent
  unsigned version = 11;  // 10 or 11
  bool keepAlive = true;  // the connection stays open after the reply
  // By the rows of kHandedFields: every field of the row's name, joined by ", ".
  std::array<std::string, std::size(kHandedFields)> fields;
  std::string body;
};

struct requestReader {
  // With proxyAllowed, the connection may start with a PROXY protocol header
  // (a TLS terminator on this host), whose client address then stands for
  // the peer: see proxySource().
  explicit requestReader(bool proxyAllowed = false);

  enum class step {
    needMore,      // read into space(), then call received()
    sendContinue,  // the client waits for "100 Continue" before its body
    ready,         // request() is complete; call next() after answering it
    refused,       // status() and detail() say why; the connection must end
  };

  // Parses as far as the bytes go.
  step advance();

  // Where the next bytes go: never empty while advance() asks for more.
  std::span<char> space();
  void received(size_t n);

  const parsedRequest& request() const { return req_; }
  // The client a PROXY header named ("host:port"); empty without one.
  const std::string& proxySource() const { return proxySource_; }
  int status() const { return status_; }
  // What the refusal's reply says after the status's words; empty for
  // nothing more.
  std::string_view detail() const { return detail_; }

  // Forgets the request just answered and goes on with the bytes after it.
  // With none, it holds no buffer, and no text larger than a poll's.
  void next();

  // Gives back everything it holds: the connection reads no more requests.
  void release();

  // The bytes this reader holds for the connection beyond its own small
  // room, buffers included.
  size_t heldBytes() const;

  // Whether bytes have come that advance() has not yet taken apart.
  bool holdsBytes() const { return begin_ < end_; }
  // Whether the head is done and the body is still coming.
  bool inBody() const { return phase_ >= phase::body && phase_ <= phase::trailer; }

 private:
  enum class phase { proxy, head, body, chunkLine, chunkData, chunkEnd, trailer, done, failed };

  step refuse(int status, std::string_view detail = {});
  step parseHead(std::string_view head);
  void takeBody(size_t want);

  char* data() { return buf_ ? buf_.get() : small_; }
  const char* data() const { return buf_ ? buf_.get() : small_; }
  std::string_view pending() const { return std::string_view(data() + begin_, end_ - begin_); }
  void consume(size_t n) { begin_ += n; }

  // A request head is read into small_ first, where an agent's poll fits
  // whole; a buffer is taken only past it, and given back once no bytes
  // wait in it.
  char small_[256];
  std::unique_ptr<char[]> buf_;
  size_t cap_ = sizeof small_, begin_ = 0, end_ = 0;
  size_t scanned_ = 0;  // bytes of the pending part already checked, in the head and line phases

  phase phase_ = phase::head;
  parsedRequest req_;
  std::string proxySource_;
  uint64_t remaining_ = 0;  // of the body or of the current chunk
  size_t trailerBytes_ = 0;
  bool expectContinue_ = false;
  int status_ = 0;
  std::string_view detail_;
};

}  // namespace tarvik
