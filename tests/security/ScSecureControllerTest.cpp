#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScSecureController.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/TlsRecordTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// One end of a socket pair driving a controller.
struct TEnd {
    int Fd;
    std::unique_ptr<TScRandomLFSR> Random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{9});
    TTestHandshake* Handshake = nullptr;
    std::unique_ptr<TSecureController> Controller;

    TEnd(int fd, TScSSLConnectionEnd end, const TSecureControllerSettings& settings = {}) : Fd(fd) {
        Controller = std::make_unique<TSecureController>(
            *Random, settings, [&](TRecordLayer& layer) {
                auto handshake = std::make_unique<TTestHandshake>(layer, end);
                Handshake = handshake.get();
                return handshake;
            });
        Controller->SetOnSendData([this](std::span<const std::span<const uint8_t>> pieces) {
            for (auto piece : pieces) {
                while (!piece.empty()) {
                    const ssize_t n = ::send(Fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                    if (n <= 0) {
                        throw EScError(seConnectionClosed);
                    }
                    piece = piece.subspan(static_cast<size_t>(n));
                }
            }
        });
        Controller->SetOnReceiveData([this](std::span<uint8_t> buffer) {
            return static_cast<int32_t>(::recv(Fd, buffer.data(), buffer.size(), 0));
        });
        Controller->SetOnClose([this] { ::shutdown(Fd, SHUT_RDWR); });
    }
    ~TEnd() {
        Controller.reset();
        ::close(Fd);
    }
};

struct TPair {
    std::unique_ptr<TEnd> Client, Server;
    explicit TPair(const TSecureControllerSettings& serverSettings = {}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        Client = std::make_unique<TEnd>(fds[0], ceClient);
        Server = std::make_unique<TEnd>(fds[1], ceServer, serverSettings);
    }
    void Connect() {
        std::jthread server([&] { Server->Controller->Connect(); });
        Client->Controller->Connect();
    }
};

std::vector<uint8_t> ReceiveAll(TSecureController& controller, size_t count) {
    std::vector<uint8_t> data(count);
    size_t got = 0;
    while (got < count) {
        const size_t n = controller.Receive(std::span(data).subspan(got));
        if (n == 0) {
            break;
        }
        got += n;
    }
    data.resize(got);
    return data;
}

}  // namespace

// One Send of 4 MiB completes while the other end reads, and the bytes arrive in order.
TEST(SecureControllerPair, LargeSendArrives) {
    TPair pair;
    pair.Connect();
    std::vector<uint8_t> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    std::vector<uint8_t> received;
    std::jthread reader([&] { received = ReceiveAll(*pair.Server->Controller, data.size()); });
    EXPECT_EQ(pair.Client->Controller->Send(data), data.size());
    reader.join();
    EXPECT_TRUE(received == data);
}

// The peer's TCP end goes away without close_notify, mid-record and between records:
// the reader gets what was complete, then the truncation error, not 0.
TEST(SecureControllerPair, TruncationIsAnErrorCloseNotifyIsNot) {
    for (bool midRecord : {false, true}) {
        TPair pair;
        pair.Connect();
        pair.Client->Controller->Send(std::vector<uint8_t>(100, 'a'));
        if (midRecord) {
            const std::vector<uint8_t> partial{23, 3, 3, 0, 40, 1, 2, 3};
            ASSERT_EQ(::send(pair.Client->Fd, partial.data(), partial.size(), MSG_NOSIGNAL), 8);
        }
        ::shutdown(pair.Client->Fd, SHUT_WR);
        std::vector<uint8_t> buffer(1000);
        EXPECT_EQ(pair.Server->Controller->Receive(buffer), 100u) << midRecord;
        EXPECT_EQ(ErrorOf([&] { pair.Server->Controller->Receive(buffer); }), seConnectionClosed) << midRecord;
    }
    TPair clean;
    clean.Connect();
    clean.Client->Controller->Send(std::vector<uint8_t>(10, 'b'));
    clean.Client->Controller->Shutdown();
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(clean.Server->Controller->Receive(buffer), 10u);
    EXPECT_EQ(clean.Server->Controller->Receive(buffer), 0u);
    EXPECT_EQ(clean.Server->Controller->Receive(buffer), 0u);
}

