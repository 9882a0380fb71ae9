// Fuzzes the coordinator's request-target handling: splitting a target into
// its decoded path and raw query, the query decoding that finds a poll's
// pubkey, path canonicalisation and the redirect to the canonical path.
//
// Properties: the canonical form is a fixed point; a redirect points to a
// target that, read back, is exactly the canonical path with the query kept,
// so following it never redirects again; a Location header can hold no byte
// that would end the header; and a key escaped as the agent escapes it comes
// back from the query byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/query.h"
#include "coordinator/http.h"
#include "coordinator/http_wire.h"
#include "coordinator/router.h"

namespace {

using namespace tarvik;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = "") {
  std::fprintf(stderr, "%s\n  [%.*s]\n  [%.*s]\n", what, int(a.size()), a.data(), int(b.size()),
               b.data());
  std::abort();
}

void checkCanonical(std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean.empty() || clean.front() != '/')
    fail("canonical path without a leading slash", path, clean);
  if (cleanPath(clean) != clean) fail("canonical form is not a fixed point", path, clean);
  if (clean.find("//") != std::string::npos) fail("doubled slash survives", path, clean);
  for (std::string_view dot : {"/./", "/../"})
    if ((clean + "/").find(dot) != std::string::npos) fail("dot segment survives", path, clean);
}

// Only what the HTTP parser lets through reaches the router: no controls,
// no blanks, no DEL in the target.
bool parserWouldAccept(std::string_view target) {
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return false;
  return !target.empty();
}

void checkDispatch(std::string_view target) {
  std::string path, query;
  if (!splitTarget(target, path, query)) return;
  if (path.empty() || path.front() != '/')
    fail("decoded path without a leading slash", target, path);
  checkCanonical(path);

  int handled = 0;
  const route routes[] = {
      {"/register",
       [&](const httpRequest&) {
         handled++;
         return errorReply(200, "r");
       }},
      {"/poll",
       [&](const httpRequest&) {
         handled++;
         return errorReply(200, "p");
       }},
  };
  httpRequest req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = query;
  httpResponse r = dispatch(routes, req);

  if (r.status != 301) {
    if (!r.location.empty()) fail("a location without a redirect", target, r.location);
    if (r.status == 404 && handled != 0) fail("a handled request answered 404", target);
    return;
  }
  if (handled != 0) fail("a redirect also ran the handler", target);
  for (unsigned char c : r.location)
    if (c < 0x20 || c == 0x7F) fail("control byte in Location", target, r.location);

  // Follow it: the target must read back as the canonical path and the query.
  std::string path2, query2;
  if (!splitTarget(r.location, path2, query2))
    fail("redirect target does not parse", target, r.location);
  if (path2 != cleanPath(path)) fail("redirect leads elsewhere", r.location, path2);
  if (query2 != query) fail("redirect changed the query", query, query2);
  req.path = path2;
  req.rawQuery = query2;
  if (dispatch(routes, req).status == 301) fail("redirect loop", target, r.location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes as a decoded path, a raw query and a request target.
  checkCanonical(in);
  std::string key = queryParam(in, "pubkey");
  (void)key;
  std::string path, query;
  splitTarget(in, path, query);
  if (parserWouldAccept(in)) checkDispatch(in);

  // A key of any bytes survives the agent's escaping and our decoding, also
  // behind other parameters.
  std::string escaped = queryEscape(in);
  if (queryParam("pubkey=" + escaped, "pubkey") != in) fail("key lost in decoding", in, escaped);
  if (queryParam("a=%zz&pubkey=" + escaped + "&pubkey=x", "pubkey") != in)
    fail("first valid pubkey not taken", in, escaped);

  // The path escaping used in redirects decodes back to the same path.
  if (!in.empty() && in.front() == '/') {
    std::string back, q;
    if (!splitTarget(escapePath(in), back, q) || back != in || !q.empty())
      fail("escaped path does not read back", in, escapePath(in));
  }
  return 0;
}
