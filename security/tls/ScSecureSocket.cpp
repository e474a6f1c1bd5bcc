/*
 * Carries application data over TLS, or in plain form while security is off, on top of a base
 * class that keeps the failure records, the time-out and the controller's lifetime. StartSecure
 * builds or restarts a TSecureController and routes its sends, receives and close back to
 * SendData, ReceiveData and DoClose. TSecureSocket answers those calls with a TCRVio transport
 * and, after the handshake, feeds the controller from a chain of asynchronous reads;
 * TSecureConnection passes them to handlers set by its user. Connect starts security itself when
 * the flag is already set. Code that may run beside a disconnect holds the controller through
 * SharedController.
 */
#include "security/tls/ScSecureSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/CancellationToken.h"
#include "crypto/ScError.h"
#include "net/CRVioHttp.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/ScServerHandshakeLayer.h"

namespace halvik {

namespace {

// Transport reads are made for this many bytes at a time.
constexpr size_t SocketReadBlock = 36864;
// Queued records are handed to the transport in writes of up to this many bytes.
constexpr size_t SendChunk = 65536;

[[noreturn]] void RaiseHandlerNotDefined(std::string_view name) {
    throw EScError::CreateFmt(ErrorMessage(seEventHandlerNotDefined), {name}, seEventHandlerNotDefined);
}

// The pointer must have been registered as a TCRVio*: a void* may only be cast back to the type it
// came from, so passing a derived pointer here would be wrong.
void CloseVio(void* vio) {
    static_cast<TCRVio*>(vio)->Close();
}

// A wake-up nobody signals, for a source's wait that only polls.
const TVioWakeup& NeverSignalled() {
    static const TVioWakeup wakeup;
    return wakeup;
}

}  // namespace

// ---- TCustomSecureConnection --------------------------------------------------------

TCustomSecureConnection::TCustomSecureConnection()
    : FRandom(&DefaultKeyRandom()), FReceiveBufferLimit(TSecureControllerSettings{}.ReceiveBufferLimit) {}

TCustomSecureConnection::~TCustomSecureConnection() = default;

// Of the new options only the wait time-out reaches a controller that already exists; the settings
// built from the others are gathered in ControllerSettings when StartSecure makes a controller.
void TCustomSecureConnection::SetSecurityOptions(const TScSecurityOptions& options) {
    FOptions = options;
    if (FController) {
        FController->SetTimeoutMs(FOptions.WaitTimeoutMs());
    }
}

// On an open connection the handshake runs before the flag changes, so if it throws the connection
// still counts as plain. While not connected only the flag is stored, and Connect starts the
// handshake later. Turning the flag off leaves the controller in place, but Write and ReadNoWait
// then go round it.
void TCustomSecureConnection::SetIsSecure(bool value) {
    if (value == FIsSecure.load()) {
        return;
    }
    if (value && GetConnected()) {
        StartSecure();
    }
    FIsSecure.store(value);
}

int32_t TCustomSecureConnection::OptionsTimeoutMs(int32_t seconds) noexcept {
    if (seconds <= 0) {
        return 0;  // no limit
    }
    // Clamped because the product must fit 32 bits: 2147483 seconds gives 2147483000, while
    // 2147484 would give 2147484000, past the limit of 2147483647.
    return seconds > 2147483 ? 2147483647 : seconds * 1000;
}

void TCustomSecureConnection::SetTimeout(int32_t seconds) {
    // Zero is kept as the largest value, which TSecureSocket::SendData takes as unbounded. The
    // options get the caller's own figure instead, so there zero stays zero, meaning no limit.
    const int32_t stored = seconds == 0 ? 2147483647 : seconds;
    if (stored == FTimeout) {
        return;
    }
    FTimeout = stored;
    FOptions.Timeout = OptionsTimeoutMs(seconds);
    if (FController) {
        FController->SetTimeoutMs(FOptions.WaitTimeoutMs());
    }
}

// Records the failure of one direction and marks that direction as the latest, which is the slot
// LatestFailure reads. The copy is made before the lock is taken, so the lock covers no more than
// the pointer assignments.
void TCustomSecureConnection::KeepFailure(TVioDirection direction, std::exception_ptr error) {
    std::exception_ptr copy = CloneException(error);
    std::scoped_lock lock(FFailureLock);
    FFailures[static_cast<size_t>(direction)] = std::move(copy);
    FLatest = direction;
}

void TCustomSecureConnection::ClearFailure(TVioDirection direction) {
    std::scoped_lock lock(FFailureLock);
    FFailures[static_cast<size_t>(direction)] = nullptr;
}

void TCustomSecureConnection::KeepConnectionFailure(std::exception_ptr error) {
    std::exception_ptr copy = CloneException(error);
    std::scoped_lock lock(FFailureLock);
    // Both slots get the failure, so LatestFailure finds it whichever direction FLatest happens to
    // name.
    FFailures[0] = copy;
    FFailures[1] = std::move(copy);
}

void TCustomSecureConnection::ClearFailures() {
    std::scoped_lock lock(FFailureLock);
    FFailures[0] = nullptr;
    FFailures[1] = nullptr;
}

std::exception_ptr TCustomSecureConnection::LatestFailure() const {
    std::scoped_lock lock(FFailureLock);
    return FFailures[static_cast<size_t>(FLatest)];
}

// The pointer is moved out under the lock, but freed is declared outside the inner block, so the
// controller's destructor, if this was the last reference, runs with the lock released. A thread
// that got its own reference from SharedController keeps the controller alive until it lets go.
void TCustomSecureConnection::FreeController() {
    std::shared_ptr<TSecureController> freed;
    {
        std::scoped_lock lock(FControllerLock);
        freed = std::move(FController);
    }
}

std::shared_ptr<TSecureController> TCustomSecureConnection::SharedController() const {
    std::scoped_lock lock(FControllerLock);
    return FController;
}

// In secure mode the outcome is all or nothing for the caller: either the full size is returned or
// an exception is thrown, and that exception is also kept as the send failure. In plain mode a
// failure of SendData passes through without being recorded here.
int32_t TCustomSecureConnection::Write(std::span<const uint8_t> buffer) {
    if (!FIsSecure.load()) {
        SendData(buffer);
        return static_cast<int32_t>(buffer.size());
    }
    ClearFailure(TVioDirection::vdSend);
    try {
        if (!FController || !GetConnected()) {
            // A connection the secure layer ended (a fatal alert, a refused renegotiation, taken
            // in by the receiving thread) names why; a bare "Socket error" only when it did not.
            if (FController) {
                if (std::exception_ptr why = CloneException(FController->LastException())) {
                    std::rethrow_exception(why);
                }
            }
            throw SocketException("Socket error");
        }
        FController->Send(buffer);
    } catch (...) {
        KeepFailure(TVioDirection::vdSend, std::current_exception());
        throw;
    }
    return static_cast<int32_t>(buffer.size());
}

// In secure mode 0 means the end of the stream, an empty buffer or no controller. A wait that ran
// out is raised as an exception, so loops such as the one in Read may take 0 as the end.
int32_t TCustomSecureConnection::ReadNoWait(std::span<uint8_t> buffer) {
    if (!FIsSecure.load()) {
        return ReceiveData(buffer);
    }
    ClearFailure(TVioDirection::vdReceive);
    if (!FController) {
        return 0;
    }
    StartReceiving(*FController);
    size_t n = 0;
    try {
        n = FController->Receive(buffer);
        if (n == 0 && !buffer.empty()) {
            if (!FController->ReceiveEnded()) {
                RaiseReceiveTimeout();  // not the end of the stream: callers must tell the two apart
            }
            // The end, which may have come as the wait ran out: one more read delivers the
            // bytes that came before it.
            n = FController->Receive(buffer);
        }
    } catch (...) {
        KeepFailure(TVioDirection::vdReceive, std::current_exception());
        throw;
    }
    // Taking bytes out may have brought the buffer below its limit, so a paused chain of transport
    // reads gets its chance to go on here.
    AfterReceive();
    return static_cast<int32_t>(n);
}

// Fills the slices in order from what has already been decrypted, and turns to the source only
// when nothing is. Returns the byte count, 0 when nothing can be had yet, and -1 at the end of the
// stream or when there is no secure layer to read from.
int32_t TCustomSecureConnection::ReadAvailable(std::span<const iovec> slices) {
    if (!FIsSecure.load() || !FController) {
        return -1;
    }
    StartReceiving(*FController);
    size_t total = 0;
    size_t slot = 0;
    size_t offset = 0;  // in slices[slot], after what the source read placed
    if (FController->Available() == 0) {
        if (FController->ReceiveEnded()) {
            return -1;
        }
        // Asked first because ReadNoWait waits for data and raises a time-out, whereas this method
        // should answer 0 for an idle source.
        if (!SourceReadable()) {
            return 0;
        }
        // Empty slices are passed over, since ReadNoWait answers 0 for an empty buffer and that
        // would be mistaken for the end below.
        while (slot < slices.size() && slices[slot].iov_len == 0) {
            ++slot;
        }
        if (slot == slices.size()) {
            return 0;
        }
        const int32_t n = ReadNoWait(
            std::span<uint8_t>(static_cast<uint8_t*>(slices[slot].iov_base), slices[slot].iov_len));
        if (n <= 0) {
            return -1;
        }
        total = static_cast<size_t>(n);
        // The loop goes on behind the bytes just placed. With slices of 100 and 50 and a source
        // read of 30, total and offset are 30, the first pass wants 70 more, and the second slice
        // starts again at offset 0.
        offset = total;
    }
    TReceiveBuffer& buffer = FController->ReceiveBuffer();
    for (; slot < slices.size(); ++slot, offset = 0) {
        const size_t want = slices[slot].iov_len - offset;
        if (want == 0) {
            continue;
        }
        const size_t n =
            buffer.Read(std::span<uint8_t>(static_cast<uint8_t*>(slices[slot].iov_base) + offset, want));
        total += n;
        if (n < want) {
            break;  // the buffer is empty
        }
    }
    AfterReceive();  // reads held back at the buffer's limit go on once it is below half
    return static_cast<int32_t>(total);
}

bool TCustomSecureConnection::ReceiveEnded() const {
    const std::shared_ptr<TSecureController> controller = SharedController();
    // No controller counts as ended, so a caller waiting for data is not left waiting for a stream
    // that does not exist.
    return !controller || controller->ReceiveEnded();
}

// Repeats ReadNoWait until the buffer is full, the stream ends, the time is up or a failure comes.
// A failure after some bytes gives a short count: if 6 of 10 bytes arrive and the next wait runs
// out, the result is 6 and no exception.
int32_t TCustomSecureConnection::Read(std::span<uint8_t> buffer) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t limitMs = FOptions.WaitTimeoutMs();
    size_t total = 0;
    while (total < buffer.size()) {
        int32_t n = 0;
        try {
            n = ReadNoWait(buffer.subspan(total));
        } catch (...) {
            if (total > 0) {
                break;  // the bytes that came first; the next read raises the failure
            }
            throw;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        // The limit covers the whole call, measured from its start. Without this test a peer
        // sending a few bytes at a time could keep every single wait within its limit and hold the
        // loop far longer. A negative limit means none.
        if (limitMs >= 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
            break;
        }
    }
    return static_cast<int32_t>(total);
}

std::unique_ptr<TScSSLSessionInfo> TCustomSecureConnection::GetSessionInfo() const {
    const std::shared_ptr<TSecureController> controller = SharedController();
    if (!controller) {
        return nullptr;
    }
    // The caller gets its own copy, so it stays usable after the controller has been freed.
    return std::make_unique<TScSSLSessionInfo>(controller->HandshakeLayer().CopySessionInfo());
}

void TCustomSecureConnection::Renegotiate() {
    if (!FController) {
        throw SocketException("Socket error");
    }
    StartReceiving(*FController);  // the server's answer comes through the transport reads
    FController->HandshakeLayer().StartRenegotiation();
    FController->FlushOutput();
}

TSecureControllerSettings TCustomSecureConnection::ControllerSettings() const {
    TSecureControllerSettings settings;
    settings.TimeoutMs = FOptions.WaitTimeoutMs();
    settings.InsertEmptyFragment = !FOptions.DisableInsertEmptyFragment;
    settings.AsyncInput = FOptions.AsyncInput;
    settings.ReceiveBufferLimit = FReceiveBufferLimit;
    settings.Compression = FOptions.Compression;
    settings.DisableCloseOnShutdownAlert = FOptions.DisableCloseSocketOnShutdownAlert;
    return settings;
}

// The plain form sends each piece on its own. TSecureSocket replaces it with one that merges
// pieces into larger writes.
void TCustomSecureConnection::SendGathered(std::span<const std::span<const uint8_t>> pieces) {
    for (const auto piece : pieces) {
        SendData(piece);
    }
}

// Runs the handshake on the current transport. With a controller from before, a failure leaves
// that controller in place; on the first start a failure frees the new one, so the next attempt
// builds another. Either way the failure is kept for both directions before it is rethrown.
void TCustomSecureConnection::StartSecure() {
    ClearFailures();
    if (FController) {
        // A new session on the same transport: the controller starts afresh with the
        // options as they are now.
        try {
            FController->SetTimeoutMs(FOptions.WaitTimeoutMs());
            FController->Reconnect();
            AfterStartSecure();
        } catch (...) {
            KeepConnectionFailure(std::current_exception());
            throw;
        }
        return;
    }
    try {
        auto controller = std::make_shared<TSecureController>(
            *FRandom, ControllerSettings(),
            [this](TRecordLayer& recordLayer) -> std::unique_ptr<THandshakeLayer> {
                // A factory set by the user comes first; otherwise ceServer selects the server
                // side and every other value the client side. The lambda reads FOptions when the
                // controller calls it, not when the controller is built.
                if (FHandshakeFactory) {
                    return FHandshakeFactory(recordLayer, FOptions);
                }
                if (FOptions.ConnectionEnd == ceServer) {
                    return std::make_unique<TServerHandshakeLayer>(recordLayer, FOptions, *FRandom);
                }
                return std::make_unique<TClientHandshakeLayer>(recordLayer, FOptions, *FRandom);
            });
        // These callbacks hold a bare this and end in overridden methods, so the controller must
        // be gone before the derived part of the object is. That is why both derived destructors
        // call FreeController themselves.
        controller->SetOnSendData(
            [this](std::span<const std::span<const uint8_t>> pieces) { SendGathered(pieces); });
        controller->SetOnReceiveData([this](std::span<uint8_t> buffer) { return ReceiveData(buffer); });
        controller->SetOnClose([this] { DoClose(); });
        if (FOnDataReceived) {
            controller->ReceiveBuffer().SetOnDataReceived(FOnDataReceived);
        }
        {
            // Made whole before another thread's Disconnect can see it.
            std::scoped_lock lock(FControllerLock);
            FController = std::move(controller);
        }
        // Runs after the lock is released, so during a long handshake another thread can still
        // fetch the controller and disconnect it.
        FController->Connect();
        AfterStartSecure();
    } catch (...) {
        KeepConnectionFailure(std::current_exception());
        FreeController();
        throw;
    }
}

void TCustomSecureConnection::SetOnDataReceived(TDataHandler handler) {
    FOnDataReceived = std::move(handler);
    if (FController) {
        FController->ReceiveBuffer().SetOnDataReceived(FOnDataReceived);
        // With a handler set the user may never call a read, and reads are otherwise what starts
        // the receiving, so it has to be started here.
        if (FOnDataReceived) {
            StartReceiving(*FController);
        }
    }
}

int32_t TCustomSecureConnection::GetAvailable() {
    const std::shared_ptr<TSecureController> controller = SharedController();
    if (!controller) {
        return 0;
    }
    // Receiving starts lazily, so a caller that only polls this count would otherwise see 0 for
    // good.
    StartReceiving(*controller);
    return static_cast<int32_t>(std::min<size_t>(controller->Available(), 2147483647));
}

bool TCustomSecureConnection::HasData() {
    const std::shared_ptr<TSecureController> controller = SharedController();
    if (!controller) {
        return false;
    }
    StartReceiving(*controller);
    return controller->Available() > 0;
}

bool TCustomSecureConnection::WaitForData(int32_t timeoutMs) {
    const std::shared_ptr<TSecureController> controller = SharedController();
    if (!controller) {
        return false;
    }
    StartReceiving(*controller);
    return controller->WaitForData(1, timeoutMs);
}

void TCustomSecureConnection::Shutdown() {
    try {
        const std::shared_ptr<TSecureController> controller = SharedController();
        if (controller && GetConnected()) {
            controller->Shutdown();
        }
    } catch (...) {
        // Saying goodbye is a courtesy: the connection goes either way.
    }
}

// Prefers the failure recorded by a call on this object, and falls back to the one the controller
// holds, such as a failure met by the receive thread between calls.
std::exception_ptr TCustomSecureConnection::GetLastException() {
    if (std::exception_ptr latest = LatestFailure()) {
        return latest;
    }
    const std::shared_ptr<TSecureController> controller = SharedController();
    return controller ? CloneException(controller->LastException()) : nullptr;
}

// ---- TSecureSocket -------------------------------------------------------------------

std::unique_ptr<TCRVio> TSecureSocket::CreateVio(const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                                 std::string httpUserAgent, std::string hostName, int32_t port,
                                                 TIPVersion ipVersion) {
    // HTTP tunnelling applies only when its options are given and enabled; the user agent argument
    // is then left unused, and only the TCP transport receives it.
    if (httpOptions != nullptr && httpOptions->Enabled) {
        return std::make_unique<TCRVioHttp>(nullptr, httpOptions, proxyOptions, std::move(hostName), port, ipVersion);
    }
    return std::make_unique<TCRVioTcp>(proxyOptions, std::move(httpUserAgent), std::move(hostName), port, ipVersion);
}

// FTcp is the same object seen as TCP, or null for another kind of transport. A null vio gives a
// null FTcp too, which lets the body be the place that rejects it.
TSecureSocket::TSecureSocket(std::unique_ptr<TCRVio> vio)
    : FOwnedVio(std::move(vio)), FVio(FOwnedVio.get()), FTcp(dynamic_cast<TCRVioTcp*>(FVio)) {
    if (!FVio) {
        throw EScError(seInvalidInputArgs);
    }
}

// The transport is borrowed here: the caller must keep it alive longer than this object, whose
// destructor still closes it.
TSecureSocket::TSecureSocket(TCRVio& vio) : FVio(&vio), FTcp(dynamic_cast<TCRVioTcp*>(FVio)) {}

TSecureSocket::~TSecureSocket() {
    try {
        Disconnect();
    } catch (...) {
        // The transport is closed below in any case.
    }
    // Closing from this thread waits for the receive thread, which uses the controller.
    FVio->Close();
    FreeController();
}

void TSecureSocket::SetTimeout(int32_t seconds) {
    TCustomSecureConnection::SetTimeout(seconds);
    FVio->SetTimeout(seconds);
    if (FTcp == nullptr) {
        FVio->SetSendTimeout(seconds);  // TCP's sends never block: SendData applies the time-out
    }
}

void TSecureSocket::StartSecure() {
    // Turned off before the handshake so that the plain-mode notifications do not compete with it
    // for the incoming bytes.
    FVio->SetAsyncReceive(false);
    FReceiving.store(true);  // the handshake reads the transport itself; AfterStartSecure lets go
    TCustomSecureConnection::StartSecure();
}

// The handler has two homes. Without a controller the transport announces raw data; once one
// exists its receive buffer announces decrypted data. StartSecure moves a handler set early from
// the first to the second by way of FOnDataReceived.
void TSecureSocket::SetOnDataReceived(TDataHandler handler) {
    if (Controller() != nullptr) {
        TCustomSecureConnection::SetOnDataReceived(std::move(handler));
        return;
    }
    FOnDataReceived = std::move(handler);
    const bool set = static_cast<bool>(FOnDataReceived);
    FVio->SetOnAsyncReceive(set ? TCRVio::TNotifyEvent([handler = FOnDataReceived](TCRVio&) { handler(); })
                                : TCRVio::TNotifyEvent());
    FVio->SetAsyncReceive(set);
}

void TSecureSocket::SetOnClose(TCloseHandler handler) {
    FVio->SetOnClose(handler ? TCRVio::TNotifyEvent([handler](TCRVio&) { handler(); }) : TCRVio::TNotifyEvent());
}

int32_t TSecureSocket::GetAvailable() {
    if (SharedController()) {
        return TCustomSecureConnection::GetAvailable();
    }
    // Without a controller the amount is unknown, so 1 only says that something can be read.
    return FVio->DataAvailable() ? 1 : 0;
}

bool TSecureSocket::GetConnected() {
    return FVio->GetConnected();
}

bool TSecureSocket::HasData() {
    return SharedController() ? TCustomSecureConnection::HasData() : FVio->GetConnected();
}

// The transport is opened first, then the handshake runs if security is on. The token holds the
// bare transport pointer while the connect runs, so it is unregistered on the failing path as well
// as on the normal one.
void TSecureSocket::Connect(TScCancellationToken* token) {
    FreeController();
    ClearFailures();
    if (token != nullptr) {
        token->ThrowIfCancellationRequested();
        token->Register(CloseVio, FVio);  // a Cancel during the connect closes the transport
    }
    try {
        FVio->Connect();
    } catch (...) {
        if (token != nullptr) {
            token->Unregister(CloseVio, FVio);
            // Closing the transport makes the connect fail with some socket error; a cancelled
            // caller gets the cancellation instead of that side effect.
            token->ThrowIfCancellationRequested();
        }
        throw;
    }
    if (token != nullptr) {
        token->Unregister(CloseVio, FVio);
        if (token->IsCancellationRequested()) {
            FVio->Close();  // cancelled as the connect ended: nothing stays open
            token->ThrowIfCancellationRequested();
        }
    }
    if (IsSecure()) {
        StartSecure();
    }
}

bool TSecureSocket::WaitForData(int32_t timeoutMs) {
    if (SharedController()) {
        return TCustomSecureConnection::WaitForData(timeoutMs);
    }
    return FVio->WaitForData(timeoutMs);
}

// Tells the peer that the exchange is over but does not close the transport, which is left to
// Disconnect. Without a controller it acts only on an open TCP socket, where both directions are
// shut.
void TSecureSocket::Shutdown() {
    if (SharedController()) {
        TCustomSecureConnection::Shutdown();
        return;
    }
    try {
        if (auto* tcp = dynamic_cast<TCRVioTcp*>(FVio); tcp != nullptr && tcp->GetConnected()) {
            tcp->ShutdownSocket(SHUT_RDWR);
        }
    } catch (...) {
        // As above: a courtesy.
    }
}

void TSecureSocket::Disconnect() {
    ClearFailures();
    try {
        if (const std::shared_ptr<TSecureController> controller = SharedController()) {
            // The controller goes first because it may still have something to send before the
            // transport closes. It is not freed here; Connect and the destructor do that.
            controller->Disconnect();  // closes the transport through DoClose
        }
        FVio->Close();
    } catch (...) {
        KeepConnectionFailure(std::current_exception());
        throw;
    }
}

std::exception_ptr TSecureSocket::GetLastException() {
    if (std::exception_ptr error = TCustomSecureConnection::GetLastException()) {
        return error;
    }
    // A plain connection has no controller to hold its errors, so the last error of the transport
    // is turned into an exception here.
    if (!IsSecure() && FVio->LastErrorCode() != 0) {
        return std::make_exception_ptr(SocketException(FVio->LastError(), FVio->LastErrorCode()));
    }
    return nullptr;
}

namespace {
const char* const SPeerStoppedReading = "Error on data writing to the connection: the peer stopped reading";
}  // namespace

void TSecureSocket::SendData(std::span<const uint8_t> data) {
    if (FTcp != nullptr && FTcp->GetSocketHandle() == -1) {
        throw EScError(seCannotWriteSocketData);  // closed: as the transport's Write says it
    }
    const int32_t seconds = Timeout();
    // Zero seconds was stored as 2147483647 by SetTimeout, so that value and any negative one are
    // handed on as 0, which stands for no bound.
    const bool bounded = seconds > 0 && seconds != 2147483647;
    TWriteResult result = FVio->WriteWhole(data, bounded ? seconds : 0);
    switch (result.End) {
        case TWriteEnd::weDone:
            return;
        case TWriteEnd::weStalled:
            throw SocketException(SPeerStoppedReading, ETIMEDOUT);
        case TWriteEnd::weFailed:
            break;
    }
    // A failure without a system error code has no text worth passing on, so it is raised as the
    // same error as a write to a closed socket.
    if (result.ErrorCode == 0) {
        throw EScError(seCannotWriteSocketData);
    }
    throw SocketException(std::move(result.Error), result.ErrorCode);
}

// Pieces are packed into blocks of SendChunk bytes, splitting a piece where a block fills up. Two
// pieces of 40000 bytes become one write of 65536, made of 40000 and 25536, and a last write of
// 14464.
void TSecureSocket::SendGathered(std::span<const std::span<const uint8_t>> pieces) {
    // Records sit in the pipe's small segments: gathered into larger writes, a flush costs
    // a few system calls, not one per segment. Only the flushing thread is here.
    if (FSendBuffer.capacity() < SendChunk) {
        FSendBuffer.reserve(SendChunk);
    }
    // When SendData throws, the bytes of that flush stay in the buffer. Clearing first keeps them
    // from being sent ahead of the new records; the capacity is kept, so no new allocation
    // follows.
    FSendBuffer.clear();
    for (auto piece : pieces) {
        while (!piece.empty()) {
            const size_t take = std::min(piece.size(), SendChunk - FSendBuffer.size());
            FSendBuffer.insert(FSendBuffer.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
            piece = piece.subspan(take);
            if (FSendBuffer.size() == SendChunk) {
                SendData(FSendBuffer);
                FSendBuffer.clear();
            }
        }
    }
    if (!FSendBuffer.empty()) {
        SendData(FSendBuffer);
        FSendBuffer.clear();
    }
}

// A transport read that gives nothing is ambiguous, so the receive error code decides: a code
// other than 0 becomes an exception, and with code 0 the result goes back as the end or absence of
// data.
int32_t TSecureSocket::ReceiveData(std::span<uint8_t> buffer) {
    const int32_t n = FVio->ReadNoWait(buffer);
    if (n <= 0) {
        if (const int32_t code = FVio->LastReceiveErrorCode(); code != 0) {
            throw SocketException(FVio->LastReceiveError(), code);
        }
    }
    return n;
}

void TSecureSocket::DoClose() {
    FVio->Close();
}

TSecureControllerSettings TSecureSocket::ControllerSettings() const {
    TSecureControllerSettings settings = TCustomSecureConnection::ControllerSettings();
    settings.AsyncInput = true;  // after the handshake the receive thread feeds the controller
    return settings;
}

// Hands the transport over from the handshake to the receive chain. The resume flag and the buffer
// limit are set up before FReceiving is released, since from then on a StartReceiving may begin
// reading and rely on them.
void TSecureSocket::AfterStartSecure() {
    FResumeDue.store(false);
    Controller()->ReceiveBuffer().SetLimit(ControllerSettings().ReceiveBufferLimit,
                                           [this] { FResumeDue.store(true); });
    FReceiving.store(false);
    if (FOnDataReceived) {
        StartReceiving(*Controller());  // data is announced as it comes
    }
}

void TSecureSocket::StartReceiving(TSecureController& controller) {
    // Starting the receive thread costs a thread start and, on Disconnect, a join: a
    // connection that is opened and closed without reading never pays them.
    if (FReceiving.load() || FReceiving.exchange(true)) {
        return;
    }
    if (!controller.IsClosed()) {
        FReadBuffer.resize(SocketReadBlock);
        BeginRead();
    }
}

void TSecureSocket::BeginRead() {
    try {
        FVio->BeginRead(FReadBuffer, [this] { ReadCompleted(); });
    } catch (...) {
        // This may run on the receive thread, where no caller could catch the exception, so the
        // controller is closed with it as the reason.
        Controller()->Close(std::current_exception());
    }
}

// One link of the receive chain: it passes the bytes to the controller and then starts the next
// read. Since that happens only after the bytes were processed, FReadBuffer is never refilled
// while still in use. A count of 0 or less is passed on as an empty span, which tells the
// controller that the transport has no more.
void TSecureSocket::ReadCompleted() {
    TSecureController* controller = Controller();
    try {
        const int32_t n = FVio->EndRead();
        const TScSSLStatus status =
            controller->ProcessTransportData(std::span(FReadBuffer).first(n > 0 ? static_cast<size_t>(n) : 0));
        if (controller->IsClosed()) {
            return;
        }
        if (status == ssShuttedDown) {
            // The peer said close_notify and we stay open: no more reads. (Ending the receive
            // thread would close the transport.)
            return;
        }
        // The chain stops here without clearing FReceiving, so StartReceiving will not start a
        // second one. It is continued through FResumeDue and AfterReceive.
        if (controller->ReceiveBuffer().PauseIfAboveLimit()) {
            return;  // the reader arms the next read once it has taken the backlog below half
        }
        BeginRead();
    } catch (...) {
        controller->Close(std::current_exception());
    }
}

void TSecureSocket::RaiseReceiveTimeout() {
    // As a plain read of the transport that waited out its time-out: recorded on the
    // transport and raised with the same text and code.
    throw FVio->ReceiveTimeoutError();
}

void TSecureSocket::AfterReceive() {
    // Taking the flag and clearing it in one step means that each pause is followed by one
    // restart, even if two readers get here together.
    if (!FResumeDue.exchange(false)) {
        return;
    }
    if (TSecureController* controller = Controller(); controller != nullptr && !controller->IsClosed()) {
        BeginRead();
    }
}

// Applies to TCP only; for another transport the address is ignored without an error.
void TSecureSocket::SetBindAddress(const std::string& address) {
    if (auto* tcp = dynamic_cast<TCRVioTcp*>(FVio)) {
        tcp->BindLocal(address);
    }
}

namespace {
// What get answers for the open TCP transport; none without one, or when it has closed
// meanwhile.
template <class T, class TGet>
T OfOpenTcp(TCRVio* vio, T none, TGet get) {
    try {
        auto* tcp = dynamic_cast<TCRVioTcp*>(vio);
        return tcp != nullptr && tcp->GetConnected() ? get(*tcp) : none;
    } catch (const Exception&) {
        return none;
    }
}
}  // namespace

bool TSecureSocket::SetSocketOption(int level, int name, int32_t value) {
    // A refused option, a transport that is not TCP and a closed one all give false, so the caller
    // cannot tell them apart.
    return OfOpenTcp(FVio, false, [&](TCRVioTcp& tcp) { return tcp.SetSocketOption(level, name, value) == 0; });
}

std::string TSecureSocket::GetLocalAddress() {
    return OfOpenTcp(FVio, std::string(), [](TCRVioTcp& tcp) { return tcp.GetLocalAddress(); });
}

int32_t TSecureSocket::GetLocalPort() {
    return OfOpenTcp(FVio, 0, [](TCRVioTcp& tcp) { return tcp.GetLocalPort(); });
}

std::string TSecureSocket::GetRemoteAddress() {
    return OfOpenTcp(FVio, std::string(), [](TCRVioTcp& tcp) { return tcp.GetRemoteAddress(); });
}

int32_t TSecureSocket::GetRemotePort() {
    return OfOpenTcp(FVio, 0, [](TCRVioTcp& tcp) { return tcp.GetRemotePort(); });
}

// ---- TSecureConnection ---------------------------------------------------------------

TSecureConnection::~TSecureConnection() {
    // Freed here and not left to the base, because the controller's callbacks reach SendData,
    // ReceiveData and DoClose of this class, which no longer exist once the base destructor runs.
    FreeController();
}

// The handlers are checked before the base does anything, so a missing one is reported without a
// controller being built or a failure being recorded.
void TSecureConnection::StartSecure() {
    if (!FOnSendDataToTarget) {
        RaiseHandlerNotDefined("OnSendDataToTarget");
    }
    if (!FOnReceiveDataFromSource) {
        RaiseHandlerNotDefined("OnReceiveDataFromSource");
    }
    TCustomSecureConnection::StartSecure();
}

void TSecureConnection::SetOnClose(TCloseHandler handler) {
    std::scoped_lock lock(FCloseLock);
    FOnClose = std::move(handler);
}

void TSecureConnection::Connect(TScCancellationToken* token) {
    FreeController();
    ClearFailures();
    if (FOnConnect) {
        FOnConnect();
    }
    // Set only once the user's connect handler has returned: if it throws, the connection is not
    // marked as open. It also has to come before StartSecure, since GetConnected is what Write
    // checks.
    FConnected.store(true);
    if (token != nullptr) {
        token->ThrowIfCancellationRequested();
    }
    if (IsSecure()) {
        StartSecure();
    }
}

// The connected flag drops before the closing starts. The close handler is reached with or without
// a controller, and a failure is kept for GetLastException before it is rethrown.
void TSecureConnection::Disconnect() {
    ClearFailures();
    FConnected.store(false);
    try {
        if (const std::shared_ptr<TSecureController> controller = SharedController()) {
            controller->Disconnect();  // calls OnClose through DoClose
        } else {
            DoClose();
        }
    } catch (...) {
        KeepConnectionFailure(std::current_exception());
        throw;
    }
}

void TSecureConnection::SendData(std::span<const uint8_t> data) {
    if (!FOnSendDataToTarget) {
        RaiseHandlerNotDefined("OnSendDataToTarget");
    }
    FOnSendDataToTarget(data);
}

int32_t TSecureConnection::ReceiveData(std::span<uint8_t> buffer) {
    if (!FOnReceiveDataFromSource) {
        RaiseHandlerNotDefined("OnReceiveDataFromSource");
    }
    return FOnReceiveDataFromSource(buffer);
}

bool TSecureConnection::SourceReadable() {
    // A time-out of 0 makes this a poll. Without a wait handler the answer is no, so ReadAvailable
    // returns 0 instead of risking a wait.
    return FOnSourceWait && FOnSourceWait(0, NeverSignalled());
}

// Returns at once when the caller has something to act on: decrypted data, the end of the stream
// or a closed connection. Only then is the source asked, because bytes already taken from it would
// not make it readable again.
bool TSecureConnection::WaitForSource(int32_t timeoutMs, const TVioWakeup* wakeup) {
    if (HasData() || ReceiveEnded() || !GetConnected()) {
        return true;
    }
    return FOnSourceWait(timeoutMs, wakeup != nullptr ? *wakeup : NeverSignalled());
}

void TSecureConnection::DoClose() {
    TCloseHandler handler;
    {
        std::scoped_lock lock(FCloseLock);
        // Copied under the lock and called outside it, so the handler may itself call SetOnClose
        // without blocking on FCloseLock, and a replacement made meanwhile does not destroy the
        // function being run.
        handler = FOnClose;
    }
    if (handler) {
        handler();
    }
}

}  // namespace halvik
