#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik {

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte does not begin one (overlong forms and surrogates
// included). `s` must not be empty.
size_t decodeUTF8(std::string_view s, char32_t& cp);

}  // namespace tarvik
