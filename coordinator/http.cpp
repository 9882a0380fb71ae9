/*
 * Builds small fixed replies and does the header, query and path text work around them. The
 * functions share no state, so calls need no order. Bad input shows only in the result: no match,
 * or a skipped pair.
 */
#include "coordinator/http.h"

#include "common/query.h"
#include "common/trim.h"

namespace tarvik {

httpResponse errorReply(int status, std::string_view message) {
  httpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.nosniff = true;
  r.text.assign(message);
  r.text += '\n';
  return r;
}

httpResponse healthReply() {
  httpResponse r;
  r.contentType = "text/plain; charset=utf-8";
  r.text = "ok";
  return r;
}

httpResponse notModified(std::string etag) {
  httpResponse r;
  r.status = 304;
  r.etag = std::move(etag);
  return r;
}

bool noneMatchNames(std::string_view value, std::string_view etag, std::string_view also) {
  value = trimBlanks(value);
  if (value == "*") return true;
  // 1#entity-tag, where entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; a comma
  // may stand inside the quotes, so the list is read tag by tag.
  bool named = false, any = false;
  // A match does not end the scan: a malformed tag further on still makes the whole value name
  // nothing.
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ',' || isBlank(value[i])) {
      i++;
      continue;
    }
    if (value.substr(i, 2) == "W/") i += 2;
    if (i >= value.size() || value[i] != '"') return false;
    size_t open = i++;
    while (i < value.size() && value[i] != '"') {
      // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative.
      unsigned char c = value[i++];
      if (c < 0x21 || c == 0x7F) return false;
    }
    if (i >= value.size()) return false;
    // Keeps both quotes but not the prefix: W/"a,b" gives "a,b" with its quotes.
    std::string_view opaque = value.substr(open, ++i - open);
    if (opaque == etag || opaque == also) named = true;
    any = true;
    while (i < value.size() && isBlank(value[i]))
      i++;
    if (i < value.size() && value[i] != ',') return false;
  }
  return any && named;
}

std::string queryParam(std::string_view rawQuery, std::string_view key) {
  std::string k, v;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Without the npos case, amp + 1 wraps to 0 and the last pair repeats forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=": a=b=c gives key a, value b=c.
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!percentDecode(rawKey, true, k) || !percentDecode(rawValue, true, v)) continue;
    if (k == key) return v;
  }
  return std::string();
}

std::string escapePath(std::string_view path) {
  // "?" and "#" are not in the list, as either would end the path.
  return percentEncode(path, "-_.~/$&+,:;=@!*'()", /*blankAsPlus=*/false);
}

}  // namespace tarvik