// A Send made while the handshake is held open waits until it ends.
TEST(SecureControllerPair, SendWaitsForTheHandshake) {
    TPair pair;
    pair.Server->Handshake->Hold();
    std::atomic<bool> connected{false};
    std::jthread server([&] { pair.Server->Controller->Connect(); });
    std::jthread client([&] {
        pair.Client->Controller->Connect();
        connected = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        pair.Client->Controller->Send(std::vector<uint8_t>{'x'});
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(sent.load());
    pair.Server->Handshake->Release();
    server.join();
    client.join();
    sender.join();
    EXPECT_TRUE(connected.load());
    std::vector<uint8_t> buffer(4);
    EXPECT_EQ(pair.Server->Controller->Receive(buffer), 1u);
    EXPECT_EQ(buffer[0], 'x');
}

// After a server's HelloRequest its writers pause. A Send waits the pause out, even with a
// time-out shorter than it (no seTimeoutSession, no spinning), and goes out once it ends by
// itself; a handshake that begins during a pause holds the Send until that handshake ends.
TEST(SecureControllerPair, SendWaitsOutAPauseOfTheWriters) {
    using namespace std::chrono_literals;
    TPair pair;
    pair.Connect();
    TSecureController& server = *pair.Server->Controller;
    TRecordLayer& records = pair.Server->Handshake->RecordLayer();

    server.SetTimeoutMs(0);
    auto start = std::chrono::steady_clock::now();  // before the pause begins: it ends 300 ms on
    records.PauseWriters(300);
    server.Send(std::vector<uint8_t>{'a'});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    server.SetTimeoutMs(-1);
    records.PauseWriters(60000);
    std::atomic<bool> sent{false};
    start = std::chrono::steady_clock::now();
    std::jthread sender([&] {
        server.Send(std::vector<uint8_t>{'b'});
        sent = true;
    });
    std::this_thread::sleep_for(100ms);
    records.SetHandshaking(true);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sent.load());
    records.SetHandshaking(false);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ReceiveAll(*pair.Client->Controller, 2), (std::vector<uint8_t>{'a', 'b'}));
}

// Writer, reader and closer on three threads: no race, no double free, every call ends.
TEST(SecureControllerThreads, WriterReaderAndCloserTogether) {
    for (int round = 0; round < 5; ++round) {
        TPair pair;
        pair.Connect();
        std::jthread writer([&] {
            try {
                for (int i = 0; i < 200; ++i) {
                    pair.Client->Controller->Send(std::vector<uint8_t>(3000, static_cast<uint8_t>(i)));
                }
            } catch (const Exception&) {
            }
        });
        std::jthread reader([&] {
            std::vector<uint8_t> buffer(5000);
            try {
                while (pair.Server->Controller->Receive(buffer) > 0) {
                }
            } catch (const Exception&) {
            }
        });
        std::jthread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
            pair.Server->Controller->Disconnect();
            pair.Client->Controller->Disconnect();
        });
    }
}

// ---- Handshake reassembly and key changes -----------------------------------------

namespace {

struct TLayers {
    std::unique_ptr<TScRandomLFSR> Random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{5});
    TRecordLayer Writer{*Random};
    TRecordLayer Reader{*Random};
    TTestHandshake Handshake{Reader, ceServer};
    TRecordMessage Input;
    TReceiveBuffer Receive{16384};

    TLayers() { Reader.SetHandshakeRecords(&Handshake); }
    TRecordOutcome Send(std::vector<uint8_t> bytes, TScContentType type = ctHandshake) {
        Writer.SendMessage(bytes, type);
        return FeedRecords(Reader, Input, Receive, DrainPipe(Writer));
    }
};

std::vector<uint8_t> Message(TScHandshakeType type, std::vector<uint8_t> body) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(type), 0, static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

}  // namespace

TEST(HandshakeLayer, MessageOverThreeRecordsIsProcessedOnce) {
    TLayers layers;
    const auto message = Message(htCertificate, std::vector<uint8_t>(300, 4));
    EXPECT_FALSE(layers.Send({message.begin(), message.begin() + 2}).Failed);
    EXPECT_FALSE(layers.Send({message.begin() + 2, message.begin() + 100}).Failed);
    EXPECT_EQ(layers.Handshake.State(), htNothing);
    EXPECT_FALSE(layers.Send({message.begin() + 100, message.end()}).Failed);
    EXPECT_EQ(layers.Handshake.State(), htCertificate);
    EXPECT_EQ(layers.Handshake.Transcript().size(), message.size());
    EXPECT_EQ(layers.Handshake.PendingBytes(), 0u);
}

