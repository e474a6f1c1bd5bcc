// The receive pump of the SSH socket on the transport's receive thread: packets larger than
// one receive are completed with synchronous reads, a framing error is reported once and
// closes the socket, and the peer's close reaches the handler. The write bound of the socket
// against a transport that takes bytes at a pace the test sets.

#include "security/ssh/ScSSHSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::TLoopbackPeer;
using Bytes = std::vector<uint8_t>;

class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (auto& byte : buffer) {
            byte = 0x11;
        }
    }
};

// Records on the receive thread; the test thread waits for it.
class TPumpRecorder final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        std::scoped_lock lock(FLock);
        FPayloads.emplace_back(packet.Payload().begin(), packet.Payload().end());
        FChanged.notify_all();
    }
    void OnError(const Exception& error) override {
        std::scoped_lock lock(FLock);
        const auto* scError = dynamic_cast<const EScError*>(&error);
        FErrors.push_back(scError ? scError->ErrorCode() : seInternalError);
        FChanged.notify_all();
    }
    void OnClosed() override {
        std::scoped_lock lock(FLock);
        ++FCloses;
        FChanged.notify_all();
    }

    // Waits up to 10 seconds for a close; returns what was recorded.
    void WaitForClose(std::vector<Bytes>& payloads, std::vector<TScErrorCode>& errors, int& closes) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FCloses > 0; });
        payloads = FPayloads;
        errors = FErrors;
        closes = FCloses;
    }

private:
    std::mutex FLock;  // guards the records
    std::condition_variable FChanged;
    std::vector<Bytes> FPayloads;
    std::vector<TScErrorCode> FErrors;
    int FCloses = 0;
};

Bytes Frame(TSsh2Packet& packet, const Bytes& payload, uint32_t sequence) {
    TFixedRandom random;
    packet.Build(payload, sequence, random);
    return Bytes(packet.Packet().begin(), packet.Packet().end());
}

struct TPumpCase {
    enum TTail { tlNone, tlZeroLength, tlFlippedCbcLength };
    const char* Name;
    TTail Tail;          // after the good packets: nothing, a packet_length of 0 (no keys), or a
                         // packet whose first cipher block was flipped (aes128-cbc, MAC after)
    bool LargestPacket;  // keys with the longest MAC and a packet of the largest size
    TScErrorCode Error;  // the one error expected, seSuccess for none
};

std::unique_ptr<TSymmetricAlgorithm> PumpCipher() {
    return CipherFactory::CreateCipher(saAES256_ctr, Bytes(32, 1), Bytes(16, 2));
}

std::unique_ptr<IHashTransform> PumpMac() {
    return CipherFactory::CreateHMAC(hmacSHA2_512_etm, Bytes(64, 3));
}

std::unique_ptr<TSymmetricAlgorithm> CbcCipher() {
    return CipherFactory::CreateCipher(saAES128_cbc, Bytes(16, 4), Bytes(16, 5));
}

std::unique_ptr<IHashTransform> CbcMac() {
    return CipherFactory::CreateHMAC(hmacSHA2_256, Bytes(32, 6));
}

