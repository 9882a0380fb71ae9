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

// Every text a request holds, in order: what next() empties and heldBytes()
// counts.
template <class Request, class F>
void forEachText(Request& req, F&& f) {
  f(req.method);
  f(req.target);
  for (auto& field : req.fields)
    f(field);
  f(req.body);
}

// What the fields that frame a request said, gathered line by line as its
// head is read; how it is framed is judged from them alone, once every
// field is in.
struct framingFields {
  int hosts = 0;
  int lengths = 0;               // Content-Length fields
  bool lengthNotDigits = false;  // one of them is not digits alone
  uint64_t length = 0;           // the last one's, kMaxBodyBytes + 1 past the limit
  bool coded = false;            // a Transfer-Encoding field came
  int chunked = 0;               // times chunked was named
  bool chunkedLast = false;      // the last coding named is chunked
  bool afterChunked = false;     // a coding was named after chunked
  bool otherCoding = false;      // a coding other than chunked was named
  // The Connection options; Expect: 100-continue, or any other expectation.
  bool close = false, keepAlive = false;
  bool continueExpected = false, otherExpectation = false;

  // Takes in a field that frames the request; false for any other.
  bool take(std::string_view name, std::string_view value) {
    if (equalsIgnoringCase(name, "Host")) {
      hosts++;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      lengths++;
      if (isDecimal(value)) {
        length = decimalValue(value, kMaxBodyBytes + 1);
      } else {
        lengthNotDigits = true;
      }
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      coded = true;
      forEachElement(value, [&](std::string_view coding) {
        if (chunkedLast) afterChunked = true;
        chunkedLast = equalsIgnoringCase(coding, "chunked");
        if (chunkedLast) {
          chunked++;
        } else {
          otherCoding = true;
        }
      });
    } else if (equalsIgnoringCase(name, "Connection")) {
      forEachElement(value, [&](std::string_view option) {
        if (equalsIgnoringCase(option, "close")) close = true;
        if (equalsIgnoringCase(option, "keep-alive")) keepAlive = true;
      });
    } else if (equalsIgnoringCase(name, "Expect")) {
      if (equalsIgnoringCase(value, "100-continue")) {
        continueExpected = true;
      } else {
        otherExpectation = true;
      }
    } else {
      return false;
    }
    return true;
  }
};

// Where a request's body ends and whether its connection goes on, or why
// it is refused.
struct framing {
  int status = 0;           // of the refusal; 0 when the request is framed
  std::string_view detail;  // of the refusal, after the status's words
  bool keepAlive = true;    // the connection stays open after the reply
  bool chunked = false;     // the body comes in chunks,
  uint64_t length = 0;      // else it is this long
  bool sendContinue = false;
};

framing judgeFraming(const framingFields& f, unsigned version) {
  framing v;
  auto refused = [&v](int status, std::string_view detail = {}) {
    v.status = status;
    v.detail = detail;
    return v;
  };
  // One Content-Length of digits alone: a repeat, even of the same value, or
  // a list is refused.
  if (f.lengths > 1 || f.lengthNotDigits) return refused(400);
  if (version >= 11 && f.hosts == 0) return refused(400, "missing required Host header");
  if (f.hosts > 1) return refused(400, "more than one Host header");
  if (f.coded) {
    if (f.lengths > 0) return refused(400, "both Transfer-Encoding and Content-Length");
    // The codings of every such line in order; chunked must come last and
    // only once, and no other coding is understood.
    if (!f.chunkedLast || f.afterChunked || f.chunked > 1)
      return refused(400, "Transfer-Encoding does not end in chunked");
    if (f.otherCoding) return refused(501, "unsupported transfer coding");
  }
  if (f.length > kMaxBodyBytes) return refused(413);
  if (f.otherExpectation) return refused(417);

  v.keepAlive = version >= 11 ? !f.close : f.keepAlive && !f.close;
  // HTTP/1.0 has no chunked coding: a sender that uses it anyway may not
  // frame the next request as we would.
  if (f.coded && version == 10) v.keepAlive = false;
  v.chunked = f.coded;
  v.length = f.length;
  v.sendContinue = f.continueExpected && version >= 11;
  return v;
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
  size_t held = buf_ ? cap_ : 0;
  forEachText(req_, [&held](const std::string& text) { held += text.capacity(); });
  return held;
}