TEST(HandshakeLayer, OversizedMessageRefusedAtItsHeader) {
    TLayers layers;
    const std::vector<uint8_t> header{htCertificate, 0x04, 0x00, 0x01};  // 256 KiB + 1
    const auto outcome = layers.Send(header);
    EXPECT_EQ(outcome.Alert, adIllegalParameter);
    TLayers exact;
    EXPECT_FALSE(exact.Send({htCertificate, 0x04, 0x00, 0x00}).Failed);
}

// An empty handshake record and a change_cipher_spec other than the byte 1 are no
// records of their type at all: unexpected_message (RFC 5246 6.2.1, RFC 8446 5).
TEST(HandshakeLayer, EmptyRecordAndBadChangeCipherSpec) {
    TLayers layers;
    EXPECT_EQ(layers.Send({}).Alert, adUnexpectedMessage);
    TLayers ccs;
    EXPECT_EQ(ccs.Send({2}, ctChangeCipherSpec).Alert, adUnexpectedMessage);
    TLayers unexpected;
    EXPECT_EQ(unexpected.Send({1}, ctChangeCipherSpec).Alert, adUnexpectedMessage);
}

// RFC 8446 5.1: after the message that changes the read keys nothing may follow in its
// record; fragmentation under one key is fine.
TEST(HandshakeLayer, KeyChangeMustEndItsRecord) {
    {
        TLayers layers;
        auto bytes = Message(htKeyUpdate, {0x77});
        const auto extra = Message(htFinished, {1, 2});
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        const auto outcome = layers.Send(bytes);
        EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
    }
    {
        TLayers layers;
        auto bytes = Message(htKeyUpdate, {0x77});
        bytes.push_back(htFinished);  // a partial message pending across the key change
        EXPECT_EQ(layers.Send(bytes).Alert, adUnexpectedMessage);
    }
    {
        // The key-changing message itself may arrive in pieces under the old key.
        TLayers layers;
        const auto bytes = Message(htKeyUpdate, {0x77});
        EXPECT_FALSE(layers.Send({bytes.begin(), bytes.begin() + 3}).Failed);
        EXPECT_FALSE(layers.Send({bytes.begin() + 3, bytes.end()}).Failed);
        EXPECT_TRUE(layers.Reader.HasRemoteCipher());
    }
}

// A session taken from one end outlives it: read and copied after the end is freed.
TEST(SecureControllerPair, SessionOutlivesItsConnection) {
    TScSSLSessionInfo taken;
    {
        TPair pair;
        pair.Connect();
        auto& session = pair.Client->Controller->SessionInfo();
        session.RemoteCertificate = TScCertificate::Create();
        session.SetMasterSecret(std::vector<uint8_t>(48, 7));
        session.Valid = true;
        taken = session;
    }
    TScSSLSessionInfo copy;
    copy.Assign(taken);
    ASSERT_NE(copy.RemoteCertificate, nullptr);
    EXPECT_TRUE(copy.RemoteCertificate->GetRawData().empty());
    EXPECT_EQ(copy.MasterSecret.size(), 48u);
}

// ---- Fed input: a transport thread hands bytes to the controller -------------------

namespace {

// Reads the server's socket on its own thread and feeds the controller; stops reading while
// the receive buffer holds more than its limit and goes on when the reader has drained it.
class TFeeder {
public:
    explicit TFeeder(TEnd& end) : FEnd(end) {
        auto& buffer = FEnd.Controller->ReceiveBuffer();
        buffer.SetLimit(64 * 1024, [this] {
            {
                std::scoped_lock lock(FLock);
                FPaused = false;
            }
            FEvent.notify_all();
        });
        FThread = std::jthread([this] { Run(); });
    }
    size_t MostBuffered() const { return FMostBuffered.load(); }

private:
    void Run() {
        std::vector<uint8_t> block(16384);
        for (;;) {
            {
                std::unique_lock lock(FLock);
                FEvent.wait(lock, [&] { return !FPaused; });
            }
            const ssize_t n = ::recv(FEnd.Fd, block.data(), block.size(), 0);
            FEnd.Controller->ProcessTransportData(std::span(block).first(n > 0 ? static_cast<size_t>(n) : 0));
            if (n <= 0) {
                return;
            }
            FMostBuffered = std::max(FMostBuffered.load(), FEnd.Controller->Available());
            if (FEnd.Controller->ReceiveBuffer().PauseIfAboveLimit()) {
                std::scoped_lock lock(FLock);
                // The reader may have drained below half already: then it has resumed us.
                FPaused = FEnd.Controller->ReceiveBuffer().GetDataLength() >= 32 * 1024;
            }
        }
    }