TEST(SSHSocketPump, PacketsFlowToTheHandlerOnTheReceiveThread) {
    const TPumpCase cases[] = {
        {"peer closes", TPumpCase::tlNone, false, seSuccess},
        {"bad length", TPumpCase::tlZeroLength, false, seInvalidPacketSize},
        {"largest packet", TPumpCase::tlNone, true, seSuccess},
        // The peer closes while the bad length's input is being swallowed: the MAC error all
        // the same, not a plain close.
        {"peer closes during the CBC counter-measure", TPumpCase::tlFlippedCbcLength, false,
         seHashVerificationNotCorrespond},
    };
    for (const TPumpCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::vector<Bytes> payloads =
            row.LargestPacket ? std::vector<Bytes>{Bytes(133080, 0x3c), Bytes(10, 1)}
                              : std::vector<Bytes>{Bytes(1, 21), Bytes(20000, 0x42), Bytes(100, 7), Bytes(60000, 0x99)};
        TSsh2Packet sender;
        if (row.LargestPacket) {
            sender.SetKeys(PumpCipher(), PumpMac(), true);
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            sender.SetKeys(CbcCipher(), CbcMac(), false);
        }
        Bytes stream;
        uint32_t sequence = 0;
        for (const auto& payload : payloads) {
            const Bytes packet = Frame(sender, payload, sequence++);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        if (row.Tail == TPumpCase::tlZeroLength) {
            const Bytes bad = {0, 0, 0, 0, 4, 0, 0, 0};
            stream.insert(stream.end(), bad.begin(), bad.end());
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            Bytes bad = Frame(sender, Bytes(50, 5), sequence++);
            bad[0] ^= 0x80;  // the whole first block decrypts to garbage
            stream.insert(stream.end(), bad.begin(), bad.end());
        }
        TLoopbackPeer peer([&](int fd) {
            // In pieces, so that packets straddle receives; the first piece is only the first
            // length field, so that the handler then needs a whole packet at once.
            for (size_t at = 0, piece = 4; at < stream.size(); at += piece, piece = 3000) {
                TLoopbackPeer::SendAll(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                 stream.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(stream.size(), at + piece))));
                std::this_thread::sleep_for(std::chrono::milliseconds(piece == 4 ? 300 : 5));
            }
            if (row.Tail == TPumpCase::tlZeroLength) {
                TLoopbackPeer::WaitForClose(fd);  // the client must close, not the peer
            }
        });
        TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
        vio.Connect();
        TPumpRecorder handler;
        if (row.LargestPacket) {
            handler.SetKeys(PumpCipher(), PumpMac(), true);
        } else if (row.Tail == TPumpCase::tlFlippedCbcLength) {
            handler.SetKeys(CbcCipher(), CbcMac(), false);
        }
        {
            TPlainSocket socket(vio, &handler);
            socket.BeginReceive();
            std::vector<Bytes> received;
            std::vector<TScErrorCode> errors;
            int closes = 0;
            handler.WaitForClose(received, errors, closes);
            EXPECT_EQ(closes, 1);
            EXPECT_EQ(received, payloads);
            if (row.Error != seSuccess) {
                EXPECT_EQ(errors, std::vector<TScErrorCode>{row.Error});
            } else {
                EXPECT_TRUE(errors.empty());
            }
        }
        std::vector<Bytes> received;
        std::vector<TScErrorCode> errors;
        int closes = 0;
        handler.WaitForClose(received, errors, closes);
        EXPECT_EQ(closes, 1);  // the destructor's close does not report again
    }
}

// ---- The write bound

// A transport whose peer takes Step bytes every PeriodMs (Step 0: nothing once Before bytes
// went), or fails with EPIPE; its send time-out is the test's.
class TPacedVio final : public TCRVio {
public:
    TPacedVio(int32_t sendTimeout, size_t step, int32_t periodMs, size_t before, bool fail)
        : FSendTimeout(sendTimeout), FStep(step), FPeriod(periodMs), FBefore(before), FFail(fail) {}
    void Connect() override {}
    int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override { return WriteBounded(buffer, -1); }
    int32_t GetSendTimeout() override { return FSendTimeout; }
    int32_t WriteBounded(std::span<const uint8_t> buffer, int32_t waitMs) override {
        if (FFail) {
            SetLastError(TVioDirection::vdSend, "Broken pipe", EPIPE);
            return 0;
        }
        if (FTaken < FBefore) {
            const size_t count = std::min(buffer.size(), FBefore - FTaken);
            FTaken += count;
            return static_cast<int32_t>(count);
        }
        const int32_t wait = FStep == 0 ? waitMs : (waitMs < 0 ? FPeriod : std::min(FPeriod, waitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait, 0)));
        if (FStep == 0 || wait < FPeriod) {
            SetLastError(TVioDirection::vdSend, "Resource temporarily unavailable", EAGAIN);
            return 0;
        }
        const size_t count = std::min(buffer.size(), FStep);
        FTaken += count;
        return static_cast<int32_t>(count);
    }

private:
    int32_t FSendTimeout;
    size_t FStep;
    int32_t FPeriod;
    size_t FBefore;
    bool FFail;
    size_t FTaken = 0;
};

// How one TPlainSocket::Write of size bytes over vio ended: the error (seSocketClosed standing
// for the transport's own failure), its text and errno, how long it took, and the write's last
// sign of life (the steady clock's count when bytes last moved).
struct TWriteOutcome {
    TScErrorCode Error = seSuccess;
    std::string Message;
    int SocketError = 0;
    int64_t Ms = 0;
    std::chrono::steady_clock::time_point Start;
    int64_t LastMove = 0;
};

