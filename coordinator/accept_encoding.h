// Whether a request's Accept-Encoding admits a gzip reply, by the rules of
// HTTP semantics: codings compared without regard to case (x-gzip is gzip),
// weights ("q=0.5") from 0 to 1 in thousandths, "*" for every coding not
// listed, and q=0 for "not acceptable".
#pragma once

#include <string_view>

namespace tarvik {

// True when gzip is acceptable (a weight above 0, by name or by "*") and not
// weighted below the identity coding, when that is weighted by name or by
// "*".
// `value` is the field's value, repeated fields joined by commas. A value
// that does not parse admits nothing but identity, as does an empty one; a
// request without the field gets identity too.
bool admitsGzip(std::string_view value);

}  // namespace tarvik
