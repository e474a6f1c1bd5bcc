/*
 * Turns the bytes of a TDS 5.0 answer into row formats, records, parameters and messages, and
 * builds the language, dynamic and RPC requests that bring such answers. ProcessToken takes one
 * token at a time. Format tokens fill FFieldInfos or FParamFormats, and a row format is compiled
 * at once into FPlan, the record layout and, where rows are small enough, FFastPlan. A row token
 * stops the token loop with FRowPending set, and FetchBlock then decodes rows into the caller's
 * records and arena. Values can be read only after their formats, as rows and parameters carry no
 * types of their own.
 */
#include "tds/Tds5CommandContext.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "net/CRVio.h"
#include "tds/Tds5ParamWriter.h"
#include "tds/Tds5Protocol.h"
#include "tds/Tds5SqlText.h"
#include "tds/TdsValues.h"

namespace halvik {

namespace {

// VioFormat fills these texts by position, so a changed placeholder needs the same change at each
// throw that uses it.
const char* const STokenBelowMinimal = "Token %.2X below minimal";
const char* const SUnknownToken = "Unknown Token %.2X";
const char* const STokenNotImplemented = "Token %.2X Not implemented yet";
const char* const SUnknownSqlType = "Unknown Sql type %X";
const char* const SColNumExceeds = "ColNum %d exceeds columns";
const char* const SUnknownEedStatus = "Unknown EedStatus %X";
const char* const SParamIdx = "ParamIdx %d param is pdInput or wrong index";
const char* const SUnacceptableLength = "Unacceptable length %d";
const char* const STypeNotDefined = "Type %d not defined yet";
const char* const SStatusParam = "Finally we got Status param!!! Analyze it.";
const char* const SBrokenLength = "Broken packet, data length %d exceeds field length %d";
const char* const SBrokenExactLength = "Broken packet, data length %d does not match field length %d";
const char* const SBrokenToken = "Broken packet, token %.2X is longer than its length";
const char* const SBrokenEedParams = "Broken packet, token %.2X where the %s of an EED's parameters is expected";
const char* const SBrokenFormatChange = "Broken packet, a new row format inside a result";
const char* const SBrokenNumericFormat = "Broken packet, numeric format with precision %d and scale %d";
const char* const SUnknownFieldType = "Unknown FieldInfo.TdsFieldType %d";
const char* const SEmptySql = "No SQL statement provided";

constexpr uint32_t ParamStatusFollows = 0x08;
// The most a buffer grows ahead of the bytes read into it. A value of 150000 bytes is taken as
// 65536, 65536 and 18928.
constexpr size_t LongValueChunk = 65536;
// Formats reserved before they are read; more grow the vector as they arrive.
constexpr size_t FormatsReservedAhead = 64;

// Token codes the dispatch knows but does not read.
constexpr uint8_t kNotImplemented[] = {0x21, 0x22, 0x71, 0x7C, 0xA0, 0xA1, 0xA3, 0xA6,
                                       0xA7, 0xA8, 0xAC, 0xD3, 0xE6, 0xED};

// Chooses between two error texts: a token found here is refused as not implemented, another
// unhandled one as unknown. Both end in an exception, as the length of such a token's data is not
// worked out here.
bool IsNotImplemented(uint8_t token) {
    return std::find(std::begin(kNotImplemented), std::end(kNotImplemented), token) != std::end(kNotImplemented);
}

// The fixed type a sized variant stands for, by its length; 0 for a length it has not.
struct TSizedType {
    // Variant and Length together are the key, the other three the result: MoneyNType of 4 bytes
    // gives Money4Type with precision 10 and scale 4, of 8 bytes MoneyType with precision 19.
    uint8_t Variant;
    uint8_t Length;
    uint8_t Fixed;
    int16_t Precision;
    int16_t Scale;
};
// Signed and unsigned 8-byte integers differ in precision because 2^63 - 1 has 19 decimal digits
// and 2^64 - 1 has 20.
constexpr TSizedType kSizedTypes[] = {
    {tdstype::IntNType, 1, tdstype::Int1Type, 3, 0},       {tdstype::IntNType, 2, tdstype::Int2Type, 5, 0},
    {tdstype::IntNType, 4, tdstype::Int4Type, 10, 0},      {tdstype::IntNType, 8, tdstype::Int8Type, 19, 0},
    {tdstype::UIntNType, 1, tdstype::UInt1Type, 3, 0},     {tdstype::UIntNType, 2, tdstype::UInt2Type, 5, 0},
    {tdstype::UIntNType, 4, tdstype::UInt4Type, 10, 0},    {tdstype::UIntNType, 8, tdstype::UInt8Type, 20, 0},
    {tdstype::BitNType, 1, tdstype::BitType, 1, 0},        {tdstype::FltNType, 4, tdstype::Flt4Type, 7, 0},
    {tdstype::FltNType, 8, tdstype::Flt8Type, 15, 0},      {tdstype::MoneyNType, 4, tdstype::Money4Type, 10, 4},
    {tdstype::MoneyNType, 8, tdstype::MoneyType, 19, 4},   {tdstype::DateTimNType, 4, tdstype::DateTim4Type, 16, 0},
    {tdstype::DateTimNType, 8, tdstype::DateTimeType, 23, 3},
};

// The result points into the static table and is never freed. A pair with no entry, such as
// IntNType with length 3, gives nullptr, which ReadDataLength turns into an exception.
const TSizedType* FindSizedType(uint8_t variant, int32_t length) {
    for (const TSizedType& t : kSizedTypes) {
        if (t.Variant == variant && t.Length == length) {
            return &t;
        }
    }
    return nullptr;
}

// The value lengths a format admits exactly: sized variants and the date/time kinds whose
// decoders read a fixed number of bytes. 0 when any length up to the field length is fine.
int32_t ExactValueLength(const TTDSFieldInfo& field) {
    const TTdsTypeDatails& d = *field.TypeDetails;
    // ReadDataLength replaces the TdsType of a sized variant by its fixed type but leaves
    // TypeDetails at the variant. The flag therefore still holds here, and the format's own length
    // is the one non-null length allowed.
    if (d.IsSizedVariant) {
        return field.Length;
    }
    switch (field.TdsType) {
        case tdstype::DateNType:
        case tdstype::TimeNType:
            // The same lengths ReadDataLength forces on these fields, whatever length the format
            // stated. The two places have to change together.
            return 4;
        case tdstype::BigDateTimeNType:
        case tdstype::BigTimeNType:
            return 8;
        default:
            return 0;
    }
}

// Takes off one '@' at most, so that "@id" and "id" compare equal whichever side wrote the prefix.
// An empty name stays empty and "@@x" becomes "@x".
std::string StripParamPrefix(std::string name) {
    if (!name.empty() && name[0] == '@') {
        name.erase(0, 1);
    }
    return name;
}

// The user type counts as well as the type, because UTF-16 text may arrive under a binary type
// whose details say nothing of text. Accepts a field without TypeDetails.
bool IsUtf16Field(const TTDSFieldInfo& field) {
    return (field.TypeDetails != nullptr && field.TypeDetails->IsUnicode) || field.UserType == 34 ||
           field.UserType == 35 || field.UserType == 36;
}

}  // namespace

TTDS5CommandContext::TTDS5CommandContext(TTDS5Protocol* protocol)
    : TTDSCommandContext(protocol), FProtocol5(protocol) {
    // The TypeDetails of every format read here are pointers into this table, found by the type
    // byte, so the table has to outlive the formats.
    FTypeDetails = &AseTypeDetails();
}

TTDS5CommandContext::~TTDS5CommandContext() = default;

const Encoding& TTDS5CommandContext::ServerEncoding() const {
    // With no TDS 5.0 protocol attached the text helpers fall back to UTF-8, which makes them
    // plain copies.
    return FProtocol5 != nullptr ? FProtocol5->ServerEncoding() : Encoding::UTF8();
}

TBytes TTDS5CommandContext::EncodeForServer(std::string_view text) const {
    const Encoding& enc = ServerEncoding();
    // 65001 is the code page of UTF-8. The text already has that form, so its bytes go out
    // unchanged, malformed sequences included.
    if (enc.CodePage() == 65001) {
        return TBytes(text.begin(), text.end());
    }
    return enc.GetBytes(text);
}

// The reverse of EncodeForServer, with the same shortcut for UTF-8: names, messages and character
// values pass through here on their way to the caller.
std::string TTDS5CommandContext::DecodeForClient(std::span<const uint8_t> bytes) const {
    const Encoding& enc = ServerEncoding();
    if (enc.CodePage() == 65001) {
        return std::string(bytes.begin(), bytes.end());
    }
    return enc.GetAnsiString(bytes);
}

std::string TTDS5CommandContext::DecodeStringValue(const TTDSFieldInfo& field, std::span<const uint8_t> data) const {
    if (IsUtf16Field(field)) {
        // Two bytes make one unit and an odd last byte is dropped: 5 bytes give two units. The
        // units are read as little endian whatever the byte order of the host.
        std::u16string wide(data.size() / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i) {
            wide[i] = static_cast<char16_t>(LoadLE16(data.data() + 2 * i));
        }
        return UTF8Encode(wide);
    }
    return DecodeForClient(data);
}

// ---------------------------------------------------------------- token dispatch

void TTDS5CommandContext::Detach() {
    // FPositionMap holds indexes into FParamRefs, so the two are emptied together. The callbacks
    // go first, so that no later value can reach the former owner through them.
    FCallbacks = TTDSValueCallbacks();
    FParamRefs.clear();
    FPositionMap.clear();
    TTDSCommandContext::Detach();
}

// The token byte must already be in FCurrentToken, as ReadEedParams arranges before each of its
// calls. A stop of true hands control back at a row or at the end of a result; otherwise the token
// has been read to its last byte.
void TTDS5CommandContext::ProcessToken(bool& stop) {
    stop = false;
    const uint8_t token = FCurrentToken;
    if (token < 0x20) {
        throw Exception(VioFormat(STokenBelowMinimal, token));
    }
    // FRowPending describes this token alone, while the other two flags stay set once a row has
    // come; ReadRowFormat clears FRowsSeen for the next result.
    FRowPending = token == tdstoken::Row;
    FRowsSeen = FRowsSeen || FRowPending;
    FHasRow = FHasRow || FRowPending;
    if (FRowPending && !FCancelSent) {
        stop = true;  // the row is read by FetchRow
        return;
    }
    TTDSReadMemoryStream& s = ReadStream();
    // Bits 4 and 5 of the token tell how its data is delimited. 0xD3 gives 13 & 3 = 1, data sized
    // by earlier formats; 0x7C gives 7 & 3 = 3, a fixed size; 0xA3 gives 10 & 3 = 2, a length in
    // front; 0x40 gives 0, which is refused.
    switch ((token >> 4) & 3) {
        case 1:
            if (token == tdstoken::Row) {
                // Only while a cancel is drained: read and drop.
                FCells.resize(FFieldInfos.size());
                ReadRow(FCells, true);
                FRowPending = false;
            } else if (token == tds5token::Params) {
                ReadParams();
            } else if (IsNotImplemented(token)) {
                throw Exception(VioFormat(STokenNotImplemented, token));
            } else {
                throw Exception(VioFormat(SUnknownToken, token));
            }
            return;
        case 3:
            if (token == tdstoken::Done || token == tdstoken::DoneProc || token == tdstoken::DoneInProc) {
                ReadDone(stop);
            } else if (token == tds5token::ReturnStatus) {
                // Kept until the whole answer is read; SendRPC then passes it to the parameter
                // that stands for the procedure's result.
                FReturnStatus = s.ReadSignedInteger();
            } else if (IsNotImplemented(token)) {
                throw Exception(VioFormat(STokenNotImplemented, token));
            } else {
                throw Exception(VioFormat(SUnknownToken, token));
            }
            return;
        case 2:
            break;
        default:
            throw Exception(VioFormat(SUnknownToken, token));
    }

    if (IsNotImplemented(token)) {
        throw Exception(VioFormat(STokenNotImplemented, token));
    }
    int64_t length;
    // The length field itself has three widths: one byte for MSG, four for the wide formats and
    // two for the rest. A wrong width here would put every later token out of step.
    if (token == tds5token::Msg) {
        length = s.ReadByte();
    } else if (token == tds5token::ParamFmt2 || token == tds5token::RowFmt2) {
        length = s.ReadLongLength();
    } else {
        length = s.ReadWord();
    }
    // Taken after the length field, so that the length counts the body alone: a body of 10 bytes
    // that starts at 103 ends at 113.
    const int64_t start = s.Position();
    int64_t end = start + length;
    bool eedParams = false;
    TTDSServerErrorContext eedMessage;
    switch (token) {
        case tds5token::RowFmt:
            ReadRowFormat(false);
            break;
        case tds5token::RowFmt2:
            ReadRowFormat(true);
            break;
        case tds5token::ParamFmt:
            ReadParamFormats(false);
            break;
        case tds5token::ParamFmt2:
            ReadParamFormats(true);
            break;
        case tds5token::TabName:
            ReadTabName(length);
            break;
        case tds5token::ColInfo:
            ReadColInfo();
            break;
        case tds5token::OrderBy:
            ReadOrderBy(length);
            break;
        case tds5token::Msg:
            HALVIK_ASSERT(FProtocol5 != nullptr, "MSG without a TDS 5.0 protocol");
            FProtocol5->ReadMsg(s);
            break;
        case tds5token::Error:
        case tds5token::Info:
            ReadErrorToken();
            break;
        case tds5token::LoginAck:
            HALVIK_ASSERT(FProtocol5 != nullptr, "LOGINACK without a TDS 5.0 protocol");
            FProtocol5->ReadLoginAck(s, length);
            break;
        case tds5token::Capability:
            HALVIK_ASSERT(FProtocol5 != nullptr, "CAPABILITY without a TDS 5.0 protocol");
            FProtocol5->ReadCapability(s, length);
            break;
        case tds5token::EnvChange:
            HALVIK_ASSERT(FProtocol5 != nullptr, "ENVCHANGE without a TDS 5.0 protocol");
            FProtocol5->ReadEnvChange(s, length);
            break;
        case tds5token::Eed:
            eedParams = ReadEed(eedMessage);
            break;
        case tds5token::Control:
        case tds5token::Dynamic:
            break;  // its bytes are skipped below
        default:
            throw Exception(VioFormat(SUnknownToken, token));
    }
    // A reader must stay inside its token: reading past the length means a malformed token.
    const int64_t position = s.Position();
    if (position > end) {
        throw Exception(VioFormat(SBrokenToken, token));
    }
    // Bytes a reader left over are passed here, which lets readers ignore trailing parts they have
    // no use for. A reader that stops at 110 of 113 leaves 3 to skip, and the next token starts in
    // the right place.
    if (position < end) {
        s.Skip(end - position);
    }
    // The parameters of an EED are tokens of their own behind its stated length, so they can be
    // read only now that the stream stands at its end. The message is added last, once their text
    // has been joined to it.
    if (token == tds5token::Eed) {
        if (eedParams) {
            ReadEedParams(eedMessage);
        }
        AddEedMessage(std::move(eedMessage));
    }
}

void TTDS5CommandContext::ReadRowFormat(bool wide) {
    TTDSReadMemoryStream& s = ReadStream();
    FRowsSeen = false;
    const uint16_t count = s.ReadWord();
    // A format of no columns leaves the former formats, plan and layout in force.
    if (count == 0) {
        return;
    }
    FHasRowFormat = true;
    // The formats grow as they are read: a count the token's bytes cannot hold costs no more
    // than the bytes that came.
    FFieldInfos.clear();
    FFieldInfos.reserve(std::min<size_t>(count, FormatsReservedAhead));
    // The wide form names the table of each column itself, so the list starts afresh. For the
    // narrow form the list comes from TABNAME tokens and is not touched here.
    if (wide) {
        FTableNames.clear();
    }
    for (uint16_t i = 0; i < count; ++i) {
        TTDSFieldInfo& f = FFieldInfos.emplace_back();
        f.Index = i;
        f.Ordinal = i;
        if (!wide) {
            f.Name = DecodeForClient(s.ReadBVarBytes());
        } else {
            f.Name = DecodeForClient(s.ReadBVarBytes());
            // The database and the owner of the column's table: two owners' tables of one
            // name are two tables.
            TTDSTableName table;
            table.Catalog = DecodeForClient(s.ReadBVarBytes());
            table.Schema = DecodeForClient(s.ReadBVarBytes());
            table.Name = DecodeForClient(s.ReadBVarBytes());
            const std::string column = DecodeForClient(s.ReadBVarBytes());
            // A column without a label shows the name of the column it comes from. An expression
            // may have neither, and its name then stays empty.
            if (!column.empty() && f.Name.empty()) {
                f.Name = column;
            }
            // The label may name another column of the table (select b as id): positioned
            // writes and key reads go by the column the value comes from.
            f.BaseColumnName = column;
            if (!table.Name.empty()) {
                // Each table is listed once, and TableIndex counts from 1 so that 0 can mean no
                // table: columns from the tables a, b, a get the indexes 1, 2, 1.
                auto it = std::find(FTableNames.begin(), FTableNames.end(), table);
                if (it == FTableNames.end()) {
                    FTableNames.push_back(std::move(table));
                    // push_back may move the list's storage, so the iterator is taken anew before
                    // the index is worked out from it.
                    it = FTableNames.end() - 1;
                }
                f.TableIndex = static_cast<int32_t>(it - FTableNames.begin()) + 1;
            }
        }
        // Has to come before the next test, as it sets TypeDetails, which decides whether a table
        // name follows in the stream.
        ReadColumnFormat(f, wide);
        if (f.TypeDetails->HasTableName) {
            f.ClassName = DecodeForClient(s.ReadUSVarBytes());
        }
        s.Skip(s.ReadByte());  // locale
    }
    // Compiled after the last column, since every slot's offset depends on the number of columns
    // and on the sizes before it.
    BuildDecodePlan();
}

// ---------------------------------------------------------------- the fast row path

void TTDS5CommandContext::BuildDecodePlan() {
    // FetchBlock compares this counter before and after the token loop to notice a row format that
    // arrived in the middle of a block.
    ++FFormatsRead;
    FPlan.clear();
    FLayout.Slots.assign(FFieldInfos.size(), TTDSColumnSlot{});
    // A record is one null byte per column, then the slots in column order, packed without
    // alignment. For columns of 4 fixed bytes, 2 fixed bytes and a varchar the slots begin at 3, 7
    // and 9, so slots have to be read with memcpy and not through typed pointers.
    uint32_t offset = static_cast<uint32_t>(FFieldInfos.size());  // the null bytes come first
    for (size_t i = 0; i < FFieldInfos.size(); ++i) {
        const TTDSFieldInfo& f = FFieldInfos[i];
        const TTdsTypeDatails& d = *f.TypeDetails;
        TTDSColumnSlot& slot = FLayout.Slots[i];
        TDecodeStep step{TDecodeOp::opFixed, static_cast<uint16_t>(i), offset, static_cast<uint32_t>(f.Length)};
        // These types have no length byte in the row and so cannot be null there.
        if (d.LengthKind == 0) {
            slot = {offset, static_cast<uint32_t>(f.Length), TTDSSlotKind::skFixed};
        } else if (ExactValueLength(f) != 0) {
            // On the wire this is one length byte followed by nothing, for null, or by exactly
            // Size bytes. The test comes before the others because sized variants also have a
            // LengthKind of 1.
            step.Op = TDecodeOp::opExact;
            step.Size = static_cast<uint32_t>(ExactValueLength(f));
            slot = {offset, step.Size, TTDSSlotKind::skFixed};
        } else if (d.IsDecimal) {
            // The slot holds a length byte and room for the longest number, whatever the column's
            // own length is. step.Size stays at the column's length and serves as the limit for
            // incoming values.
            step.Op = TDecodeOp::opNumeric;
            slot = {offset, 1 + MaxNumericLength, TTDSSlotKind::skNumeric};
        } else {
            step.Op = d.HasTextPointer          ? TDecodeOp::opTextPointer
                      : d.LengthKind == 1       ? TDecodeOp::opVarByte
                      : d.LengthKind == 2       ? TDecodeOp::opVarWord
                                                : TDecodeOp::opLong;
            // The record holds just a span, an offset and a length; the bytes lie in the arena, or
            // in FLongValues for very long values. This keeps every record the same size.
            slot = {offset, sizeof(TTDSValueSpan), TTDSSlotKind::skSpan};
        }
        offset += slot.Size;
        // A run of fixed columns is read with one copy.
        if (step.Op == TDecodeOp::opFixed && !FPlan.empty() && FPlan.back().Op == TDecodeOp::opFixed &&
            FPlan.back().Offset + FPlan.back().Size == step.Offset) {
            // The joined step keeps the index of its first column. In the layout above, columns 0
            // and 1 become one step of 6 bytes at offset 3, as 3 + 4 is the offset of the second.
            FPlan.back().Size += step.Size;
        } else {
            FPlan.push_back(step);
        }
    }
    FLayout.RecordSize = offset;
    BuildFastPlan();
}

// Works all or nothing: one step the fast path cannot take leaves FFastPlan empty, and FetchBlock
// then sends each row through DecodeRowInto. The byte counts are the most a row can take, which is
// what lets the decoder leave out checks inside a row.
void TTDS5CommandContext::BuildFastPlan() {
    FFastPlan.clear();
    FFastRowBytes = 0;
    FFastArenaBytes = 0;
    // Rows of a bounded size only: long and text-pointer values take the careful path.
    constexpr uint32_t MaxFastRowBytes = 8192;
    // Summed in 64 bits, so that large column sizes cannot wrap around below the limit.
    uint64_t rowBytes = 0;
    uint64_t arenaBytes = 0;
    // Sizes of 1, 2, 4 and 8 bytes copy with one move each.
    auto sized = [](TFastOp base, uint32_t size) {
        // Relies on TFastOp listing the operations for 1, 2, 4, 8 and N bytes next to each other
        // in this order. A size of 4 gives shift 2, so opFixed1 becomes opFixed4; a size of 3
        // gives 4 and lands on opFixedN.
        const int shift = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4;
        return static_cast<TFastOp>(static_cast<uint8_t>(base) + shift);
    };
    for (size_t i = 0; i < FPlan.size(); ++i) {
        const TDecodeStep& step = FPlan[i];
        TFastStep fast{TFastOp::opFixedN, 0, step.Column, 1, step.Offset, step.Size};
        switch (step.Op) {
            case TDecodeOp::opFixed: {
                // The columns of a run: up to the next step's first column. Counted by column,
                // not by offset, as a column of no bytes (the null type) shares its offset with
                // the next one.
                const size_t end = i + 1 < FPlan.size() ? FPlan[i + 1].Column : FLayout.Slots.size();
                const auto columns = static_cast<uint16_t>(end - step.Column);
                fast.Columns = columns;
                // A run of several columns gets its own operation because it clears several null
                // bytes; a total of 16 bytes can still be copied with a constant size.
                fast.Op = columns == 1       ? sized(TFastOp::opFixed1, step.Size)
                          : step.Size == 16 ? TFastOp::opRun16
                                            : TFastOp::opRunN;
                rowBytes += step.Size;
                break;
            }
            case TDecodeOp::opExact:
                fast.Op = sized(TFastOp::opExact1, step.Size);
                // The 1 is the length byte in front of the value.
                rowBytes += 1 + step.Size;
                break;
            case TDecodeOp::opNumeric:
                fast.Op = TFastOp::opNumeric;
                // Limit is what the decoder tests the length byte against. Capping it at
                // MaxNumericLength keeps the value inside its slot.
                fast.Limit = static_cast<uint8_t>(std::min<uint32_t>(step.Size, MaxNumericLength));
                rowBytes += 1 + MaxNumericLength;
                break;
            case TDecodeOp::opVarByte:
                fast.Op = TFastOp::opVarByte;
                // One length byte cannot announce more than 255 bytes, so a larger column size
                // would needlessly raise the worst case of the row.
                fast.Size = std::min<uint32_t>(step.Size, 255);
                rowBytes += 1 + fast.Size;
                arenaBytes += fast.Size;
                break;
            case TDecodeOp::opVarWord:
                fast.Op = TFastOp::opVarWord;
                fast.Size = std::min<uint32_t>(step.Size, 65535);
                rowBytes += 2 + fast.Size;
                arenaBytes += fast.Size;
                break;
            case TDecodeOp::opLong:
            case TDecodeOp::opTextPointer:
                // The byte counts were set to 0 at the start and get their sums only at the end,
                // so no half-made plan is left behind.
                FFastPlan.clear();
                return;
        }
        // The worst case of a row has to lie within one page for the fast path to start on it, so
        // a plan for wider rows would hardly ever run.
        if (rowBytes > MaxFastRowBytes) {
            FFastPlan.clear();
            return;
        }
        FFastPlan.push_back(fast);
    }
    if (!FFastPlan.empty()) {
        // The decoder has no step counter: this last step is what ends a row, and without it the
        // decoder would run off the plan.
        FFastPlan.push_back(TFastStep{TFastOp::opRowEnd, 0, 0, 0, 0, 0});
    }
    FFastRowBytes = static_cast<uint32_t>(rowBytes);
    FFastArenaBytes = static_cast<uint32_t>(arenaBytes);
}

// Decodes one row whose token byte is already taken, step by step through the stream's own reads,
// so the row may cross the end of a page. Variable-length bytes are put into the arena from `used`
// on, and `used` moves past them.
void TTDS5CommandContext::DecodeRowInto(uint8_t* record, std::vector<uint8_t>& arena, size_t& used) {
    TTDSReadMemoryStream& s = ReadStream();
    // Clears the null bytes but not the slots. The slot of a null column keeps whatever the buffer
    // held before, so the null byte must be tested first.
    std::memset(record, 0, FFieldInfos.size());
    auto appendSpan = [&](uint8_t* slot, uint32_t length) {
        const size_t at = used;
        // Grows with the bytes that arrive: a false length never allocates its whole size.
        size_t done = 0;
        while (done < length) {
            const size_t chunk = std::min<size_t>(LongValueChunk, length - done);
            if (arena.size() < at + done + chunk) {
                // Doubling keeps the number of moves small. Spans hold offsets and not pointers,
                // so those already written stay right when the arena moves.
                arena.resize(std::max(arena.size() * 2, at + done + chunk));
            }
            s.Read(std::span<uint8_t>(arena.data() + at + done, chunk));
            done += chunk;
        }
        used = at + length;
        const TTDSValueSpan span{static_cast<uint32_t>(at), length};
        std::memcpy(slot, &span, sizeof(span));
    };
    // A long value read in pieces into a storage of its own (see LongValueMark): the pieces
    // grow with the bytes that arrive, and nothing is copied again when the arena grows.
    auto readAside = [&](uint8_t* slot, uint32_t length) {
        RefPtr<TCRBlobData> value = MakeShared<TCRBlobData>();
        // The piece buffer is a member and is reused, so a row of many long values does not
        // allocate it again for each.
        FLongChunk.resize(LongValueChunk);
        size_t done = 0;
        while (done < length) {
            const size_t chunk = std::min<size_t>(LongValueChunk, length - done);
            s.Read(std::span<uint8_t>(FLongChunk.data(), chunk));
            value->Write(static_cast<uint32_t>(done), static_cast<uint32_t>(chunk), FLongChunk.data());
            done += chunk;
        }
        // The mark takes the place of the offset, and the second field is then an index into
        // FLongValues and not a length. A reader of the record has to test for the mark before it
        // uses either field.
        const TTDSValueSpan span{LongValueMark, static_cast<uint32_t>(FLongValues.size())};
        FLongValues.push_back(std::move(value));
        std::memcpy(slot, &span, sizeof(span));
    };
    auto readLong = [&](uint8_t* slot, uint32_t length) {
        if (length > LongValueAside) {
            readAside(slot, length);
        } else {
            appendSpan(slot, length);
        }
    };
    // Values of 1, 2, 4 and 8 bytes through the stream's inline typed reads.
    auto readFixed = [&](uint8_t* slot, uint32_t size) {
        switch (size) {
            case 1:
                *slot = s.ReadByte();
                break;
            case 2: {
                const uint16_t v = s.ReadWord();
                std::memcpy(slot, &v, 2);
                break;
            }
            case 4: {
                const uint32_t v = s.ReadInteger();
                std::memcpy(slot, &v, 4);
                break;
            }
            case 8: {
                const uint64_t v = s.ReadInt64();
                std::memcpy(slot, &v, 8);
                break;
            }
            default:
                s.Read(std::span<uint8_t>(slot, size));
                break;
        }
    };
    auto tooLong = [&](uint32_t length, const TDecodeStep& step) {
        throw Exception(VioFormat(SBrokenLength, static_cast<int>(length), static_cast<int>(step.Size)));
    };
    // The order of the steps is the order of the values in the stream, so no step may be left out,
    // even for a column nobody wants.
    for (const TDecodeStep& step : FPlan) {
        uint8_t* slot = record + step.Offset;
        s.BeginItem(tdstoken::Row, static_cast<int32_t>(step.Column));
        switch (step.Op) {
            case TDecodeOp::opFixed:
                readFixed(slot, step.Size);
                break;
            case TDecodeOp::opExact: {
                const uint8_t length = s.ReadByte();
                // One byte decides between the three outcomes: with a size of 4, a 0 means null, a
                // 4 is followed by the value, and anything else is refused before more is read.
                if (length == 0) {
                    record[step.Column] = 1;
                } else if (length != step.Size) {
                    throw Exception(VioFormat(SBrokenExactLength, length, static_cast<int>(step.Size)));
                } else {
                    readFixed(slot, length);
                }
                break;
            }
            case TDecodeOp::opNumeric: {
                const uint8_t length = s.ReadByte();
                if (length == 0) {
                    record[step.Column] = 1;
                    break;
                }
                if (length > step.Size || length > MaxNumericLength) {
                    tooLong(length, step);
                }
                // The length goes in front of the digits in the slot, as a number may be shorter
                // than its column allows. Bytes past that length are not cleared.
                slot[0] = length;
                s.Read(std::span<uint8_t>(slot + 1, length));
                break;
            }
            case TDecodeOp::opVarByte:
            case TDecodeOp::opVarWord:
            case TDecodeOp::opLong: {
                const uint32_t length = step.Op == TDecodeOp::opVarByte   ? s.ReadByte()
                                        : step.Op == TDecodeOp::opVarWord ? s.ReadWord()
                                                                          : s.ReadLongLength();
                // For these three kinds a length of 0 means null, so an empty value cannot be told
                // from null here. Values with a text pointer differ, see below.
                if (length == 0) {
                    record[step.Column] = 1;
                    break;
                }
                // Tested before any byte of the value is taken, so a false length neither fills
                // the arena nor moves the stream into the next value.
                if (length > step.Size) {
                    tooLong(length, step);
                }
                if (step.Op == TDecodeOp::opLong) {
                    s.BeginLongValue(length);
                    readLong(slot, length);
                } else {
                    appendSpan(slot, length);
                }
                break;
            }
            case TDecodeOp::opTextPointer: {
                const uint8_t pointer = s.ReadByte();
                if (pointer == 0) {
                    record[step.Column] = 1;
                    break;
                }
                // Steps over the pointer's bytes and 8 more: a pointer of 16 bytes skips 24.
                s.Skip(static_cast<int64_t>(pointer) + 8);
                // With a pointer present a length of 0 is an empty value and not null: the null
                // byte stays 0 and the span gets length 0.
                const uint32_t length = s.ReadLongLength();
                if (length > step.Size) {
                    tooLong(length, step);
                }
                s.BeginLongValue(length);
                readLong(slot, length);
                break;
            }
        }
    }
}

// Bytes a fast decoder may read or write beyond a value's end: variable-length values are
// copied in 16-byte pieces, numerics as a whole 17-byte slot.
constexpr int32_t FastSlack = 16;

namespace {

// A malformed value met by the fast row path: the rows before the failing one are whole, the
// stream stands at the value, and the arena keeps the bytes of the rows before.
[[noreturn, gnu::cold, gnu::noinline]] void FailFastRow(TTDSReadMemoryStream& s, int32_t consumed, size_t at,
                                                        size_t& used, size_t rowsBefore, size_t& count,
                                                        const char* format, uint32_t length, uint32_t size) {
    // The outputs are set before the throw because FetchBlock reads them in its handler: the count
    // decides whether the error is thrown at once or kept behind the whole rows.
    used = at;
    count = rowsBefore;
    s.Consume(consumed);
    throw Exception(VioFormat(format, static_cast<int>(length), static_cast<int>(size)));
}

// Rows that surely fit from here on, so that the checks of the records, the page and the
// arena are made once for them: the rows left, the rows whose most bytes (and token) lie
// within `pageLeft`, the rows whose most arena bytes lie within `arenaLeft`. At least 1.
size_t SureRows(size_t rowsLeft, size_t pageLeft, size_t rowBytes, size_t arenaLeft, size_t arenaRowBytes) {
    // The division counts the rows that can follow the first and still start in time, the + 1 is
    // the first itself. With 50 bytes per row and 200 left, 200 / 51 + 1 = 4: rows start at 0, 51,
    // 102 and 153 at the latest.
    size_t sure = std::min(rowsLeft, pageLeft / (rowBytes + 1) + 1);
    // Rows without variable-length values use no arena, so it sets no limit, and the test also
    // keeps the division from meeting a zero.
    if (arenaRowBytes != 0) {
        sure = std::min(sure, arenaLeft / arenaRowBytes + 1);
    }
    return sure;
}

}  // namespace

// Decodes as many rows as lie wholly in the current page, starting with one whose token is already
// taken. On return FRowPending tells why it ended: false at a token that is not a row, true if the
// token of one more row is taken but that row is not decoded. `count` and `used` go on from the
// caller's values.
void TTDS5CommandContext::DecodeRowsInPage(uint8_t* records, size_t& count, size_t maxRows,
                                           std::vector<uint8_t>& arena, size_t& used) {
    TTDSReadMemoryStream& s = ReadStream();
    const uint8_t* const start = s.PageWindow();
    const size_t window = static_cast<size_t>(s.PageWindowSize());
    // A row, the next token byte and the slack must lie in the page: rows start at `last` at most.
    const size_t need = static_cast<size_t>(FFastRowBytes) + 1 + FastSlack;
    // Too small a window changes nothing, and FetchBlock then gives the row to the careful path.
    if (count >= maxRows || window < need) {
        return;
    }
    // For a window of 4096 and rows of at most 100 bytes, `need` is 117 and `last` is start +
    // 3979. One test of the start covers every read of that row, the next token byte and the
    // slack.
    const uint8_t* const last = start + (window - need);
    const size_t recordSize = FLayout.RecordSize;
    const size_t arenaNeed = static_cast<size_t>(FFastArenaBytes) + FastSlack;
    const TFastStep* const plan = FFastPlan.data();
    uint8_t* const recordsEnd = records + maxRows * recordSize;
    // A cancel is seen once a page: after one, the page's next row token is left to the token
    // loop, as no row token matches 0x100.
    const unsigned rowToken = FCancelSent.load(std::memory_order_relaxed) ? 0x100u : tdstoken::Row;
    // Locals throughout, none of them captured: the byte stores into records may alias any
    // field or reference, and the loop keeps its state in registers.
    const uint8_t* p = start;
    uint8_t* record = records + count * recordSize;
    size_t at = used;
    // Makes room for one row at its longest, plus the slack, before the limit below is taken;
    // otherwise that subtraction could go below zero.
    if (arena.size() < at + arenaNeed) {
        arena.resize(std::max(arena.size() * 2, at + arenaNeed));
    }
    // The arena has room for a row while `at` stays at or below this.
    size_t arenaLimit = arena.size() - arenaNeed;
    uint8_t* heap = arena.data();
    const size_t rowBytes = FFastRowBytes;
    const size_t arenaRowBytes = FFastArenaBytes;
    size_t sure = SureRows(maxRows - count, static_cast<size_t>(last - p), rowBytes, arenaLimit - at, arenaRowBytes);
    // The failing row's record tells how many rows before it are whole. The loop's state goes
    // by value: a reference to it would keep it out of registers.
    auto fail = [&s, &used, &count, start, records, recordSize](const uint8_t* row, size_t arenaUsed,
                                                                const uint8_t* where, const char* format,
                                                                uint32_t length, uint32_t size) {
        FailFastRow(s, static_cast<int32_t>(where - start), arenaUsed, used,
                    static_cast<size_t>(row - records) / recordSize, count, format, length, size);
    };
    // Copies the bytes of a fixed step (N bytes; 0: the step's size).
    auto copy = [&]<size_t N>(const TFastStep& step) {
        if constexpr (N == 0) {
            CopyRowBytes(record + step.Offset, p, step.Size);
            p += step.Size;
        } else {
            std::memcpy(record + step.Offset, p, N);
            p += N;
        }
    };
    // A one-column fixed step, and a run of fixed columns (their null bytes cleared together).
    auto fixed = [&]<size_t N>(const TFastStep& step) {
        // Each step writes its own null byte, as nothing clears them for the whole row first the
        // way DecodeRowInto does.
        record[step.Column] = 0;
        copy.template operator()<N>(step);
    };
    auto run = [&]<size_t N>(const TFastStep& step) {
        ClearNullBytes(record + step.Column, step.Columns);
        copy.template operator()<N>(step);
    };
    // A sized value of exactly N bytes after its length byte (0: null).
    auto exact = [&]<size_t N>(const TFastStep& step) {
        const uint8_t length = *p;
        // The match is tested first as the usual case. N is known when compiling, so the copy
        // needs no call or loop.
        if (length == N) {
            record[step.Column] = 0;
            std::memcpy(record + step.Offset, p + 1, N);
            p += 1 + N;
        } else if (length == 0) {
            record[step.Column] = 1;
            p += 1;
        } else {
            fail(record, at, p, SBrokenExactLength, length, static_cast<uint32_t>(N));
        }
    };
    // A value of 1 or 2 length bytes, copied into the arena in 16-byte pieces.
    auto variable = [&]<bool Word>(const TFastStep& step) {
        // Two bytes may be read without a test of the page end, since a row in hand has its worst
        // case inside the page.
        const uint32_t length = Word ? LoadLE16(p) : *p;
        p += Word ? 2 : 1;
        // One comparison for both the null (0 wraps around) and a length too long.
        if (length - 1 >= step.Size) [[unlikely]] {
            if (length != 0) {
                fail(record, at, p - (Word ? 2 : 1), SBrokenLength, length, step.Size);
            }
            // The span in the slot stays unwritten for a null and `at` does not move, so a null
            // takes no room in the arena.
            record[step.Column] = 1;
            return;
        }
        record[step.Column] = 0;
        // Whole pieces are copied and `at` moves by the true length alone. A value of 40 bytes
        // copies 48, at 0, 16 and 32, and the next value overwrites the 8 extra. The slack in
        // `need` and `arenaNeed` covers what is read and written past the end.
        uint8_t* const to = heap + at;
        std::memcpy(to, p, FastSlack);
        if (length > FastSlack) {
            std::memcpy(to + FastSlack, p + FastSlack, FastSlack);
            for (uint32_t done = 2 * FastSlack; done < length; done += FastSlack) {
                std::memcpy(to + done, p + done, FastSlack);
            }
        }
        const TTDSValueSpan span{static_cast<uint32_t>(at), length};
        std::memcpy(record + step.Offset, &span, sizeof(span));
        at += length;
        p += length;
    };
    // Each step jumps straight to the next one's code (one indirect jump per step, no loop
    // test); opRowEnd closes the row and starts the plan again. In the order of TFastOp.
    static const void* const ops[] = {
        &&fixed1, &&fixed2, &&fixed4, &&fixed8, &&fixedN, &&run16, &&runN,
        &&exact1, &&exact2, &&exact4, &&exact8, &&exactN,
        &&numeric, &&varByte, &&varWord, &&rowEnd,
    };
    // Checks the number of entries but not their order: a new operation has to take the same place
    // in TFastOp and in this table.
    static_assert(std::size(ops) == static_cast<size_t>(TFastOp::opRowEnd) + 1);
    // FetchBlock calls this with a plan that is not empty, so there is a first step to look at.
    const void* const first = ops[static_cast<uint8_t>(plan->Op)];
    const TFastStep* step = plan;
    // The rows ahead are read next: ask for them early (a hint, never a fault past the page).
    __builtin_prefetch(p + 512);
    goto *first;
fixed1:
    fixed.template operator()<1>(*step);
    // Moving on before the operation is read is safe at each step but the last, and the last is
    // opRowEnd, whose code goes back to the start of the plan instead.
    goto *ops[static_cast<uint8_t>((++step)->Op)];
fixed2:
    fixed.template operator()<2>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
fixed4:
    fixed.template operator()<4>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
fixed8:
    fixed.template operator()<8>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
fixedN:
    fixed.template operator()<0>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
run16:
    run.template operator()<16>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
runN:
    run.template operator()<0>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
exact1:
    exact.template operator()<1>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
exact2:
    exact.template operator()<2>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
exact4:
    exact.template operator()<4>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
exact8:
    exact.template operator()<8>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
// Like the sized versions, but the size comes from the step, for exact values of other than 1, 2,
// 4 or 8 bytes.
exactN: {
    const uint8_t length = *p;
    if (length == 0) {
        record[step->Column] = 1;
    } else if (length != step->Size) {
        fail(record, at, p, SBrokenExactLength, length, step->Size);
    } else {
        record[step->Column] = 0;
        std::memcpy(record + step->Offset, p + 1, length);
    }
    // Serves both outcomes: a null has length 0 and moves past the length byte alone.
    p += 1 + length;
    goto *ops[static_cast<uint8_t>((++step)->Op)];
}
numeric: {
    const uint32_t length = *p;
    // One comparison for both the null (0 wraps around) and a length too long.
    if (length - 1 >= step->Limit) [[unlikely]] {
        if (length != 0) {
            fail(record, at, p, SBrokenLength, length, step->Size);
        }
        record[step->Column] = 1;
        p += 1;
    } else {
        record[step->Column] = 0;
        // The whole slot in one copy; bytes past the length are not the value's.
        std::memcpy(record + step->Offset, p, 1 + MaxNumericLength);
        p += 1 + length;
    }
    goto *ops[static_cast<uint8_t>((++step)->Op)];
}
varByte:
    variable.template operator()<false>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
varWord:
    variable.template operator()<true>(*step);
    goto *ops[static_cast<uint8_t>((++step)->Op)];
rowEnd:
    record += recordSize;
    // The next token: another row is taken here, anything else goes to the token loop.
    if (*p != rowToken) {
        FRowPending = false;
        goto done;
    }
    // This row token is taken now, so from here on FRowPending, still true, speaks for a row that
    // has not been decoded.
    ++p;
    // The three limits are looked at again only when the rows counted as sure are used up. Rows
    // shorter than their worst case leave room over, so the new count is often above zero again.
    if (--sure == 0) [[unlikely]] {
        // Leaves with the next row's token already taken. FetchBlock decodes that row by the
        // careful path or, if the records are full, on its next call.
        if (record == recordsEnd || p > last) {
            goto done;
        }
        // Growing may move the arena, so the pointer into it and the limit are both taken anew.
        // The offsets in the spans already written stay right.
        if (at > arenaLimit) {
            arena.resize(std::max(arena.size() * 2, at + arenaNeed));
            arenaLimit = arena.size() - arenaNeed;
            heap = arena.data();
        }
        sure = SureRows(static_cast<size_t>(recordsEnd - record) / recordSize, static_cast<size_t>(last - p),
                        rowBytes, arenaLimit - at, arenaRowBytes);
    }
    __builtin_prefetch(p + 512);
    step = plan;
    goto *first;
done:
    used = at;
    count = static_cast<size_t>(record - records) / recordSize;
    // The stream learns of the progress here, in one step for the whole page. Until then it still
    // stands at the start, which is why FailFastRow has to consume the bytes itself before it
    // throws.
    s.Consume(static_cast<int32_t>(p - start));
}

// Fills `records` with as many rows as fit or have come and returns their number. The lock is held
// for the whole block. It uses the fast path within a page, the careful path for rows the page
// does not surely hold, and the token loop for what lies between rows.
size_t TTDS5CommandContext::FetchBlock(std::span<uint8_t> records, std::vector<uint8_t>& arena,
                                       const std::atomic<bool>* stop) {
    std::scoped_lock lock(RowLock());
    // An error met after whole rows in an earlier block is thrown here, before anything more is
    // read, so the caller sees it after the rows it followed.
    if (FBlockError != nullptr) {
        std::rethrow_exception(TakeBlockError());
    }
    CheckInStep();
    const size_t recordSize = FLayout.RecordSize;
    // Long values live until the next call: an index into this list in the records of an earlier
    // block has no meaning after this line.
    FLongValues.clear();
    // With no layout there are no rows to read, and the division below would be by zero.
    if (recordSize == 0) {
        arena.clear();
        return 0;
    }
    // Room for part of a record is not used: 1000 bytes with records of 300 give 3 rows.
    const size_t maxRows = records.size() / recordSize;
    TTDSReadMemoryStream& s = ReadStream();
    size_t count = 0;
    // Arena bytes in use. The arena keeps its size between blocks (it only grows), so that no
    // block pays for filling it again.
    size_t used = 0;
    // A server that sends another row format before the result's DONE would have the rows
    // after it decoded into records of the first layout: a malformed answer. The block's rows
    // are not delivered either, as the layout that describes them is gone.
    const uint64_t format = FFormatsRead;
    auto tokens = [&] {
        ProcessTokens();
        if (FFormatsRead != format) {
            // Makes the handler below throw this error at once, as it keeps an error for later
            // when the count is above 0.
            count = 0;
            throw Exception(SBrokenFormatChange);
        }
    };
    try {
        while (count < maxRows && FRowPending && !FResultEnded) {
            // A stop is honoured after the first row and not before it, so a stopped call still
            // brings the caller forward by a row instead of returning an empty block.
            if (count > 0 && stop != nullptr && stop->load(std::memory_order_acquire)) [[unlikely]] {
                break;
            }
            if (!FFastPlan.empty()) {
                DecodeRowsInPage(records.data(), count, maxRows, arena, used);
                // The page's rows ended at some other token; the loop then goes on if that leads
                // to another row.
                if (!FRowPending) {
                    tokens();
                    continue;
                }
                // The token of the next row may already be taken. FRowPending stays set, and the
                // next call starts with that row.
                if (count == maxRows) {
                    break;
                }
            }
            // The row's bytes may end past what has arrived: the wait for them may stop here.
            s.MarkItem(tdstoken::Row, 0);
            DecodeRowInto(records.data() + count * recordSize, arena, used);
            ++count;
            FRowPending = false;
            // The next token is most often another row: take it here without the token loop.
            if (!FCancelSent && s.HasMoreData() && s.PeekByte() == tdstoken::Row) {
                s.MarkToken();
                s.ReadByte();
                FRowPending = true;
                continue;
            }
            tokens();
        }
    } catch (...) {
        // With no whole row to deliver the error goes straight to the caller; keeping it would
        // return 0 and look like the end of the result.
        if (count == 0) {
            throw;
        }
        // The tokens after a row (an error of the server, most often) failed: the rows before
        // are whole and go to the caller first.
        FBlockError = std::current_exception();
    }
    return count;
}

// Reads status, user type, type and length in the order they are sent. The two forms of the format
// differ here in the width of the status alone: four bytes or one.
void TTDS5CommandContext::ReadColumnFormat(TTDSFieldInfo& field, bool wideStatus) {
    TTDSReadMemoryStream& s = ReadStream();
    field.Status = wideStatus ? s.ReadInteger() : s.ReadByte();
    field.UserType = s.ReadSignedInteger();
    field.IsTimestamp = field.UserType == 80;
    field.TdsType = s.ReadByte();
    field.TypeDetails = &(*FTypeDetails)[field.TdsType];
    // A table entry without a name marks a type byte that is not supported. It is refused before
    // ReadDataLength, which could not know how many length bytes to take and would lose its place
    // in the stream.
    if (field.TypeDetails->TdsTypeName.empty()) {
        throw Exception(VioFormat(SUnknownSqlType, field.TdsType));
    }
    ReadDataLength(field);
}

// Works for columns and parameters alike. UserType, TdsType and TypeDetails must be set before the
// call, as they decide which bytes follow; on return Length, TdsType, Precision and Scale are in
// the form the decoders use.
void TTDS5CommandContext::ReadDataLength(TTDSFieldInfo& field) {
    TTDSReadMemoryStream& s = ReadStream();
    const TTdsTypeDatails& d = *field.TypeDetails;
    switch (d.LengthKind) {
        case 1: {
            field.Length = s.ReadByte();
            if (d.IsSizedVariant) {
                // INTN of the unsigned user types (unsigned smallint, int, bigint) is unsigned.
                uint8_t variant = field.TdsType;
                if (variant == tdstype::IntNType &&
                    (field.UserType == 44 || field.UserType == 45 || field.UserType == 46)) {
                    variant = tdstype::UIntNType;
                }
                // IntNType of 8 bytes becomes Int8Type with precision 19; with user type 46 it is
                // looked up as UIntNType and becomes UInt8Type with precision 20.
                const TSizedType* sized = FindSizedType(variant, field.Length);
                if (sized == nullptr) {
                    throw Exception(VioFormat(SUnacceptableLength, field.Length));
                }
                // TdsType changes but TypeDetails does not: the type tells how to decode the
                // value, the details still tell that a length byte comes before it in the row.
                field.TdsType = sized->Fixed;
                field.Precision = sized->Precision;
                field.Scale = sized->Scale;
                break;
            }
            switch (field.TdsType) {
                case tdstype::DateNType:
                    // Whatever length the server stated, the decoders of these two types take 4
                    // bytes.
                    field.Length = 4;
                    break;
                case tdstype::TimeNType:
                    field.Length = 4;
                    field.Scale = 3;
                    break;
                case tdstype::BigDateTimeNType:
                case tdstype::BigTimeNType:
                    // These types send one more byte, the scale, after the length. It has to be
                    // taken before the locale that follows in the format.
                    field.Scale = s.ReadByte();
                    field.Length = 8;
                    break;
                case tdstype::VarBinaryType:
                case tdstype::VarCharType:
                case tdstype::BinaryType:
                case tdstype::CharType:
                case tdstype::DecimalNType:
                case tdstype::NumericNType:
                    break;
                default:
                    throw Exception(VioFormat(STypeNotDefined, field.TdsType));
            }
            break;
        }
        case 2:
            field.Length = s.ReadWord();
            break;
        case 3:
            field.Length = static_cast<int32_t>(s.ReadLongLength());
            break;
        default:
            // No length is sent for these types, so it comes from the type table.
            field.Length = d.MaxLength;
            break;
    }
    if (d.IsDecimal) {
        field.Precision = s.ReadByte();
        field.Scale = s.ReadByte();
        // These bounds protect the fast and the careful path alike, whose numeric slots have room
        // for MaxNumericLength bytes. A precision of 5 with a scale of 7 is refused too.
        if (field.Precision > MaxNumericPrecision || field.Scale > field.Precision ||
            field.Length > MaxNumericLength) {
            throw Exception(VioFormat(SBrokenNumericFormat, field.Precision, field.Scale));
        }
    }
    // A column sent with the fixed type does not pass through the sized table, so its scale is set
    // here.
    if (field.TdsType == tdstype::DateTim4Type) {
        field.Scale = 0;
    } else if (field.TdsType == tdstype::DateTimeType) {
        field.Scale = 3;
    }
}

void TTDS5CommandContext::ReadTabName(int64_t length) {
    TTDSReadMemoryStream& s = ReadStream();
    const TBytes name = s.ReadBVarBytes();
    // The 1 is the name's own length byte: a token of 12 bytes with a name of 8 leaves 3.
    const int64_t rest = length - static_cast<int64_t>(name.size()) - 1;
    if (FProtocol5 != nullptr && FProtocol5->ServerMajorVersion() > 14 && rest > 0) {
        s.Skip(s.ReadByte());
    }
    // The order of arrival matters: ReadColInfo refers to these entries by their place, counted
    // from 1.
    FTableNames.push_back({{}, {}, DecodeForClient(name)});
}

// Expects one entry per column. Each entry names its column itself, so the order of the entries
// need not be that of the columns, but the formats must have been read before.
void TTDS5CommandContext::ReadColInfo() {
    TTDSReadMemoryStream& s = ReadStream();
    for (size_t i = 0; i < FFieldInfos.size(); ++i) {
        const uint8_t number = s.ReadByte();
        if (number == 0 || number > FFieldInfos.size()) {
            // Numbers count from 1 on the wire and from 0 in the message: with 3 columns a number
            // of 4 is reported as 3.
            throw Exception(VioFormat(SColNumExceeds, static_cast<int>(number) - 1));
        }
        TTDSFieldInfo& f = FFieldInfos[number - 1];
        const uint8_t table = s.ReadByte();
        // A table number with no entry in the list means no table.
        f.TableIndex = table <= FTableNames.size() ? table : 0;
        const uint8_t status = s.ReadByte();
        f.IsExpression = (status & 0x04) != 0;
        f.IsKey = (status & 0x08) != 0;
        f.IsHidden = (status & 0x10) != 0;
        // The name is present just when this bit is set, and skipping the read would shift all
        // later entries. A status of 0x28 marks a key column whose name follows.
        if ((status & 0x20) != 0) {
            f.BaseColumnName = DecodeForClient(s.ReadBVarBytes());
        }
    }
}

// Each entry is one byte, so the token's length is also the number of entries. A number outside
// the columns is passed over here, while ReadColInfo refuses it.
void TTDS5CommandContext::ReadOrderBy(int64_t count) {
    TTDSReadMemoryStream& s = ReadStream();
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t number = s.ReadByte();
        if (number != 0 && number <= FFieldInfos.size()) {
            FFieldInfos[number - 1].IsOrderBy = true;
        }
    }
}

