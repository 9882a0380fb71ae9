// What the JSON writer and reader share: how a record's table of fields
// (proto/records.h) is read.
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

namespace tarvik::json {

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
