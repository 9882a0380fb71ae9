// What the JSON writer and reader share: the choice of the SSE2 path, a short
// load for it, and how a record's table of fields (proto/records.h) is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/digits.h"
#include "proto/records.h"

// The SSE2 path where the compiler offers it, the portable one elsewhere
// (arm64 nodes); TARVIK_JSON_PORTABLE picks the portable one on x86 too, so
// both answer to the same tests.
#if defined(__SSE2__) && !defined(TARVIK_JSON_PORTABLE)
#define TARVIK_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace tarvik::json {

#if defined(TARVIK_JSON_SSE2)
template <class T>
[[gnu::always_inline]] inline T loadUnaligned(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The `n` (1 to 15) bytes at `p` in the low lanes, zeros above, built in
// registers: reading past the text is not ours to do, and a trip through a
// stack buffer would stall on store forwarding.
[[gnu::always_inline]] inline __m128i loadShort(const unsigned char* p, size_t n) {
  uint64_t lo;
  uint64_t hi = 0;
  if (n >= 8) {
    lo = loadUnaligned<uint64_t>(p);
    if (n > 8) hi = loadUnaligned<uint64_t>(p + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    // Two overlapping words; the shared bytes are equal, so OR keeps them.
    lo = loadUnaligned<uint32_t>(p) |
         (static_cast<uint64_t>(loadUnaligned<uint32_t>(p + n - 4)) << (8 * (n - 4)));
  } else {
    lo = p[0] | (static_cast<uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
  }
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}
#endif

// ---------------------------------------------------------------------------
// Fields

enum class kind { text, textList, integer, record, recordList };

template <class T>
constexpr kind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return kind::text;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return kind::textList;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return kind::integer;
  } else if constexpr (requires { typename T::value_type; }) {
    return kind::recordList;
  } else {
    return kind::record;
  }
}

template <class Record>
constexpr size_t fieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(wireFields<Record>)>>;

template <class Record, size_t I>
constexpr auto fieldAt = std::get<I>(wireFields<Record>);

// The member's type of field I.
template <class Record, size_t I>
using fieldType =
    std::remove_cvref_t<decltype(std::declval<Record&>().*(fieldAt<Record, I>.member))>;

template <class Record, size_t I>
constexpr kind fieldKind = kindOf<fieldType<Record, I>>();

// Calls f(std::integral_constant<size_t, I>) for each field index in order.
template <class Record, class F>
[[gnu::always_inline]] inline void forEachField(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>{}), ...);
  }
  (std::make_index_sequence<fieldCount<Record>>{});
}

}  // namespace tarvik::json
