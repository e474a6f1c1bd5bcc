#pragma once

// The TDS 5.0 command context: the token dispatch of a response (formats, rows, parameters,
// counts, server messages, the login tokens), the reading and decoding of values, and the
// three requests (language, dynamic SQL, RPC) with their parameter formats and values.
//
// Values reach the command through its callbacks (TTDSValueCallbacks): received output
// parameters go to SetNull/SetValue, parameters to send come from GetValue. The login context
// of the protocol keeps the parameters it receives (the server's key material) in its own list.
//
// Threads: as TTDSCommandContext.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Encoding.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/Blob.h"
#include "tds/TdsCommandContext.h"

namespace halvik {

class TTDS5Protocol;

// Token codes of the TDS 5.0 dispatch.
namespace tds5token {
constexpr uint8_t ParamFmt2 = 0x20;
constexpr uint8_t Language = 0x21;
constexpr uint8_t RowFmt2 = 0x61;
constexpr uint8_t Msg = 0x65;
constexpr uint8_t ReturnStatus = 0x79;
constexpr uint8_t TabName = 0xA4;
constexpr uint8_t ColInfo = 0xA5;
constexpr uint8_t OrderBy = 0xA9;
constexpr uint8_t Error = 0xAA;
constexpr uint8_t Info = 0xAB;
constexpr uint8_t LoginAck = 0xAD;
constexpr uint8_t Control = 0xAE;
constexpr uint8_t Params = 0xD7;
constexpr uint8_t Capability = 0xE2;
constexpr uint8_t EnvChange = 0xE3;
constexpr uint8_t Eed = 0xE5;
constexpr uint8_t DbRpc = 0xE6;
constexpr uint8_t Dynamic = 0xE7;
constexpr uint8_t ParamFmt = 0xEC;
constexpr uint8_t RowFmt = 0xEE;
}  // namespace tds5token

// Parameter directions.
enum class TTDSParamDirection : uint8_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

// One parameter of the command (or one received by the login context).
struct TTDSParamRef {
    std::string Name;
    int32_t Index = 0;      // handed to the value callbacks
    int32_t ItemIndex = 0;  // handed to the value callbacks
    TTDSParamDirection Direction = TTDSParamDirection::pdUnknown;
    int32_t DataLength = 0;
    int32_t Scale = 0;
    uint8_t DataType = 0x1F;  // 0x1F: not yet known
    int32_t UserType = 0;
};

// The command's value callbacks.
struct TTDSValueCallbacks {
    std::function<void(int32_t index, int32_t item, bool isNull)> SetNull;
    std::function<void(int32_t index, int32_t item, const TVariant& value)> SetValue;
    std::function<TVariant(int32_t index, int32_t item)> GetValue;
};

// A parameter the login context received (own-parameter mode).
struct TTDSReceivedParam {
    std::string Name;
    uint8_t DataType = 0;
    int32_t UserType = 0;
    TVariant Value;
};

// The fast row path: where each column of a row lands in a caller's record. A record starts
// with one null byte per column (1 = null); then each column has a slot:
//   skFixed   the value's wire bytes (little-endian integers and floats, money, date-time)
//   skNumeric a length byte, then the numeric's wire bytes (sign, big-endian magnitude)
//   skSpan    a TTDSValueSpan: offset and length of the value's bytes in the block's arena
enum class TTDSSlotKind : uint8_t { skFixed, skNumeric, skSpan };

struct TTDSColumnSlot {
    uint32_t Offset = 0;
    uint32_t Size = 0;
    TTDSSlotKind Kind = TTDSSlotKind::skFixed;
};

struct TTDSValueSpan {
    uint32_t Offset;
    uint32_t Length;
};

// A span whose Offset is LongValueMark names no arena bytes: its value (TEXT, IMAGE, LONGCHAR
// or LONGBINARY above LongValueAside bytes) was read into a blob storage of its own, and
// Length is that storage's index in the block's long values (TTDS5CommandContext::LongValue).
// Such a value costs its size once, not again in the arena, and the store can share it.
inline constexpr uint32_t LongValueMark = UINT32_MAX;
inline constexpr uint32_t LongValueAside = 1u << 20;

struct TTDSRowLayout {
    std::vector<TTDSColumnSlot> Slots;
    uint32_t RecordSize = 0;
};

// Copies `count` bytes of a row's values without a loop or a library call up to 64 bytes: two
// to four overlapping 16-byte moves, or two of 8, 4 or 1 bytes, none outside [0, count) of
// either side (an application's buffer may end right after a value's terminator).
inline void CopyRowBytes(uint8_t* to, const uint8_t* from, size_t count) {
    if (count >= 16) {
        if (count > 64) {
            std::memcpy(to, from, count);
            return;
        }
        std::memcpy(to, from, 16);
        if (count > 32) {
            std::memcpy(to + 16, from + 16, 16);
            if (count > 48) {
                std::memcpy(to + 32, from + 32, 16);
            }
        }
        std::memcpy(to + count - 16, from + count - 16, 16);
    } else if (count >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + count - 4, from + count - 4, 4);
    } else if (count != 0) {
        to[0] = from[0];
        to[count / 2] = from[count / 2];
        to[count - 1] = from[count - 1];
    }
}

