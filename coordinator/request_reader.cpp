#include "coordinator/request_reader.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "common/digits.h"
#include "common/reserve.h"
#include "common/trim.h"
#include "coordinator/field_syntax.h"
#include "coordinator/proxy_header.h"

namespace tarvik {

static_assert(kMaxProxyV2Bytes <= kMaxHeadBytes,
              "a PROXY header is read whole into the head's buffer");

namespace {

// Past its own small room a request takes a buffer of this size, and the
// reader gives it back once no bytes wait in it: thousands of idle
// keep-alive connections are the normal state of a mesh, and each holds
// no buffer then.
constexpr size_t kInitialBuffer = 1024;
// A text of the request that grew past this is given back after the reply;
// below it, the next request of an agent reuses its room.
constexpr size_t kKeptTextBytes = 256;
// Reads of a body go in pieces of this size at most.
constexpr size_t kBodyBuffer = 16 * 1024;

// Field values and chunk extensions: visible ASCII, blanks, tabs and bytes
// above 0x7F; never a control byte (NUL, CR and LF among them) or DEL.
bool isValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Request targets: as above without blanks, which end the target.
bool isTargetByte(unsigned char c) {
  return c > 0x20 && c != 0x7F;
}

// The first line feed in s at or after from.
size_t findLF(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* nl = std::memchr(s.data() + from, '\n', s.size() - from);
  return nl ? size_t(static_cast<const char*>(nl) - s.data()) : std::string_view::npos;
}

// "name: value" with no blank before the colon; false for anything else.
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trimBlanks(line.substr(colon + 1));
  return isToken(name) &&
         std::all_of(value.begin(), value.end(), [](char c) { return isValueByte(c); });
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool isChunkExtension(std::string_view s) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && isBlank(s[i]))
      i++;
  };
  auto token = [&] {
    size_t start = i;
    while (i < s.size() && isTchar(s[i]))
      i++;
    return i > start;
  };
  auto quoted = [&] {
    if (i >= s.size() || s[i] != '"') return false;
    for (i++; i < s.size(); i++) {
      unsigned char c = s[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c == '\\') {
        if (++i >= s.size() || !isValueByte(s[i])) return false;
      } else if (!isValueByte(c)) {
        return false;
      }
    }
    return false;
  };
  for (;;) {
    blanks();
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    blanks();
    if (!token()) return false;
    blanks();
    if (i < s.size() && s[i] == '=') {
      i++;
      blanks();
      if (!token() && !quoted()) return false;
    }
  }
}

}  // namespace

requestReader::requestReader(bool proxyAllowed)
    : phase_(proxyAllowed ? phase::proxy : phase::head) {}

