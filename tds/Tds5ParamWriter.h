#pragma once

// Writes parameter formats (PARAMFMT) and values (PARAMS) of TDS 5.0 requests into a write
// stream: one format entry per parameter, then every value in the wire form of its type.
// Every check runs before a byte is written for that parameter; a failure raises Exception
// and the request is not sent (the stream is reset by the next request).

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/Encoding.h"
#include "base/RunTimeValues.h"
#include "tds/TdsConsts.h"

namespace halvik {

class TTDSWriteMemoryStream;
struct TTDSParamRef;

// Gives a fixed-length type the nullable form and user type it is described with (INT4 ->
// INTN with user type 7, FLT8 -> FLTN with 8, ...); other types are left as they are.
void MapToNullableForm(TTDSParamRef& ref);

class TTDS5ParamWriter {
public:
    using TEncodeText = std::function<TBytes(std::string_view)>;

    // `noStatus`: the server's response capability 38 (no status byte in format entries).
    TTDS5ParamWriter(const TTdsTypeToDetailsArray& types, TEncodeText encode, bool noStatus);

    // PARAMFMT with one entry per reference (status 1 for output directions), then PARAMS.
    void Write(TTDSWriteMemoryStream& stream, std::span<const TTDSParamRef> refs, std::span<const TVariant> values);
    // One format entry with an explicit status.
    void WriteFormat(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, uint8_t status, const TVariant& value);
    void WriteValue(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, const TVariant& value);

    // The length a nullable variant is described with, by its user type.
    static int32_t VarlenSize(const TTdsTypeDatails& details, uint8_t type, int32_t userType);

private:
    void WriteText(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, const TVariant& value, int lengthKind);

    const TTdsTypeToDetailsArray& FTypes;
    TEncodeText FEncode;
    bool FNoStatus;
};

}  // namespace halvik