// Clears the `count` (at least 1) null bytes of a run of columns, as CopyRowBytes copies.
inline void ClearNullBytes(uint8_t* nulls, size_t count) {
    if (count >= 8) {
        for (size_t done = 0; done + 8 < count; done += 8) {
            std::memset(nulls + done, 0, 8);
        }
        std::memset(nulls + count - 8, 0, 8);
    } else if (count >= 4) {
        std::memset(nulls, 0, 4);
        std::memset(nulls + count - 4, 0, 4);
    } else {
        nulls[0] = 0;
        nulls[count / 2] = 0;
        nulls[count - 1] = 0;
    }
}

// Dynamic-SQL request kinds.
namespace tdsdynamic {
constexpr int Prepare = 1;
constexpr int Execute = 2;
constexpr int Deallocate = 4;
}  // namespace tdsdynamic

class TTDS5CommandContext : public TTDSCommandContext {
public:
    explicit TTDS5CommandContext(TTDS5Protocol* protocol);
    ~TTDS5CommandContext() override;

    uint8_t GetAttentionStatus() override { return 4; }
    void ProcessToken(bool& stop) override;
    // Also forgets the command's value callbacks and parameter references.
    void Detach() override;
    void ReadParamValue(const TTDSFieldInfo& field, TTDSCellValue& cell, bool skip) override;
    // Completes a format after its type byte: length, precision and scale.
    void ReadDataLength(TTDSFieldInfo& field);

    // A received value as the variant handed to the callbacks (null cells give Null).
    TVariant CellToVariant(const TTDSFieldInfo& field, const TTDSCellValue& cell) const;
    // Text of a character value: UTF-16 kinds and user types 34/35 as UTF-16, others as
    // 8-bit text in the server encoding; the result is UTF-8.
    std::string DecodeStringValue(const TTDSFieldInfo& field, std::span<const uint8_t> data) const;
    TBytes EncodeForServer(std::string_view text) const;
    std::string DecodeForClient(std::span<const uint8_t> bytes) const;
    const Encoding& ServerEncoding() const;

    // Requests.
    void SendLanguage(bool schemaOnly);
    void SendDynamic(int kind, int statementId);
    void SendRPC(const std::string& procName);
    void WriteParams();
    void WriteParamFormat(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, uint8_t status,
                          const TVariant& value);
    void WriteParamValue(const TTDSParamRef& ref, const TVariant& value);

    // The record layout of the current result (made at ROWFMT/ROWFMT2).
    const TTDSRowLayout& RowLayout() const { return FLayout; }
    // Decodes the pending rows, up to records.size() / RecordSize of them, straight into
    // `records` under one lock; variable-length values are written into `arena` from its start
    // and referenced by offset (the arena is working room: it only grows, and bytes no span
    // names mean nothing). Returns the number of rows decoded; 0 at the end of the result.
    // A failure after rows were decoded (most often a server error that follows the rows in
    // the same answer) loses none of them: they are returned, and the failure is held for
    // the next FetchBlock, which raises it before reading on, or for TakeBlockError. A failure
    // before the first row raises at once. When `stop` turns true (a cancel from another
    // thread) the block ends at the next row boundary after at least one row, the rest of the
    // answer left unread: a read that waits for rows a server trickles ends with the next one.
    size_t FetchBlock(std::span<uint8_t> records, std::vector<uint8_t>& arena,
                      const std::atomic<bool>* stop = nullptr);
    // The failure the last FetchBlock held back (null when none); the caller raises it.
    std::exception_ptr TakeBlockError() noexcept { return std::exchange(FBlockError, nullptr); }
    // The storage of a long value of the last FetchBlock's rows (see LongValueMark), kept
    // until the next FetchBlock; whoever shares it keeps it longer.
    const RefPtr<TCRBlobData>& LongValue(uint32_t index) const { return FLongValues.at(index); }

    void SetOwnParamMode(bool value) { FOwnParamMode = value; }
    const std::vector<TTDSReceivedParam>& OwnParams() const { return FOwnParams; }
    void ClearOwnParams() { FOwnParams.clear(); FReceivedRefs.clear(); }