std::span<char> requestReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  size_t want = kInitialBuffer;
  if ((phase_ == phase::body || phase_ == phase::chunkData) && remaining_ > kInitialBuffer)
    want = kBodyBuffer;
  else if (!buf_ && end_ < cap_)
    return std::span<char>(small_ + end_, cap_ - end_);
  if (end_ == cap_ && begin_ > 0) {
    std::memmove(data(), data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows only while a part is still within its bound; advance() refuses a
  // part that reaches it before asking for more.
  if (end_ == cap_) want = std::max(want, cap_ * 2);
  if (cap_ < want) {
    size_t cap = std::min(want, kMaxHeadBytes);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > begin_) std::memcpy(grown.get(), data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return std::span<char>(data() + end_, cap_ - end_);
}

void requestReader::received(size_t n) {
  end_ += std::min(n, cap_ - end_);
}

size_t requestReader::heldBytes() const {
  return (buf_ ? cap_ : 0) + req_.body.capacity() + req_.method.capacity() +
         req_.target.capacity() + req_.ifNoneMatch.capacity() + req_.acceptEncoding.capacity();
}

void requestReader::next() {
  for (std::string* text :
       {&req_.method, &req_.target, &req_.ifNoneMatch, &req_.acceptEncoding, &req_.body}) {
    if (text->capacity() > kKeptTextBytes) {
      *text = std::string();
    } else {
      text->clear();
    }
  }
  req_.version = 11;
  req_.keepAlive = true;
  phase_ = phase::head;
  scanned_ = 0;
  remaining_ = 0;
  trailerBytes_ = 0;
  expectContinue_ = false;
  if (begin_ == end_ && buf_) {
    buf_.reset();
    cap_ = sizeof small_;
    begin_ = end_ = 0;
  }
}

void requestReader::release() {
  req_ = parsedRequest();
  proxySource_ = std::string();
  buf_.reset();
  cap_ = sizeof small_;
  begin_ = end_ = scanned_ = 0;
}

requestReader::step requestReader::refuse(int status, std::string_view message) {
  phase_ = phase::failed;
  status_ = status;
  message_ = message;
  return step::refused;
}

void requestReader::takeBody(size_t want) {
  // Room grows with the bytes that came, not with what a header announced:
  // a client has to send a body to make the server hold one.
  std::string& body = req_.body;
  size_t most = phase_ == phase::body ? size_t(body.size() + remaining_) : kMaxBodyBytes;
  if (body.capacity() < body.size() + want)
    reserveExactly(body, std::min(std::max(body.size() + want, body.capacity() * 2), most));
  body.append(pending().substr(0, want));
  consume(want);
}

requestReader::step requestReader::advance() {
  for (;;) {
    std::string_view p = pending();
    switch (phase_) {
      case phase::proxy: {
        // Once, before the first request: the header or nothing.
        proxyHeader h = readProxyHeader(p);
        switch (h.result) {
          case proxyHeader::state::needMore:
            return step::needMore;
          case proxyHeader::state::malformed:
            return refuse(400, "400 Bad Request: malformed PROXY header");
          case proxyHeader::state::complete:
            consume(h.length);
            proxySource_ = std::move(h.source);
            break;
          case proxyHeader::state::absent:
            break;
        }
        phase_ = phase::head;
        continue;
      }

      case phase::head: {
        // The head ends at the first empty line; every line ends in CRLF.
        size_t end = 0;
        while (end == 0) {
          size_t i = findLF(p, scanned_);
          if (i == std::string_view::npos) break;
          if (i == 0 || p[i - 1] != '\r') return refuse(400, "400 Bad Request");
          if (i == 1) {
            // An empty line before the request line is ignored.
            consume(2);
            p = pending();
            scanned_ = 0;
            continue;
          }
          if (p[i - 2] == '\n') end = i + 1;
          scanned_ = i + 1;
        }
        if (end == 0) {
          scanned_ = p.size();
          if (p.size() >= kMaxHeadBytes) return refuse(431, "431 Request Header Fields Too Large");
          return step::needMore;
        }
        if (step s = parseHead(p.substr(0, end)); s == step::refused) return s;
        consume(end);
        scanned_ = 0;
        // The client waits for this before it sends the body, unless it has
        // begun to send it anyway.
        if (expectContinue_ && phase_ != phase::done && pending().empty()) {
          expectContinue_ = false;
          return step::sendContinue;
        }
        continue;
      }

      case phase::body:
      case phase::chunkData: {
        size_t take = size_t(std::min<uint64_t>(remaining_, p.size()));
        takeBody(take);
        remaining_ -= take;
        if (remaining_ > 0) return step::needMore;
        phase_ = phase_ == phase::body ? phase::done : phase::chunkEnd;
        continue;
      }

      case phase::chunkEnd:
        if (p.size() < 2) {
          if (!p.empty() && p[0] != '\r') return refuse(400, "400 Bad Request");
          return step::needMore;
        }
        if (p[0] != '\r' || p[1] != '\n') return refuse(400, "400 Bad Request");
        consume(2);
        phase_ = phase::chunkLine;
        continue;

      case phase::chunkLine: {
        size_t i = findLF(p, scanned_);
        if (i == std::string_view::npos) {
          scanned_ = p.size();
          if (p.size() >= kMaxChunkLineBytes) return refuse(400, "400 Bad Request");
          return step::needMore;
        }
        if (i == 0 || p[i - 1] != '\r') return refuse(400, "400 Bad Request");
        std::string_view line = p.substr(0, i - 1);
        size_t digits = 0;
        uint64_t size = 0;
        bool tooLarge = false;
        for (; digits < line.size() && hexValue(line[digits]) >= 0; digits++) {
          size = size * 16 + uint64_t(hexValue(line[digits]));
          if (size > kMaxBodyBytes) tooLarge = true, size = kMaxBodyBytes + 1;
        }
        if (digits == 0 || !isChunkExtension(line.substr(digits)))
          return refuse(400, "400 Bad Request");
        if (tooLarge || req_.body.size() + size > kMaxBodyBytes)
          return refuse(413, "request body too large");
        consume(i + 1);
        scanned_ = 0;
        remaining_ = size;
        phase_ = size == 0 ? phase::trailer : phase::chunkData;
        continue;
      }

      case phase::trailer: {
        // Trailer fields are checked like header fields and dropped.
        size_t i = findLF(p, scanned_);
        if (i == std::string_view::npos) {
          scanned_ = p.size();
          if (trailerBytes_ + p.size() >= kMaxTrailerBytes)
            return refuse(431, "431 Request Header Fields Too Large");
          return step::needMore;
        }
        if (i == 0 || p[i - 1] != '\r') return refuse(400, "400 Bad Request");
        std::string_view line = p.substr(0, i - 1), name, value;
        consume(i + 1);
        scanned_ = 0;
        if (line.empty()) {
          phase_ = phase::done;
          continue;
        }
        trailerBytes_ += i + 1;
        if (trailerBytes_ > kMaxTrailerBytes)
          return refuse(431, "431 Request Header Fields Too Large");
        if (!splitField(line, name, value)) return refuse(400, "400 Bad Request");
        continue;
      }

      case phase::done:
        return step::ready;

      case phase::failed:
        return step::refused;
    }
  }
}

requestReader::step requestReader::parseHead(std::string_view head) {
  head.remove_suffix(4);  // the CRLF ending the last line and the empty line

  // The request line: method, target and version, one blank apart.
  size_t eol = std::min(head.find("\r\n"), head.size());
  std::string_view line = head.substr(0, eol);
  head = eol == head.size() ? std::string_view() : head.substr(eol + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400, "400 Bad Request");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return isTargetByte(c); }))
    return refuse(400, "400 Bad Request");
  // HTTP/1.0 and 1.1; a later 1.x is spoken to as 1.1. Other major versions
  // are not HTTP/1 at all.
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9')
    return refuse(400, "400 Bad Request");
  req_.version = version[7] == '0' ? 10 : 11;
  req_.method.assign(method);
  req_.target.assign(target);

  // The header fields: only those that frame the request are looked at.
  int hosts = 0;
  bool hasLength = false, hasCoding = false, chunked = false, otherCoding = false;
  bool close = false, keepAlive = false, badCoding = false, badExpect = false;
  uint64_t length = 0;
  int chunkedCount = 0;
  while (!head.empty()) {
    eol = std::min(head.find("\r\n"), head.size());
    line = head.substr(0, eol);
    head = eol == head.size() ? std::string_view() : head.substr(eol + 2);
    // A line folded onto the one before it (obs-fold) is refused, as is a
    // blank before the colon: either can make two readers see two requests.
    std::string_view name, value;
    if (line.empty() || isBlank(line[0]) || !splitField(line, name, value))
      return refuse(400, "400 Bad Request");
    if (equalsIgnoringCase(name, "Host")) {
      hosts++;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      // One Content-Length of digits alone: a repeat, even of the same
      // value, or a list is refused.
      if (hasLength || !isDecimal(value)) return refuse(400, "400 Bad Request");
      hasLength = true;
      length = decimalValue(value, kMaxBodyBytes + 1);
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      hasCoding = true;
      // The codings of every such line in order; chunked must come last and
      // only once, and no other coding is understood.
      forEachElement(value, [&](std::string_view coding) {
        if (chunked) badCoding = true;  // something after chunked
        chunked = equalsIgnoringCase(coding, "chunked");
        if (chunked) {
          chunkedCount++;
        } else {
          otherCoding = true;
        }
      });
    } else if (equalsIgnoringCase(name, "Connection")) {
      forEachElement(value, [&](std::string_view option) {
        if (equalsIgnoringCase(option, "close")) close = true;
        if (equalsIgnoringCase(option, "keep-alive")) keepAlive = true;
      });
    } else if (equalsIgnoringCase(name, "If-None-Match")) {
      if (!req_.ifNoneMatch.empty()) req_.ifNoneMatch += ", ";
      req_.ifNoneMatch += value;
    } else if (equalsIgnoringCase(name, "Accept-Encoding")) {
      if (!req_.acceptEncoding.empty()) req_.acceptEncoding += ", ";
      req_.acceptEncoding += value;
    } else if (equalsIgnoringCase(name, "Expect")) {
      if (equalsIgnoringCase(value, "100-continue")) {
        expectContinue_ = req_.version >= 11;
      } else {
        badExpect = true;
      }
    }
  }

  if (req_.version >= 11 && hosts == 0)
    return refuse(400, "400 Bad Request: missing required Host header");
  if (hosts > 1) return refuse(400, "400 Bad Request: more than one Host header");
  if (hasCoding) {
    if (hasLength) return refuse(400, "400 Bad Request: both Transfer-Encoding and Content-Length");
    if (!chunked || badCoding || chunkedCount > 1)
      return refuse(400, "400 Bad Request: Transfer-Encoding does not end in chunked");
    if (otherCoding) return refuse(501, "501 Not Implemented: unsupported transfer coding");
  }
  if (hasLength && length > kMaxBodyBytes) return refuse(413, "request body too large");
  if (badExpect) return refuse(417, "417 Expectation Failed");

  req_.keepAlive = req_.version >= 11 ? !close : keepAlive && !close;
  if (hasCoding) {
    // HTTP/1.0 has no chunked coding: a sender that uses it anyway may not
    // frame the next request as we would.
    if (req_.version == 10) req_.keepAlive = false;
    phase_ = phase::chunkLine;
  } else if (length > 0) {
    remaining_ = length;
    phase_ = phase::body;
  } else {
    phase_ = phase::done;
  }
  return step::ready;
}

}  // namespace tarvik