void requestReader::next() {
  forEachText(req_, [](std::string& text) {
    if (text.capacity() > kKeptTextBytes) {
      text = std::string();
    } else {
      text.clear();
    }
  });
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

requestReader::step requestReader::refuse(int status, std::string_view detail) {
  phase_ = phase::failed;
  status_ = status;
  detail_ = detail;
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
            return refuse(400, "malformed PROXY header");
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
          if (i == 0 || p[i - 1] != '\r') return refuse(400);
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
          if (p.size() >= kMaxHeadBytes) return refuse(431);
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
          if (!p.empty() && p[0] != '\r') return refuse(400);
          return step::needMore;
        }
        if (p[0] != '\r' || p[1] != '\n') return refuse(400);
        consume(2);
        phase_ = phase::chunkLine;
        continue;

      case phase::chunkLine: {
        size_t i = findLF(p, scanned_);
        if (i == std::string_view::npos) {
          scanned_ = p.size();
          if (p.size() >= kMaxChunkLineBytes) return refuse(400);
          return step::needMore;
        }
        if (i == 0 || p[i - 1] != '\r') return refuse(400);
        std::string_view line = p.substr(0, i - 1);
        size_t digits = 0;
        uint64_t size = 0;
        bool tooLarge = false;
        for (; digits < line.size() && hexValue(line[digits]) >= 0; digits++) {
          size = size * 16 + uint64_t(hexValue(line[digits]));
          if (size > kMaxBodyBytes) tooLarge = true, size = kMaxBodyBytes + 1;
        }
        if (digits == 0 || !isChunkExtension(line.substr(digits))) return refuse(400);
        if (tooLarge || req_.body.size() + size > kMaxBodyBytes) return refuse(413);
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
          if (trailerBytes_ + p.size() >= kMaxTrailerBytes) return refuse(431);
          return step::needMore;
        }
        if (i == 0 || p[i - 1] != '\r') return refuse(400);
        std::string_view line = p.substr(0, i - 1), name, value;
        consume(i + 1);
        scanned_ = 0;
        if (line.empty()) {
          phase_ = phase::done;
          continue;
        }
        trailerBytes_ += i + 1;
        if (trailerBytes_ > kMaxTrailerBytes) return refuse(431);
        if (!splitField(line, name, value)) return refuse(400);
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
  if (sp2 == std::string_view::npos) return refuse(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return isTargetByte(c); }))
    return refuse(400);
  // HTTP/1.0 and 1.1; a later 1.x is spoken to as 1.1. Other major versions
  // are not HTTP/1 at all.
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9')
    return refuse(400);
  req_.version = version[7] == '0' ? 10 : 11;
  req_.method.assign(method);
  req_.target.assign(target);

  // The header fields: those that frame the request are judged, those
  // handed to handlers kept, and the rest only checked.
  framingFields seen;
  while (!head.empty()) {
    eol = std::min(head.find("\r\n"), head.size());
    line = head.substr(0, eol);
    head = eol == head.size() ? std::string_view() : head.substr(eol + 2);
    // A line folded onto the one before it (obs-fold) is refused, as is a
    // blank before the colon: either can make two readers see two requests.
    std::string_view name, value;
    if (line.empty() || isBlank(line[0]) || !splitField(line, name, value)) return refuse(400);
    if (seen.take(name, value)) continue;
    for (size_t i = 0; i < std::size(kHandedFields); i++) {
      if (equalsIgnoringCase(name, kHandedFields[i].name)) {
        std::string& text = req_.fields[i];
        if (!text.empty()) text += ", ";
        text += value;
        break;
      }
    }
  }

  framing v = judgeFraming(seen, req_.version);
  if (v.status != 0) return refuse(v.status, v.detail);
  req_.keepAlive = v.keepAlive;
  expectContinue_ = v.sendContinue;
  if (v.chunked) {
    phase_ = phase::chunkLine;
  } else if (v.length > 0) {
    remaining_ = v.length;
    phase_ = phase::body;
  } else {
    phase_ = phase::done;
  }
  return step::ready;
}

}  // namespace tarvik
