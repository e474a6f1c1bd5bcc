#pragma once

// Internal to the converter modules: the compile-time routine tables of the source
// families. A family is a type with
//     template <uint16_t S, uint16_t D> static constexpr TConvertProcedure Pick();
// giving its routine from source code S to destination code D, or nullptr where it has
// none. Every code the converters serve lies below ConverterCodeSpace, so a lookup is two
// array reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dataaccess/convert/CRDataTypeMap.h"

namespace halvik {

constexpr size_t ConverterCodeSpace = 40;
using TConverterRow = std::array<TConvertProcedure, ConverterCodeSpace>;
using TConverterRows = std::array<const TConverterRow*, ConverterCodeSpace>;

template <class TFamily, uint16_t S, size_t... D>
constexpr TConverterRow MakeConverterRow(std::index_sequence<D...>) {
    return TConverterRow{TFamily::template Pick<S, static_cast<uint16_t>(D)>()...};
}

// The family's routines from source S to every destination code.
template <class TFamily, uint16_t S>
inline constexpr TConverterRow ConverterRow =
    MakeConverterRow<TFamily, S>(std::make_index_sequence<ConverterCodeSpace>{});

template <class TFamily, uint16_t... Sources>
constexpr TConverterRows MakeConverterRows() {
    static_assert(((Sources < ConverterCodeSpace) && ...), "a source code outside the tables");
    TConverterRows rows{};
    ((rows[Sources] = &ConverterRow<TFamily, Sources>), ...);
    return rows;
}

// The family's rows by source code: the listed sources have one, every other code none.
template <class TFamily, uint16_t... Sources>
inline constexpr TConverterRows ConverterRows = MakeConverterRows<TFamily, Sources...>();

// The family's routine from sourceType to destType among its listed sources; nullptr
// where it has none.
template <class TFamily, uint16_t... Sources>
TConvertProcedure FindRowConverter(uint16_t sourceType, uint16_t destType) {
    if (sourceType >= ConverterCodeSpace || destType >= ConverterCodeSpace) {
        return nullptr;
    }
    const TConverterRow* row = ConverterRows<TFamily, Sources...>[sourceType];
    return row != nullptr ? (*row)[destType] : nullptr;
}

}  // namespace halvik
