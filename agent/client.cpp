#include "agent/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "common/json.h"
#include "common/logsafe.h"
#include "common/quote.h"
#include "common/reserve.h"
#include "common/trim.h"

namespace tarvik {

namespace {

struct reply {
  long status = 0;
  std::string statusText;  // "401 Unauthorized", from the reply's own status line
  std::string etag;
  std::string body;  // kept only for status 200
};

// One exchange as curl's callbacks see it: the reply so far, and why the
// body was cut short.
struct transfer {
  CURL* handle = nullptr;
  reply got;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool leftUnread = false;
};

// The tag of an ETag field's value, when it is one entity-tag of printable
// ASCII ([W/]"..."), else empty: it goes back to the coordinator in a
// header of its own, so nothing else may pass.
std::string entityTag(std::string_view v) {
  while (v.ends_with('\n') || v.ends_with('\r'))
    v.remove_suffix(1);
  v = trimBlanks(v);
  std::string_view quoted = v.starts_with("W/") ? v.substr(2) : v;
  if (v.size() > 256 || quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    return "";
  for (char c : quoted.substr(1, quoted.size() - 2))
    if (c < 0x21 || c > 0x7E || c == '"') return "";
  return std::string(v);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // Every response of the exchange (an interim 100, each redirect) starts
  // with its status line; the last one is the reply we report.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    t->got.statusText = std::string(rest);
    t->got.status = std::strtol(t->got.statusText.substr(0, 3).c_str(), nullptr, 10);
    t->got.etag.clear();
    t->got.body.clear();
  } else if (line.size() > 5 && strncasecmp(line.data(), "ETag:", 5) == 0) {
    t->got.etag = entityTag(line.substr(5));
  }
  return size * n;
}

// Makes room in `body` for `need` bytes, `need` being at most `cap`, and
// never more room than `cap`. An announced length (no more than `cap`) is
// reserved at once. Otherwise the buffer doubles, but a doubling that would
// pass half the cap goes straight to the cap: each step copies the old buffer
// into the new one, and an old buffer close to the cap copied into one twice
// its size would hold two caps' worth at once.
void makeRoom(std::string& body, size_t need, curl_off_t announced, size_t cap) {
  if (need <= body.capacity()) return;
  size_t room = std::max(need, 2 * body.capacity());
  if (room > cap / 2) room = cap;
  if (announced > 0 && static_cast<size_t>(announced) >= need)
    room = static_cast<size_t>(announced);
  reserveExactly(body, room);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  if (t->got.status != 200) {
    // The body of a redirect being followed is skipped; any other status
    // fails the exchange without its body being read.
    if (t->got.status >= 300 && t->got.status < 400) return len;
    t->leftUnread = true;
    return 0;
  }
  // A body announced as longer than the cap is refused at its first bytes;
  // for a gzip body the announced length is its length as sent.
  curl_off_t announced = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (t->got.body.size() + len > t->maxBody ||
      (announced > 0 && static_cast<curl_off_t>(t->maxBody) < announced)) {
    t->tooLarge = true;
    return 0;
  }
  makeRoom(t->got.body, t->got.body.size() + len, announced, t->maxBody);
  t->got.body.append(data, len);
  return len;
}

// The cap holds for the body as sent too. onBody sees only decoded bytes,
// and a gzip stream of empty blocks, endless but decoding to nothing, never
// reaches it at all. curl's count of received bytes is the body as sent,
// chunked framing taken off but gzip not yet undone, starting again at each
// redirect; this runs between its reads.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (received <= static_cast<curl_off_t>(t->maxBody)) return 0;
  t->tooLarge = true;
  return 1;
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// libcurl reads only the lower-case http_proxy by itself, so the proxy is
// chosen here, the way other clients on the system choose it. Loopback is
// never proxied.
void setProxy(CURL* h, const std::string& scheme) {
  std::string proxy =
      scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  std::string noProxy = envAny("NO_PROXY", "no_proxy");
  if (noProxy != "*") {
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // empty: no proxy at all
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
}

// The URL as an error shows it: a password in it is replaced by ***.
std::string redacted(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = std::string_view(url).substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

Error requestError(const char* method, const std::string& url, std::string_view cause) {
  return Error(std::string(method) + " " + quote(redacted(url)) + ": " + logSafe(cause));
}

// The scheme of `url`: letters, digits, "+", "-" and "." after a leading
// letter, up to a colon; empty when the text does not begin with one.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return "";
  }
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

// Only http and https are spoken, and a URL without a scheme is not guessed
// at: "10.0.0.1:7777" is refused rather than quietly taken as http.
Error checkURL(const char* method, const std::string& url, std::string& scheme) {
  scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return requestError(method, url, "unsupported protocol scheme " + quote(scheme));
  }
  // The client would read "http:///register" as the host "register".
  std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.size() == 2 ||
      std::string_view("/?#").find(rest[2]) != std::string_view::npos) {
    return requestError(method, url, "no host in request URL");
  }
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return requestError(method, url, curl_url_strerror(rc));
  return Error();
}

// One request and its reply, whatever the reply's status.
Error exchange(httpClient& client, const char* method, const std::string& url,
               const std::string* body, const std::string& ifNoneMatch, reply& r) {
  std::string scheme;
  if (Error err = checkURL(method, url, scheme)) return err;

  CURL* h = client.handle.get();
  transfer t;
  t.handle = h;
  t.maxBody = client.maxBody;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  setProxy(h, scheme);

  curl_slist* headers = nullptr;
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before a larger body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (!ifNoneMatch.empty())
    headers = curl_slist_append(headers, ("If-None-Match: " + ifNoneMatch).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (t.tooLarge) {
    return requestError(method, url,
                        "reply body larger than " + std::to_string(client.maxBody) + " bytes");
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.leftUnread)) {
    return requestError(method, url, curl_easy_strerror(rc));
  }
  r = std::move(t.got);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return Error();
}

}  // namespace