    TTDS5Protocol* Protocol5() const { return FProtocol5; }

    // Set by the command.
    std::vector<TTDSParamRef> FParamRefs;
    TTDSValueCallbacks FCallbacks;
    bool FDescribeAtPrepare = false;  // prepare asks for the result description at execute
    // Formats of the last PARAMFMT and the position-to-parameter map of unnamed results.
    TTDSFieldInfos FParamFormats;
    std::vector<int32_t> FPositionMap;
    std::vector<TTDSCellValue> FParamCells;

private:
    // One step of the decode plan: how a column (or a run of fixed columns) is read.
    enum class TDecodeOp : uint8_t { opFixed, opExact, opVarByte, opVarWord, opNumeric, opLong, opTextPointer };
    struct TDecodeStep {
        TDecodeOp Op;
        uint16_t Column;     // the first column of the step
        uint32_t Offset;     // the slot's offset in the record
        uint32_t Size;       // fixed bytes (a run's total), or the largest length admitted
    };
    // The same plan for rows that lie whole inside the stream's current page: fixed sizes
    // resolved into the operation, read through a pointer with no per-value bounds checks.
    // The plan ends with opRowEnd, which takes the next row's token and starts the plan again.
    enum class TFastOp : uint8_t {
        opFixed1, opFixed2, opFixed4, opFixed8, opFixedN,  // one column
        opRun16, opRunN,                                   // a run of two columns or more
        opExact1, opExact2, opExact4, opExact8, opExactN,
        opNumeric, opVarByte, opVarWord, opRowEnd
    };
    struct TFastStep {
        TFastOp Op;
        uint8_t Limit;     // a numeric's largest length admitted, at most MaxNumericLength
        uint16_t Column;   // the first column of the step
        uint16_t Columns;  // columns the step covers (a fixed run may cover several)
        uint32_t Offset;   // the slot's offset in the record
        uint32_t Size;     // fixed bytes, or the largest length admitted
    };
    void BuildDecodePlan();
    void BuildFastPlan();
    void DecodeRowInto(uint8_t* record, std::vector<uint8_t>& arena, size_t& used);
    // Decodes rows from the current page while a whole row (and the next token byte) surely
    // lies in it, into records from `count` on; `count` grows by each row decoded, also when a
    // later row of the page fails. Leaves FRowPending true when the next row's token was taken.
    // A cancel is looked at once, on entry: after a cancel the first row is decoded and the
    // next token left to the token loop, so the decode stops within the page it was in.
    void DecodeRowsInPage(uint8_t* records, size_t& count, size_t maxRows, std::vector<uint8_t>& arena,
                          size_t& used);
    void ReadRowFormat(bool wide);
    void ReadColumnFormat(TTDSFieldInfo& field, bool wideStatus);
    void ReadTabName(int64_t length);
    void ReadColInfo();
    void ReadOrderBy(int64_t count);
    // Returns true when parameters follow the EED.
    bool ReadEed(TTDSServerErrorContext& message);
    void ReadEedParams(TTDSServerErrorContext& message);
    // Severity 10 and below to the info event; errors merge into the one message record.
    void AddEedMessage(TTDSServerErrorContext message);
    void ReadParamFormats(bool wide);
    void ReadParams();
    // Also the parameters of a PARAMS token.
    void SkipItems(uint8_t token, int32_t item) override;
    void ReadDone(bool& stop);
    void StoreCommandParam(int32_t refIndex, const TTDSFieldInfo& field, const TTDSCellValue& cell);
    void ReadLongValue(TTDSCellValue& cell, uint32_t length, bool skip);

    TTDS5Protocol* FProtocol5;  // not owned
    TTDSRowLayout FLayout;
    uint64_t FFormatsRead = 0;  // row formats read: FetchBlock's records follow the one it began with
    std::vector<TDecodeStep> FPlan;
    std::vector<TFastStep> FFastPlan;
    uint32_t FFastRowBytes = 0;   // most wire bytes a row can take; 0: no fast path
    uint32_t FFastArenaBytes = 0; // most arena bytes a row can take
    bool FOwnParamMode = false;
    bool FDescribedAtPrepare = false;
    std::vector<TTDSParamRef> FReceivedRefs;
    std::vector<TTDSReceivedParam> FOwnParams;
    // A failure FetchBlock met after it had decoded rows; a new request drops it.
    std::exception_ptr FBlockError;
    // The long values of the last FetchBlock's rows, and the room a long value is read through.
    std::vector<RefPtr<TCRBlobData>> FLongValues;
    std::vector<uint8_t> FLongChunk;
};

}  // namespace halvik