TWriteOutcome TimedWrite(TCRVio& vio, size_t size) {
    TPlainSocket socket(vio, nullptr);
    std::atomic<int64_t> moved{0};
    const Bytes data(size, 0x5a);
    TWriteOutcome outcome;
    outcome.Start = std::chrono::steady_clock::now();
    try {
        socket.Write(data, &moved);
    } catch (const EScError& e) {
        outcome.Error = e.ErrorCode();
        outcome.Message = e.Message();
    } catch (const SocketException& e) {
        outcome.Error = seSocketClosed;
        outcome.SocketError = e.ErrorCode();
    }
    outcome.Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - outcome.Start)
            .count();
    outcome.LastMove = moved.load();
    EXPECT_EQ(socket.WriteIdleFor(), std::chrono::steady_clock::duration::zero());
    return outcome;
}

struct TWriteCase {
    const char* Name;
    int32_t Timeout;   // the send time-out, seconds
    size_t Step;       // bytes taken each period (0: none after Before)
    int32_t PeriodMs;
    size_t Before;     // bytes taken at once first
    bool Fail;
    size_t Size;       // bytes written
    TScErrorCode Error;
    int64_t AtLeastMs;  // the write's duration
    int64_t AtMostMs;   // (room for a loaded machine on top)
    bool PeerMadeRoom;  // bytes went after the transport had no room for them
};

// A write ends when no byte moves within the send time-out, or when it is not out within the
// time-out plus one second per 512 bytes, whichever comes first; a peer above that pace is never
// ended, however long the write takes; time-out 0 bounds nothing; a transport failure is a
// SocketException. Bytes the transport takes after it had no room for them are the peer's doing
// and noted as a sign of its life; bytes it takes at once are none (they were, and an
// application's trickle to a server that froze kept the keep-alive from ending it).
TEST(SSHSocketWrite, EndsWhenNothingMovesOrThePaceIsBelowTheRate) {
    const TWriteCase cases[] = {
        // 600 B/s for 1,200 bytes: 2 s, beyond the time-out of 1 s, within 1 + 1200 / 512 s.
        {"steady above the rate", 1, 60, 100, 0, false, 1200, seSuccess, 1900, 2300, true},
        // 100 B/s: bytes move every 100 ms, but 600 bytes take 6 s: ended at 1 + 600 / 512 s.
        {"trickle below the rate", 1, 10, 100, 0, false, 600, sePeerStoppedReading, 2100, 2300, true},
        // 4,000 bytes at once, then nothing: ended 1 s after the last move.
        {"stopped", 1, 0, 0, 4000, false, 10000, sePeerStoppedReading, 1000, 1200, false},
        // All at once.
        {"taken at once", 1, 0, 0, 4000, false, 4000, seSuccess, 0, 200, false},
        // No time-out: a trickle of 1 s goes on to the end.
        {"no time-out", 0, 10, 100, 0, false, 100, seSuccess, 900, 1300, true},
        {"transport failure", 1, 10, 100, 0, true, 100, seSocketClosed, 0, 200, false},
    };
    for (const TWriteCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TPacedVio vio(row.Timeout, row.Step, row.PeriodMs, row.Before, row.Fail);
        const TWriteOutcome outcome = TimedWrite(vio, row.Size);
        EXPECT_EQ(outcome.Error, row.Error);
        if (outcome.Error == sePeerStoppedReading) {
            EXPECT_EQ(outcome.Message, "Timeout expired, the peer has stopped reading");
        } else if (outcome.Error == seSocketClosed) {
            EXPECT_EQ(outcome.SocketError, EPIPE);
        }
        EXPECT_GE(outcome.Ms, row.AtLeastMs);
        EXPECT_LE(outcome.Ms, row.AtMostMs + 1000);
        if (row.PeerMadeRoom) {
            EXPECT_GT(outcome.LastMove, outcome.Start.time_since_epoch().count());
        } else {
            EXPECT_EQ(outcome.LastMove, 0);
        }
    }
}