httpClient newHTTPClient() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  httpClient c;
  c.handle = std::unique_ptr<void, void (*)(void*)>(curl_easy_init(),
                                                    [](void* h) { curl_easy_cleanup(h); });
  CURL* h = c.handle.get();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // Without probes a connection whose far end vanished silently would hold
  // a poll for ever, as no overall time limit is set.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // A POST answered with 301, 302 or 303 is repeated as a GET.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The base URL and the path are joined as text and sent as they stand:
  // "/a/../register" stays so, for whatever sits in front to interpret.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // gzip is what the coordinator compresses polls with; a reply sent as it
  // stands is taken as well.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  return c;
}

std::optional<std::string> endpointOf(const sockaddr* addr, int64_t port) {
  if (!addr) return std::nullopt;
  unsigned char v4[4];
  if (addr->sa_family == AF_INET) {
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    // ::1 and every other IPv6 address are not carried in endpoints.
    if (!isV4Mapped(b)) return std::nullopt;
    std::memcpy(v4, b + 12, 4);
  } else {
    return std::nullopt;
  }
  if (v4[0] == 127) return std::nullopt;
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
         std::to_string(v4[3]) + ":" + std::to_string(port);
}

std::vector<std::string> localEndpoints(int64_t port) {
  std::vector<std::string> eps;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return eps;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Only interface network addresses, those that come with a prefix length.
    if (!a->ifa_netmask) continue;
    if (auto ep = endpointOf(a->ifa_addr, port)) eps.push_back(std::move(*ep));
  }
  ::freeifaddrs(list);
  return eps;
}

RegisterRequest registerRequestOf(const config& cfg, std::vector<std::string> endpoints) {
  if (endpoints.size() >= kMaxEndpoints) endpoints.resize(kMaxEndpoints - 1);
  RegisterRequest req;
  req.JoinKey = cfg.joinKey;
  req.Name = cfg.name;
  req.PublicKey = cfg.pubKey;
  req.Endpoints = std::move(endpoints);
  req.Routes = cfg.routes;
  req.ListenPort = cfg.listenPort;
  req.Profile = cfg.profile;
  return req;
}

Error registerNode(httpClient& client, const config& cfg, RegisterResponse& out) {
  RegisterRequest req = registerRequestOf(cfg, localEndpoints(cfg.listenPort));
  // Measured with the longest endpoint the coordinator could observe.
  std::vector<std::string> listed = {std::string(kLongestEndpointHost) + ":" +
                                     std::to_string(cfg.listenPort)};
  listed.insert(listed.end(), req.Endpoints.begin(), req.Endpoints.end());
  if (Error err = checkRegistration(req, std::move(listed))) return err;
  std::string body = toJSON(req);

  reply r;
  if (Error err = exchange(client, "Post", cfg.coordinator + "/register", &body, "", r)) return err;
  if (r.status != 200) return Error("coordinator returned " + logSafe(r.statusText));
  RegisterResponse reg;
  if (Error err = fromJSON(r.body, reg, kReplyLimits)) return Error(logSafe(err.message()));
  out = std::move(reg);
  return Error();
}

Error readSnapshot(std::string_view body, MeshSnapshot& snap, std::vector<leftOutPeer>& leftOut) {
  if (Error err = fromJSON(body, snap, kReplyLimits, &leftOut)) return err;
  std::erase_if(snap.Peers, [&](Peer& peer) {
    Error err = checkEntry(peer);
    if (err) leftOut.push_back({std::move(peer), err.message()});
    return bool(err);
  });
  return Error();
}

Error poll(httpClient& client, const config& cfg, const std::string& ifNoneMatch, pollReply& out) {
  out = pollReply{};
  reply r;
  if (Error err =
          exchange(client, "Get", cfg.coordinator + "/poll?pubkey=" + queryEscape(cfg.pubKey),
                   nullptr, entityTag(ifNoneMatch), r))
    return err;
  out.status = static_cast<int>(r.status);
  if (r.status == 304 && !ifNoneMatch.empty()) {
    out.notModified = true;
    return Error();
  }
  if (r.status != 200) return Error("poll returned " + logSafe(r.statusText));
  pollReply p;
  if (Error err = readSnapshot(r.body, p.snap, p.leftOut)) return Error(logSafe(err.message()));
  p.bodyBytes = r.body.size();
  p.status = out.status;
  p.etag = std::move(r.etag);
  out = std::move(p);
  return Error();
}

std::string leftOutLine(const std::vector<leftOutPeer>& leftOut) {
  if (leftOut.empty()) return "";
  const leftOutPeer& first = leftOut.front();
  // A name may be the very text that was too long: a little of it tells.
  std::string_view name = first.peer.Name;
  std::string line = leftOut.size() == 1
                         ? std::string("left out peer ")
                         : "left out " + std::to_string(leftOut.size()) + " peers, the first ";
  return line + quote(name.substr(0, 64)) + (name.size() > 64 ? "..." : "") + " (" +
         logSafe(first.peer.OverlayIP.substr(0, 64)) + "): " + first.reason;
}

}  // namespace tarvik