    TEnd& FEnd;
    std::mutex FLock;
    std::condition_variable FEvent;
    bool FPaused = false;
    std::atomic<size_t> FMostBuffered{0};
    std::jthread FThread;
};

}  // namespace

// The peer sends a record we refuse and is gone before our fatal alert can be written.
// The refusal stays the connection's failure, for this read, the next one and a write:
// the alert's failed write (the peer's end already shut) must not take its place. Both
// the synchronous reader and the fed one.
TEST(SecureControllerPair, RefusalOutlivesTheAlertThatCannotBeSent) {
    const std::vector<uint8_t> unknownType{99, 3, 3, 0, 2, 1, 2};
    for (bool fed : {false, true}) {
        for (bool peerGone : {false, true}) {
            SCOPED_TRACE(std::string(fed ? "fed" : "synchronous") + (peerGone ? ", peer gone" : ""));
            TSecureControllerSettings settings;
            settings.AsyncInput = fed;
            TPair pair(settings);
            pair.Connect();
            ASSERT_EQ(::send(pair.Client->Fd, unknownType.data(), unknownType.size(), MSG_NOSIGNAL), 7);
            if (peerGone) {
                ::shutdown(pair.Client->Fd, SHUT_RDWR);
            }
            std::unique_ptr<TFeeder> feeder;
            if (fed) {
                feeder = std::make_unique<TFeeder>(*pair.Server);
            }
            std::vector<uint8_t> buffer(16);
            const TScErrorCode first = ErrorOf([&] { pair.Server->Controller->Receive(buffer); });
            EXPECT_NE(first, seConnectionClosed);
            EXPECT_EQ(ErrorOf([&] { pair.Server->Controller->Receive(buffer); }), first);
            EXPECT_EQ(ErrorOf([&] { pair.Server->Controller->Send(std::vector<uint8_t>{'x'}); }), first);
            pair.Client->Controller->Disconnect();
            pair.Server->Controller->Disconnect();
        }
    }
}