// A transport as Linux runs TCP for a steady reader behind a large send buffer: it takes
// Before bytes at once and then reports no room (as the kernel does until a third of its
// buffer is free), while the peer acknowledges AckRate bytes a second of what is queued for
// AckForMs (UnacknowledgedBytes falls, SendProgress's Taken rises). Its waits for room end at
// the wait asked for.
class TAckingVio final : public TCRVio {
public:
    TAckingVio(size_t before, int64_t ackRate, int32_t ackForMs)
        : FBefore(before), FAckRate(ackRate), FAckFor(ackForMs), FStart(std::chrono::steady_clock::now()) {}
    void Connect() override {}
    int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override { return WriteBounded(buffer, 0); }
    int32_t GetSendTimeout() override { return 1; }
    int32_t WriteBounded(std::span<const uint8_t> buffer, int32_t waitMs) override {
        if (FTaken < FBefore) {
            const size_t count = std::min(buffer.size(), FBefore - FTaken);
            FTaken += count;
            return static_cast<int32_t>(count);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(waitMs, 0)));
        SetLastError(TVioDirection::vdSend, "Resource temporarily unavailable", EAGAIN);
        return 0;
    }
    int64_t UnacknowledgedBytes() override {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStart);
        const int64_t acknowledged = FAckRate * std::min<int64_t>(elapsed.count(), FAckFor) / 1000;
        return std::max<int64_t>(static_cast<int64_t>(FBefore) - acknowledged, 0);
    }
    TSendProgress SendProgress() override { return {static_cast<int64_t>(FTaken), UnacknowledgedBytes()}; }

protected:
    bool BoundsSendWaits() const override { return true; }

private:
    size_t FBefore;
    int64_t FAckRate;
    int32_t FAckFor;
    std::chrono::steady_clock::time_point FStart;
    size_t FTaken = 0;
};

struct TAckCase {
    const char* Name;
    size_t Before;      // bytes taken at once
    int64_t AckRate;    // bytes a second the peer acknowledges
    int32_t AckForMs;   // how long it does (0: never)
    size_t Size;        // bytes written
    int64_t AtLeastMs;  // when the write ends with sePeerStoppedReading
    int64_t AtMostMs;   // (room for a loaded machine on top)
};

// With the send time-out at 1 s: what the peer acknowledges while the kernel reports no room is
// bytes taken, so the write ends 1 s after the acknowledgements stop (they used to count for
// nothing: ended at 1 s, the keep-alive's sign of life stale as long); a peer that acknowledges
// nothing is ended at 1 s, with no sign of life at all; and acknowledgements do not stretch the bound of the
// whole write (1 s plus a second per 512 bytes: 3 s for 1,024 bytes, though the peer acknowledges for 5 s).
// The rows run at once.
TEST(SSHSocketWrite, AcknowledgementsAreBytesTaken) {
    const TAckCase cases[] = {
        {"acknowledged for 1.5 s", 4000, 1000, 1500, 100000, 2500, 2700},
        {"never acknowledged", 4000, 1000, 0, 100000, 1000, 1200},
        {"acknowledged past the whole bound", 512, 100, 10000, 1024, 2900, 3100},
    };
    std::vector<std::thread> rows;
    for (const TAckCase& row : cases) {
        rows.emplace_back([&row] {
            SCOPED_TRACE(row.Name);
            TAckingVio vio(row.Before, row.AckRate, row.AckForMs);
            const TWriteOutcome outcome = TimedWrite(vio, row.Size);
            EXPECT_EQ(outcome.Error, sePeerStoppedReading);
            EXPECT_GE(outcome.Ms, row.AtLeastMs);
            EXPECT_LE(outcome.Ms, row.AtMostMs + 1000);
            // The last sign of life: the acknowledgements' end (to a slice); the bytes taken at
            // once are none.
            if (row.AckForMs == 0) {
                EXPECT_EQ(outcome.LastMove, 0);
                return;
            }
            const auto lastMove =
                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(outcome.LastMove));
            const int64_t lastMoveMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(lastMove - outcome.Start).count();
            const int64_t acknowledgedUntil = std::min<int64_t>(row.AckForMs, row.AtLeastMs);
            EXPECT_GE(lastMoveMs, acknowledgedUntil - 200);
            EXPECT_LE(lastMoveMs, acknowledgedUntil + 1000);
        });
    }
    for (std::thread& row : rows) {
        row.join();
    }
}

}  // namespace
}  // namespace halvik
