/*
 * Reads one Accept-Encoding value and decides whether gzip may be sent. Each element yields a
 * coding and an integer weight, so comparisons are exact, and the highest weights for gzip,
 * identity and "*" are gathered. The verdict waits for the whole list, because one malformed
 * element refuses gzip whatever the others say.
 */
#include "coordinator/accept_encoding.h"

#include <algorithm>
#include <optional>

#include "common/ascii.h"
#include "common/digits.h"
#include "common/trim.h"
#include "coordinator/field_syntax.h"

namespace tarvik {

namespace {

// "0", "0.5", "1.000": the weight in thousandths, or nothing when malformed.
std::optional<int> weight(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  if (q.size() == 1) return whole * 1000;
  // Five characters hold the digit, the point and three decimals, so "0.5000" fails; "1." passes
  // as 1000.
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  std::string_view fraction = q.substr(2);
  if (!fraction.empty() && !isDecimal(fraction)) return std::nullopt;
  // "0.25" adds 2 * 100, then 5 * 10: 250.
  int thousandths = 0, scale = 100;
  for (char c : fraction) {
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

}  // namespace

bool admitsGzip(std::string_view value) {
  std::optional<int> gzip, identity, any;
  bool malformed = false;
  // The list syntax allows empty elements ("gzip, , br").
  forEachElement(value, [&](std::string_view element) {
    size_t semi = element.find(';');
    std::string_view coding = trimBlanks(element.substr(0, semi));
    if (!isToken(coding)) {
      malformed = true;
      return;
    }
    int q = 1000;
    if (semi != std::string_view::npos) {
      // Everything after the first semicolon is one parameter, so "q=0.5;q=1" reaches weight() as
      // "0.5;q=1" and fails.
      std::string_view param = trimBlanks(element.substr(semi + 1));
      std::optional<int> w;
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        w = weight(param.substr(2));
      if (!w) {
        malformed = true;
        return;
      }
      q = *w;
    }

    // Of two entries for one coding, the higher weight counts.
    auto take = [q](std::optional<int>& slot) { slot = slot ? std::max(*slot, q) : q; };
    if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
      take(gzip);
    } else if (equalsIgnoringCase(coding, "identity")) {
      take(identity);
    } else if (coding == "*") {
      take(any);
    }
  });
  if (malformed) return false;
  // A slot holding 0 still counts as named: "*, gzip;q=0" gives 0, not 1000.
  int gzipQ = gzip ? *gzip : any ? *any : 0;
  // Unnamed, identity is acceptable but not preferred to a coding named.
  int identityQ = identity ? *identity : any ? *any : 0;
  // A tie goes to gzip, but "*;q=0" ties at 0 and is refused.
  return gzipQ > 0 && gzipQ >= identityQ;
}

}  // namespace tarvik
