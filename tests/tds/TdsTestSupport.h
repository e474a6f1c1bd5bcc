#pragma once

// Helpers of the TDS engine tests and benchmark: an in-memory transport, a protocol and a
// command context with a minimal token dispatch (ROW of 4-byte integers, DONE), and builders
// that cut a token stream into response packets by hand (independently of the engine's
// packet writer).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/CRVio.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsProtocol.h"

namespace halvik::test {

// Serves a fixed byte sequence; records what is written. End of data reads as a peer close.
class TMemoryVio : public TCRVio {
public:
    explicit TMemoryVio(std::vector<uint8_t> incoming = {}) : FIncoming(std::move(incoming)) {}

    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override {
        const size_t n = std::min(buffer.size(), FIncoming.size() - FPos);
        if (n > 0) {
            std::memcpy(buffer.data(), FIncoming.data() + FPos, n);
        }
        FPos += n;
        return static_cast<int32_t>(n);
    }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override {
        Written.insert(Written.end(), buffer.begin(), buffer.end());
        ++Writes;
        return static_cast<int32_t>(buffer.size());
    }
    bool WaitForData(int32_t) override { return FPos < FIncoming.size(); }
    // With WaitsLikeASocket set, a wait on a dry transport ends without data as a socket's
    // would after its time; otherwise (the base) the read goes ahead and meets the end.
    bool WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) override {
        if (!WaitsLikeASocket) {
            return TCRVio::WaitForDataOrWakeup(timeoutMs, wakeup);
        }
        return HasBufferedData() || FPos < FIncoming.size();
    }
    bool WaitsLikeASocket = false;
    void Rewind() { FPos = 0; }
    void Append(const std::vector<uint8_t>& bytes) {
        FIncoming.insert(FIncoming.end(), bytes.begin(), bytes.end());
    }

    std::vector<uint8_t> Written;
    size_t Writes = 0;  // the transport writes that brought Written

private:
    std::vector<uint8_t> FIncoming;
    size_t FPos = 0;
};

class TTestProtocol : public TTDSProtocol {
public:
    bool CanSendAttention() override { return true; }