// A read with no time limit waits for data that comes 2 s later.
TEST(SecureControllerFed, ReadWithoutLimitWaitsForLateData) {
    TSecureControllerSettings settings;
    settings.AsyncInput = true;
    settings.TimeoutMs = -1;
    TPair pair(settings);
    pair.Connect();
    TFeeder feeder(*pair.Server);
    const auto start = std::chrono::steady_clock::now();  // before the sender's 2 s begin
    std::jthread late([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pair.Client->Controller->Send(std::vector<uint8_t>{'z'});
    });
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(pair.Server->Controller->Receive(buffer), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(buffer[0], 'z');
    pair.Client->Controller->Disconnect();
    pair.Server->Controller->Disconnect();
}

// A reader that stalls keeps the decrypted backlog near the limit: the feeder stops reading
// (the sender then waits on the socket) and goes on once the reader drains; every byte arrives.
TEST(SecureControllerFed, StalledReaderKeepsMemoryBounded) {
    TSecureControllerSettings settings;
    settings.AsyncInput = true;
    TPair pair(settings);
    pair.Connect();
    TFeeder feeder(*pair.Server);
    const std::vector<uint8_t> data(2 * 1024 * 1024, 0x3c);
    std::jthread sender([&] { pair.Client->Controller->Send(data); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reader stalls
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(10000);
    while (received.size() < data.size()) {
        const size_t n = pair.Server->Controller->Receive(buffer);
        ASSERT_GT(n, 0u);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    }
    sender.join();
    EXPECT_TRUE(received == data);
    // The limit plus what one transport read can bring (a few records).
    EXPECT_LE(feeder.MostBuffered(), 64u * 1024 + 64 * 1024);
    pair.Client->Controller->Disconnect();
    pair.Server->Controller->Disconnect();
}

// A receive never waits for a write in progress. The server's writer is held inside its
// transport write (a peer that does not read) while the fed path takes in a record that makes
// the server answer: a HelloRequest (a handshake message back) and close_notify (ours back,
// then the close). ProcessTransportData returns while the write is still held; the answer it
// queued is written by the writer's drain, which looks at the pipe once more before it lets
// go, after the writer's data and in a write of its own; the transport closes only after it.
TEST(SecureControllerFed, ReceiveDoesNotWaitForAWriteInProgress) {
    struct TRow {
        const char* Name;
        TScContentType Type;
        std::vector<uint8_t> Message;
        bool Closes;
    };
    const TRow rows[] = {
        {"HandshakeAnswer", ctHandshake, {uint8_t{htHelloRequest}, 0, 0, 0}, false},
        {"CloseNotifyAnswer", ctAlert, {uint8_t{alWarning}, uint8_t{adCloseNotify}}, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        std::mutex lock;  // guards the five below; made before the pair, which outlives the callbacks
        std::condition_variable event;
        bool holding = true, inWrite = false;
        std::vector<std::vector<uint8_t>> writes;
        size_t writesAtClose = SIZE_MAX;
        TSecureControllerSettings settings;
        settings.AsyncInput = true;
        TPair pair(settings);
        pair.Connect();
        TSecureController& server = *pair.Server->Controller;
        server.SetOnSendData([&](std::span<const std::span<const uint8_t>> pieces) {
            std::unique_lock hold(lock);
            inWrite = true;
            event.notify_all();
            event.wait(hold, [&] { return !holding; });
            writes.emplace_back();
            for (const auto piece : pieces) {
                writes.back().insert(writes.back().end(), piece.begin(), piece.end());
            }
        });
        server.SetOnClose([&] {
            std::scoped_lock hold(lock);
            writesAtClose = writes.size();
        });
        const auto release = [&] {
            {
                std::scoped_lock hold(lock);
                holding = false;
            }
            event.notify_all();
        };

        std::jthread writer([&] { server.Send(std::vector<uint8_t>(100, 'w')); });
        {
            std::unique_lock hold(lock);
            ASSERT_TRUE(event.wait_for(hold, std::chrono::seconds(10), [&] { return inWrite; }));
        }
        // The client's record, read off the server's socket whole and fed as its transport
        // thread would.
        pair.Client->Handshake->RecordLayer().SendMessage(row.Message, row.Type);
        pair.Client->Controller->FlushOutput();
        std::vector<uint8_t> record(5);
        ASSERT_EQ(::recv(pair.Server->Fd, record.data(), 5, MSG_WAITALL), 5);
        record.resize(5 + (size_t{record[3]} << 8 | record[4]));
        ASSERT_EQ(::recv(pair.Server->Fd, record.data() + 5, record.size() - 5, MSG_WAITALL),
                  static_cast<ssize_t>(record.size() - 5));
        std::mutex fedLock;  // guards fed
        std::condition_variable fedEvent;
        bool fed = false;
        std::jthread receiver([&] {
            server.ProcessTransportData(record);
            {
                std::scoped_lock done(fedLock);
                fed = true;
            }
            fedEvent.notify_all();
        });
        bool returned = false;
        {
            std::unique_lock done(fedLock);
            returned = fedEvent.wait_for(done, std::chrono::seconds(10), [&] { return fed; });
        }
        EXPECT_TRUE(returned) << "the receive waited for the write in progress";
        EXPECT_EQ(server.IsClosed(), row.Closes) << "a receive path's close is seen at once";
        {
            std::scoped_lock hold(lock);
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(writesAtClose, SIZE_MAX) << "the transport closes after our answer";
        }
        release();
        writer.join();
        receiver.join();
        std::scoped_lock hold(lock);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0][0], TScLayersHelper::ContentTypeToByte(ctApplicationData));
        EXPECT_EQ(writes[1][0], TScLayersHelper::ContentTypeToByte(row.Type));
        EXPECT_EQ(writes[1].size(), 5u + (size_t{writes[1][3]} << 8 | writes[1][4])) << "one record";
        EXPECT_EQ(writesAtClose, row.Closes ? 2u : SIZE_MAX);
    }
}