// Fills the message from the token's own bytes and returns whether parameters follow. The caller
// must read those after the end of this token and before anything else.
bool TTDS5CommandContext::ReadEed(TTDSServerErrorContext& message) {
    TTDSReadMemoryStream& s = ReadStream();
    message.Number = s.ReadSignedInteger();
    message.State = s.ReadByte();
    message.Severity = s.ReadByte();
    s.Skip(s.ReadByte());  // SQL state
    const uint8_t status = s.ReadByte();
    s.ReadWord();  // transaction state
    message.Message = DecodeForClient(s.ReadUSVarBytes());
    message.ServerName = DecodeForClient(s.ReadBVarBytes());
    message.ProcName = DecodeForClient(s.ReadBVarBytes());
    message.Line = s.ReadWord();
    // A status other than 0, 1 and 2 leaves it unknown whether parameters follow, so the reader
    // gives up rather than guess where the next token starts.
    if (status == 0 || status == 2) {
        return false;
    }
    if (status == 1) {
        return true;
    }
    throw Exception(VioFormat(SUnknownEedStatus, status));
}

void TTDS5CommandContext::ReadEedParams(TTDSServerErrorContext& message) {
    // The parameters go to an own list for this message only.
    const bool savedMode = FOwnParamMode;
    // An EED can arrive between the format and the values of the command's own parameters.
    // ReadParamFormats would overwrite these lists, so they are set aside and put back whether the
    // reading ends well or throws.
    std::vector<TTDSParamRef> savedRefs = std::move(FReceivedRefs);
    std::vector<TTDSReceivedParam> savedParams = std::move(FOwnParams);
    TTDSFieldInfos savedFormats = std::move(FParamFormats);
    // In this mode ReadParams fills FOwnParams and does not call the caller's callbacks, so a
    // message's parameters never land in the command's.
    FOwnParamMode = true;
    FReceivedRefs.clear();
    FOwnParams.clear();
    auto restore = [&] {
        FOwnParamMode = savedMode;
        FReceivedRefs = std::move(savedRefs);
        FOwnParams = std::move(savedParams);
        FParamFormats = std::move(savedFormats);
    };
    try {
        bool stop = false;
        // An EED whose status announces parameters is followed by their PARAMFMT and PARAMS.
        FCurrentToken = ReadStream().ReadByte();
        if (FCurrentToken != tds5token::ParamFmt) {
            throw Exception(VioFormat(SBrokenEedParams, FCurrentToken, "PARAMFMT"));
        }
        ProcessToken(stop);
        FCurrentToken = ReadStream().ReadByte();
        if (FCurrentToken != tds5token::Params) {
            throw Exception(VioFormat(SBrokenEedParams, FCurrentToken, "PARAMS"));
        }
        ProcessToken(stop);
        for (const TTDSReceivedParam& p : FOwnParams) {
            // A value without a name would say little in the message text, so it is left out.
            if (p.Name.empty()) {
                continue;
            }
            std::string text;
            try {
                // A value that cannot be shown as text leaves just its name in the message; a
                // failure here must not hide the server's error.
                text = p.Value.IsNull() ? std::string() : p.Value.AsString();
            } catch (const Exception&) {
            }
            if (!message.Message.empty()) {
                message.Message += '\n';
            }
            // Each parameter gets a line of its own: a message "Bad row" with a parameter id of 5
            // becomes "Bad row", a line break and "id: 5".
            message.Message += p.Name + ": " + text;
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void TTDS5CommandContext::ReadParamFormats(bool wide) {
    TTDSReadMemoryStream& s = ReadStream();
    const uint16_t count = s.ReadWord();
    // As the row formats: grown as they are read.
    FParamFormats.clear();
    FParamFormats.reserve(std::min<size_t>(count, FormatsReservedAhead));
    // The server's own parameters replace the lists of the format before, so that entry i of both
    // lists belongs to format i below.
    if (FOwnParamMode) {
        FReceivedRefs.clear();
        FOwnParams.clear();
    }
    for (uint16_t i = 0; i < count; ++i) {
        TTDSFieldInfo& f = FParamFormats.emplace_back();
        f.Name = StripParamPrefix(DecodeForClient(s.ReadBVarBytes()));
        f.ParamStatus = wide ? s.ReadInteger() : s.ReadByte();
        f.Index = i;
        f.Ordinal = i;
        f.UserType = s.ReadSignedInteger();
        f.TdsType = s.ReadByte();
        f.TypeDetails = &(*FTypeDetails)[f.TdsType];
        if (f.TypeDetails->TdsTypeName.empty()) {
            throw Exception(VioFormat(SUnknownSqlType, f.TdsType));
        }
        ReadDataLength(f);
        if (f.TypeDetails->HasTableName) {
            // The name of the table is of no use for a parameter, but its bytes have to be passed
            // to reach the locale.
            s.Skip(s.ReadWord());
        }
        s.Skip(s.ReadByte());  // locale
        // Grows both lists in step with the formats, one entry each per round, so that one index
        // serves all three.
        if (FOwnParamMode) {
            TTDSParamRef& ref = FReceivedRefs.emplace_back();
            FOwnParams.emplace_back();
            ref.Name = f.Name;
            ref.Index = i;
            ref.DataLength = f.Length;
            ref.DataType = f.TdsType;
            ref.UserType = f.UserType;
            // The server's own parameters have no direction of ours: never "input".
            ref.Direction = TTDSParamDirection::pdUnknown;
            FOwnParams[i].Name = f.Name;
            FOwnParams[i].DataType = f.TdsType;
            FOwnParams[i].UserType = f.UserType;
        }
    }
}

// The token carries neither a count nor types: the values follow the formats of the last parameter
// format token, one for each.
void TTDS5CommandContext::ReadParams() {
    FParamCells.resize(FParamFormats.size());
    TTDSReadMemoryStream& s = ReadStream();
    for (size_t i = 0; i < FParamFormats.size(); ++i) {
        const TTDSFieldInfo& f = FParamFormats[i];
        TTDSCellValue& cell = FParamCells[i];
        s.BeginItem(tds5token::Params, static_cast<int32_t>(i));
        if (FOwnParamMode) {
            int32_t target = -1;
            // A named value goes to the entry of that name, an unnamed one to the entry at its
            // position; the first of several equal names wins.
            if (f.Name.empty()) {
                target = i < FReceivedRefs.size() ? static_cast<int32_t>(i) : -1;
            } else {
                for (size_t j = 0; j < FReceivedRefs.size(); ++j) {
                    if (FReceivedRefs[j].Name == f.Name) {
                        target = static_cast<int32_t>(j);
                        break;
                    }
                }
            }
            if (target < 0 || FReceivedRefs[static_cast<size_t>(target)].Direction == TTDSParamDirection::pdInput) {
                throw Exception(VioFormat(SParamIdx, target));
            }
            ReadParamValue(f, cell, false);
            FOwnParams[static_cast<size_t>(target)].Value = CellToVariant(f, cell);
            continue;
        }
        int32_t target = -1;
        if (f.Name.empty()) {
            // FPositionMap leads from the position of a returned value to the parameter it belongs
            // to; SendRPC and the marker parsing of SendLanguage fill it.
            target = i < FPositionMap.size() ? FPositionMap[i] : -1;
        } else {
            for (size_t j = 0; j < FParamRefs.size(); ++j) {
                // The format's name has already lost its prefix, so the reference's name must lose
                // it too before they are compared.
                if (StripParamPrefix(FParamRefs[j].Name) == f.Name) {
                    target = static_cast<int32_t>(j);
                    break;
                }
            }
            if (target < 0 && i < FPositionMap.size()) {
                target = FPositionMap[i];  // unnamed arguments: the server names its own parameters
            }
        }
        // Read even when no parameter takes it, since the next value starts where this one ends.
        ReadParamValue(f, cell, false);
        if (target >= 0 && static_cast<size_t>(target) < FParamRefs.size() &&
            FParamRefs[static_cast<size_t>(target)].Direction != TTDSParamDirection::pdInput) {
            StoreCommandParam(target, f, cell);
        }
    }
}

// Passes the values of a parameter token from `item` on without keeping them. A negative item
// starts at the first value. Null values and lengths are still looked at, as they are the only way
// to find where each value ends.
void TTDS5CommandContext::SkipItems(uint8_t token, int32_t item) {
    if (token != tds5token::Params) {
        TTDSCommandContext::SkipItems(token, item);
        return;
    }
    TTDSReadMemoryStream& s = ReadStream();
    TTDSCellValue cell;
    for (size_t i = static_cast<size_t>(std::max(item, 0)); i < FParamFormats.size(); ++i) {
        s.BeginItem(tds5token::Params, static_cast<int32_t>(i));
        ReadParamValue(FParamFormats[i], cell, true);
    }
}

// The null flag is reported for null and non-null values alike, so a parameter that was null
// before is cleared of it before the new value comes. Either callback may be unset.
void TTDS5CommandContext::StoreCommandParam(int32_t refIndex, const TTDSFieldInfo& field, const TTDSCellValue& cell) {
    const TTDSParamRef& ref = FParamRefs[static_cast<size_t>(refIndex)];
    if (FCallbacks.SetNull) {
        FCallbacks.SetNull(ref.Index, ref.ItemIndex, cell.IsNull);
    }
    if (!cell.IsNull && FCallbacks.SetValue) {
        FCallbacks.SetValue(ref.Index, ref.ItemIndex, CellToVariant(field, cell));
    }
}

void TTDS5CommandContext::ReadDone(bool& stop) {
    TTDSReadMemoryStream& s = ReadStream();
    const uint16_t status = s.ReadWord();
    const uint16_t transaction = s.ReadWord();
    const uint32_t count = s.ReadInteger();
    ProcessDone(status, transaction, count);
    // Tells a result with rows from a statement that just counts or reports, and so decides below
    // whether this token ends something the caller wants to see.
    const bool hasColumns = FHasRowFormat && !FFieldInfos.empty();
    const bool statementEnd = FCurrentToken == tdstoken::Done || FCurrentToken == tdstoken::DoneProc;
    if (FEachResult) {
        const bool counted = (status & tdsdone::Count) != 0;
        // When results are handed out one by one, a statement without columns still counts as one
        // if it has a row count, an error or a message. The end of a statement inside a procedure
        // does not, unless it had columns.
        stop = hasColumns || (statementEnd && (counted || (status & tdsdone::Error) != 0 ||
                                               FInfoSinceBoundary || !FMessages.empty()));
        if (stop) {
            FAtBoundary = true;
            FInfoSinceBoundary = false;
            // -1 stands for no count at all, which differs from a statement that touched 0 rows.
            FResultCount = counted ? static_cast<int64_t>(count) : -1;
        }
        return;
    }
    // At the end of a statement the answer stops just if it had columns; otherwise reading goes on
    // to the next statement's tokens.
    if (statementEnd) {
        stop = hasColumns;
    } else if (hasColumns && s.HasMoreData()) {
        // Inside a procedure the reading stops if another row format follows. Otherwise it goes
        // on, so that the return status and output parameters after the last result are read too.
        // The token is looked at, not taken.
        const uint8_t next = s.PeekByte();
        stop = next == tds5token::RowFmt || next == tds5token::RowFmt2;
    }
}

void TTDS5CommandContext::AddEedMessage(TTDSServerErrorContext message) {
    // Informational messages go to the info event at once; errors merge into one record.
    if (message.Severity <= 10) {
        AddServerMessage(std::move(message));
        return;
    }
    if (FMessages.empty()) {
        FMessages.push_back(std::move(message));
    } else {
        TTDSServerErrorContext& record = FMessages.front();
        // An error of severity 14 followed by one of 16 gives the second's number, line and
        // procedure, with both texts in order of arrival. At equal severity the first keeps its
        // identity.
        if (message.Severity > record.Severity) {
            // The record takes the identity of its most severe message.
            record.Number = message.Number;
            record.State = message.State;
            record.Line = message.Line;
            record.ProcName = message.ProcName;
            record.ServerName = message.ServerName;
            record.Severity = message.Severity;
        }
        if (!record.Message.empty()) {
            record.Message += '\n';
        }
        record.Message += message.Message;
    }
    TTDSServerErrorContext& record = FMessages.front();
    // Lets callers recognise a duplicate key by its number even when the server sent none with the
    // text.
    if (record.Number == 0 && record.Message.find("duplicate key") != std::string::npos) {
        record.Number = 2627;
    }
}

// ---------------------------------------------------------------- values

void TTDS5CommandContext::ReadParamValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool skip) {
    TTDSReadMemoryStream& s = ReadStream();
    const TTdsTypeDatails& d = *field.TypeDetails;
    if ((field.ParamStatus & ParamStatusFollows) != 0) {
        s.ReadByte();
        throw Exception(SStatusParam);
    }
    bool textPointer = false;
    if (d.HasTextPointer) {
        const uint8_t pointer = s.ReadByte();
        if (pointer == 0) {
            cell.IsNull = true;
            cell.Value.clear();
            return;
        }
        s.Skip(static_cast<int64_t>(pointer) + 8);  // the text pointer and the timestamp
        textPointer = true;
    }
    uint32_t length;
    switch (d.LengthKind) {
        case 1:
            length = s.ReadByte();
            break;
        case 2:
            length = s.ReadWord();
            break;
        case 3:
            length = s.ReadLongLength();  // refuses a length with bit 31 set
            break;
        default:
            length = static_cast<uint32_t>(field.Length);
            break;
    }
    // A length of 0 means null, except after a text pointer, where it is an empty value, and for
    // types that send no length at all.
    if (length == 0 && !textPointer && d.LengthKind != 0) {
        cell.IsNull = true;
        cell.Value.clear();
        return;
    }
    // The maximum with 0 keeps a negative field length from turning into a huge limit in the
    // unsigned comparison.
    if (length > static_cast<uint32_t>(std::max(field.Length, 0))) {
        throw Exception(VioFormat(SBrokenLength, static_cast<int>(length), field.Length));
    }
    // A second test, as the first allows shorter values: 2 bytes for a 4-byte integer pass above
    // and are refused here.
    const int32_t exact = ExactValueLength(field);
    if (exact != 0 && length != static_cast<uint32_t>(exact)) {
        throw Exception(VioFormat(SBrokenExactLength, static_cast<int>(length), exact));
    }
    cell.IsNull = false;
    if (d.LengthKind == 3 || textPointer) {
        s.BeginLongValue(length);
    }
    if (skip) {
        s.Skip(length);
        return;
    }
    if (d.LengthKind == 3) {
        ReadLongValue(cell, length, false);
        return;
    }
    // The length is at most what a byte or a word can state, or the fixed size of the type, so the
    // buffer can be sized at once without the piecewise growth of ReadLongValue.
    cell.Value.resize(length);
    s.Read(std::span<uint8_t>(cell.Value.data(), length));
}

void TTDS5CommandContext::ReadLongValue(TTDSCellValue& cell, uint32_t length, bool) {
    // The buffer grows with the bytes that arrive: a false length in a short response never
    // allocates its whole size.
    cell.Value.clear();
    size_t done = 0;
    while (done < length) {
        const size_t chunk = std::min<size_t>(LongValueChunk, length - done);
        cell.Value.resize(done + chunk);
        ReadStream().Read(std::span<uint8_t>(cell.Value.data() + done, chunk));
        done += chunk;
    }
}

// Decodes by the type left by ReadDataLength, which has turned sized variants into fixed types, so
// each number has a case of its own size here.
TVariant TTDS5CommandContext::CellToVariant(const TTDSFieldInfo& field, const TTDSCellValue& cell) const {
    if (cell.IsNull) {
        return TVariant::Null();
    }
    const std::span<const uint8_t> data(cell.Value);
    const uint8_t* p = data.data();
    // The loads below read a fixed number of bytes without looking at the size, so every one of
    // them needs this test first.
    auto need = [&](size_t size) {
        if (data.size() != size) {
            throw Exception(VioFormat(SBrokenExactLength, static_cast<int>(data.size()), static_cast<int>(size)));
        }
    };
    switch (field.TdsType) {
        case tdstype::NullType:
            return TVariant::Null();
        case tdstype::ImageType:
        case tdstype::VarBinaryType:
        case tdstype::BinaryType:
        case tdstype::LongBinaryType:
        case tdstype::BlobType:
            // Text sent under a binary type. For 34, 35 and 36 DecodeStringValue reads UTF-16,
            // while 25 is not in that list and goes by the type details or the server's encoding.
            if (field.UserType == 34 || field.UserType == 35 || field.UserType == 36 || field.UserType == 25) {
                return TVariant(DecodeStringValue(field, data));
            }
            return TVariant(std::vector<uint8_t>(data.begin(), data.end()));
        case tdstype::TextType:
        case tdstype::VarCharType:
        case tdstype::CharType:
        case tdstype::LongCharType:
        case tdstype::UniTextType:
        case tdstype::XmlType:
            return TVariant(DecodeStringValue(field, data));
        case tdstype::Int1Type:
        case tdstype::UInt1Type:
            need(1);
            return TVariant(static_cast<uint8_t>(p[0]));  // tinyint is unsigned (0..255)
        case tdstype::SInt1Type:
            need(1);
            return TVariant(static_cast<int8_t>(p[0]));
        case tdstype::BitType:
            need(1);
            return TVariant(p[0] != 0);
        case tdstype::Int2Type:
            need(2);
            return TVariant(static_cast<int16_t>(LoadLE16(p)));
        case tdstype::Int4Type:
            need(4);
            return TVariant(static_cast<int32_t>(LoadLE32(p)));
        case tdstype::Int8Type:
            need(8);
            return TVariant(static_cast<int64_t>(LoadLE64(p)));
        case tdstype::UInt2Type:
            need(2);
            return TVariant(LoadLE16(p));
        case tdstype::UInt4Type:
            need(4);
            return TVariant(LoadLE32(p));
        case tdstype::UInt8Type:
            need(8);
            return TVariant(LoadLE64(p));
        case tdstype::DateTim4Type:
        case tdstype::DateTimeType:
        case tdstype::DateTimNType:
        case tdstype::DateType:
        case tdstype::DateNType:
        case tdstype::TimeType:
        case tdstype::TimeNType:
        case tdstype::BigDateTimeNType:
        case tdstype::BigTimeNType:
            // The type goes along with the bytes, because the layouts of the date and time types
            // differ even where their lengths agree.
            return TVariant::Date(DecodeDateTime(field.TdsType, data));
        case tdstype::MoneyType:
        case tdstype::MoneyNType:
        case tdstype::Money4Type:
            return TVariant::Currency(DecodeMoney(data));
        case tdstype::Flt4Type:
            need(4);
            return TVariant(std::bit_cast<float>(LoadLE32(p)));
        case tdstype::Flt8Type:
            need(8);
            return TVariant(std::bit_cast<double>(LoadLE64(p)));
        case tdstype::DecimalNType:
        case tdstype::NumericNType:
            // This user type is given out as a double, which holds about 15 to 17 digits; other
            // numerics stay in decimal form and keep all of theirs.
            if (field.UserType == 8) {
                return TVariant(DecodeNumericAsDouble(field.Precision, field.Scale, data));
            }
            return TVariant(DecodeNumericAsBcd(field.Precision, field.Scale, data));
        default:
            throw Exception(VioFormat(SUnknownFieldType, field.TdsType));
    }
}

// ---------------------------------------------------------------- requests

void TTDS5CommandContext::SendLanguage(bool schemaOnly) {
    FBlockError = nullptr;  // an earlier answer's
    // Emptied even when no parameters are sent, so that ReadParams cannot assign values by the
    // positions of an earlier statement.
    FPositionMap.clear();
    if (FSQL.empty()) {
        throw Exception(SEmptySql);
    }
    // The text as it is where nothing changes it: no copy of a long statement on its way.
    std::string rewritten;
    std::string_view text = FSQL;
    if (!FParamRefs.empty()) {
        // Rewrites the parameter markers and records in FPositionMap which parameter each one
        // stands for.
        rewritten = ParseParamMarkers(FSQL, FParamRefs, FPositionMap);
        text = rewritten;
    }
    if (schemaOnly) {
        rewritten = SchemaOnlyText(text);
        // The view may have pointed into the string that was just replaced, so it has to be set
        // again.
        text = rewritten;
    }
    TBytes encoded;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (ServerEncoding().CodePage() != 65001) {
        // `encoded` is declared outside this block because `bytes` refers to its storage until the
        // packet is written.
        encoded = EncodeForServer(text);
        bytes = encoded;
    }
    TTDSWriteMemoryStream& w = WriteStream();
    w.Clear();
    // Leaves room for the packet header in front of the tokens.
    w.Skip(tdspacket::HeaderSize);
    w.WriteByte(tds5token::Language);
    // The length counts the status byte as well as the text: a statement of 20 bytes is sent with
    // 21. Parameters are tokens of their own and do not count.
    w.WriteInteger(static_cast<uint32_t>(bytes.size() + 1));
    w.WriteByte(FParamRefs.empty() ? 0 : 1);
    w.Write(bytes);
    if (!FParamRefs.empty()) {
        WriteParams();
    }
    FlushPacket(tdspacket::Request, 0);
    StartResponse();
}

void TTDS5CommandContext::SendDynamic(int kind, int statementId) {
    FBlockError = nullptr;  // an earlier answer's
    const std::string id = "dyn" + std::to_string(statementId);
    std::string text;
    uint8_t status = 0;
    bool withParams = false;
    if (kind == tdsdynamic::Prepare) {
        text = "create proc " + id + " as " + MarkersToQuestionMarks(FSQL);
        FDescribedAtPrepare = FDescribeAtPrepare;
    } else if (kind == tdsdynamic::Execute) {
        // The first execution after a described prepare asks for the formats alone: with fmtonly
        // on, the server returns column descriptions and no rows. The parameters are left out of
        // it.
        if (FDescribedAtPrepare) {
            text = "set fmtonly on exec " + id + " set fmtonly off";
        } else if (!FParamRefs.empty()) {
            status = 1;
            withParams = true;
        }
    }
    const TBytes idBytes = EncodeForServer(id);
    const TBytes textBytes = EncodeForServer(text);
    // The length below is a word, and 65530 + 5 is 65535, the largest it can hold. The length of
    // the id has one byte, hence 255.
    HALVIK_ASSERT(idBytes.size() <= 255 && idBytes.size() + textBytes.size() <= 65530,
                  "dynamic statement text too long");
    TTDSWriteMemoryStream& w = WriteStream();
    w.Clear();
    w.Skip(tdspacket::HeaderSize);
    w.WriteByte(tds5token::Dynamic);
    // The 5 is made up of the kind, the status, the id's length byte and the two bytes of the
    // text's length. An id of 5 bytes and a text of 100 give 110.
    w.WriteWord(static_cast<uint16_t>(idBytes.size() + textBytes.size() + 5));
    w.WriteByte(static_cast<uint8_t>(kind));
    w.WriteByte(status);
    w.WriteByte(static_cast<uint8_t>(idBytes.size()));
    w.Write(idBytes);
    w.WriteWord(static_cast<uint16_t>(textBytes.size()));
    w.Write(textBytes);
    if (withParams) {
        WriteParams();
    }
    if (kind == tdsdynamic::Execute) {
        // Cleared before the request goes out, so that the next execution runs the statement
        // itself.
        FDescribedAtPrepare = false;
    }
    FlushPacket(tdspacket::Request, 0);
    ReadResponse();
}

void TTDS5CommandContext::SendRPC(const std::string& procName) {
    FBlockError = nullptr;  // an earlier answer's
    // Reset so that a procedure which sends no status does not report the one of an earlier call.
    FReturnStatus = 0;
    const TBytes name = EncodeForServer(procName);
    HALVIK_ASSERT(name.size() <= 255, "procedure name too long");
    TTDSWriteMemoryStream& w = WriteStream();
    w.Clear();
    w.Skip(tdspacket::HeaderSize);
    w.WriteByte(tds5token::DbRpc);
    // The 3 is the name's length byte and the two option bytes: a name of 7 bytes gives 10.
    w.WriteWord(static_cast<uint16_t>(name.size() + 3));
    w.WriteByte(static_cast<uint8_t>(name.size()));
    w.Write(name);
    // A non-zero option word announces that parameters follow the call.
    w.WriteWord(FParamRefs.empty() ? 0 : 2);
    FPositionMap.clear();
    if (!FParamRefs.empty()) {
        for (size_t i = 0; i < FParamRefs.size(); ++i) {
            const TTDSParamDirection dir = FParamRefs[i].Direction;
            // Lists the parameters that can come back, in order. For the directions result, input,
            // output and input-output the map is 2, 3, so the first returned value without a known
            // name goes to parameter 2.
            if (dir == TTDSParamDirection::pdOutput || dir == TTDSParamDirection::pdInputOutput) {
                FPositionMap.push_back(static_cast<int32_t>(i));
            }
        }
        WriteParams();
    }
    FlushPacket(tdspacket::Request, 0);
    ReadResponse();
    // Done after the whole answer is read, as the status arrives within it. The result parameter
    // is looked for in the first place only.
    if (!FParamRefs.empty() && FParamRefs[0].Direction == TTDSParamDirection::pdResult) {
        HALVIK_ASSERT(FCallbacks.SetValue != nullptr, "set-value callback not assigned");
        if (FCallbacks.SetNull) {
            FCallbacks.SetNull(FParamRefs[0].Index, FParamRefs[0].ItemIndex, false);
        }
        FCallbacks.SetValue(FParamRefs[0].Index, FParamRefs[0].ItemIndex, TVariant(FReturnStatus));
    }
}

// Appends the formats and values behind the request token already in the write stream, so it has
// to run after that token is complete and before the packet is flushed.
void TTDS5CommandContext::WriteParams() {
    HALVIK_ASSERT(FCallbacks.GetValue != nullptr, "get-value callback not assigned");
    TTDS5ParamWriter writer(*FTypeDetails, [this](std::string_view text) { return EncodeForServer(text); },
                            FProtocol5 != nullptr && FProtocol5->HasServerCapability(38));
    std::vector<TTDSParamRef> refs;
    std::vector<TVariant> values;
    refs.reserve(FParamRefs.size());
    values.reserve(FParamRefs.size());
    for (size_t i = 0; i < FParamRefs.size(); ++i) {
        // A copy, so that the type filled in below does not change the command's own parameter
        // list.
        TTDSParamRef ref = FParamRefs[i];
        if (ref.Direction == TTDSParamDirection::pdResult) {
            continue;  // the return status: neither described nor counted
        }
        if (ref.DataType == tdstype::NullType && i < FParamFormats.size()) {
            // The type of the received format at the same position; beyond the received
            // formats the reference keeps its own void entry.
            ref.DataType = FParamFormats[i].TdsType;
            ref.UserType = FParamFormats[i].UserType;
            MapToNullableForm(ref);
        }
        // Values and references are added together: the writer pairs them by position, and the
        // skipped result parameter has to be missing from both.
        values.push_back(FCallbacks.GetValue(ref.Index, ref.ItemIndex));
        refs.push_back(std::move(ref));
    }
    writer.Write(WriteStream(), refs, values);
}

}  // namespace halvik