    // Connects the transport set or created before; a socket error raises SocketException,
    // server messages are dropped.
    void ConnectForTest(uint16_t packetSize) {
        Connect(
            TTDSConnectionSettings{},
            [](int32_t code, const std::string& message, void*) { throw SocketException(message, code); },
            [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
        SetMaxPacketSize(packetSize);
    }
};

// Token dispatch for the tests: ROW (0xD1) carries one little-endian 4-byte integer per
// column of FFieldInfos; DONE, DONEPROC and DONEINPROC carry status, transaction state and a
// 4-byte count; any other token is a protocol error.
class TTestContext : public TTDSCommandContext {
public:
    using TTDSCommandContext::TTDSCommandContext;

    // A server message of the tests: number (4 bytes) and severity (1 byte).
    static constexpr uint8_t TestMessageToken = 0xE5;

    void SetIntColumns(size_t count) {
        FFieldInfos.assign(count, TTDSFieldInfo{});
        for (auto& f : FFieldInfos) {
            f.TdsType = tdstype::Int4Type;
            f.Length = 4;
        }
        FHasRowFormat = count > 0;
    }

    void ProcessToken(bool& stop) override {
        switch (FCurrentToken) {
            case tdstoken::Row:
                if (FCancelSent) {
                    ReadStream().Skip(static_cast<int64_t>(FFieldInfos.size()) * 4);  // discarded
                    break;
                }
                FRowPending = true;
                FRowsSeen = true;
                FHasRow = true;
                stop = true;
                break;
            case tdstoken::Done:
            case tdstoken::DoneProc:
            case tdstoken::DoneInProc: {
                const uint16_t status = ReadStream().ReadWord();
                const uint16_t tran = ReadStream().ReadWord();
                const int32_t count = ReadStream().ReadSignedInteger();
                ProcessDone(status, tran, count);
                if (FResultEnded) {
                    stop = true;
                }
                break;
            }
            case TestMessageToken: {
                TTDSServerErrorContext message;
                message.Number = ReadStream().ReadSignedInteger();
                message.Severity = ReadStream().ReadByte();
                AddServerMessage(std::move(message));
                break;
            }
            default:
                throw Exception("unexpected token " + std::to_string(FCurrentToken) + " at " +
                                std::to_string(ReadStream().Position()) + " size " +
                                std::to_string(ReadStream().Size()));
        }
    }

    void ReadParamValue(const TTDSFieldInfo&, TTDSCellValue& cell, bool) override {
        cell.IsNull = false;
        cell.Value.resize(4);
        ReadStream().Read(cell.Value);
    }

    static int32_t CellInt(const TTDSCellValue& cell) {
        int32_t v;
        std::memcpy(&v, cell.Value.data(), 4);  // test host is little-endian like the wire
        return v;
    }
};

// Token stream builders.
inline void PutLE16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void AddRow(std::vector<uint8_t>& out, std::initializer_list<int32_t> values) {
    out.push_back(tdstoken::Row);
    for (int32_t v : values) {
        PutLE32(out, static_cast<uint32_t>(v));
    }
}
inline void AddDone(std::vector<uint8_t>& out, uint16_t status, int32_t count,
                    uint8_t token = tdstoken::Done) {
    out.push_back(token);
    PutLE16(out, status);
    PutLE16(out, 0);
    PutLE32(out, static_cast<uint32_t>(count));
}

inline void AddMessage(std::vector<uint8_t>& out, int32_t number, uint8_t severity) {
    out.push_back(TTestContext::TestMessageToken);
    PutLE32(out, static_cast<uint32_t>(number));
    out.push_back(severity);
}

// Cuts `payload` into response packets of at most `packetSize` bytes (header included); the
// last one carries the last-packet bit. An empty payload gives one 8-byte packet.
inline std::vector<uint8_t> MakePackets(const std::vector<uint8_t>& payload, size_t packetSize,
                                        uint8_t type = 0x04) {
    std::vector<uint8_t> out;
    const size_t maxBody = packetSize - 8;
    size_t pos = 0;
    uint8_t number = 1;
    do {
        const size_t body = std::min(maxBody, payload.size() - pos);
        const bool last = pos + body == payload.size();
        const size_t length = body + 8;
        out.insert(out.end(), {type, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length), 0, 0, number++, 0});
        out.insert(out.end(), payload.begin() + static_cast<long>(pos),
                   payload.begin() + static_cast<long>(pos + body));
        pos += body;
    } while (pos < payload.size());
    return out;
}

// A response of rows rows of four integers (i, -i, 3i, 42) and its DONE, cut into packets of
// packetSize bytes: the canned result set the decoding benchmarks read.
inline std::vector<uint8_t> IntRowsResponse(int32_t rows, size_t packetSize) {
    std::vector<uint8_t> tokens;
    tokens.reserve(static_cast<size_t>(rows) * 17 + 9);
    for (int32_t i = 0; i < rows; ++i) {
        AddRow(tokens, {i, -i, i * 3, 42});
    }
    AddDone(tokens, 0x10, rows);
    return MakePackets(tokens, packetSize);
}

// One packet as the engine wrote it.
struct TWrittenPacket {
    uint8_t Type;
    uint8_t Status;
    uint16_t Length;
    uint8_t Number;
    std::vector<uint8_t> Body;
};

// Splits written bytes into packets by their headers; throws on a broken header.
inline std::vector<TWrittenPacket> SplitPackets(const std::vector<uint8_t>& bytes) {
    std::vector<TWrittenPacket> packets;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 8) {
            throw std::runtime_error("short header");
        }
        TWrittenPacket p{bytes[pos],
                         bytes[pos + 1],
                         static_cast<uint16_t>((bytes[pos + 2] << 8) | bytes[pos + 3]),
                         bytes[pos + 6],
                         {}};
        if (p.Length < 8 || pos + p.Length > bytes.size() || bytes[pos + 4] != 0 || bytes[pos + 5] != 0 ||
            bytes[pos + 7] != 0) {
            throw std::runtime_error("broken header");
        }
        p.Body.assign(bytes.begin() + static_cast<long>(pos + 8),
                      bytes.begin() + static_cast<long>(pos + p.Length));
        pos += p.Length;
        packets.push_back(std::move(p));
    }
    return packets;
}

}  // namespace halvik::test
