/*
 * Forwards a transport's connect, read, write, wait and time-out calls to a pluggable handler, and
 * gives that handler contract its base behaviour, which for the core operations is a failed
 * assertion. Connect obtains a handle, and the later calls pass it back to the handler. Until
 * there is one, each call falls back to a neutral answer such as 0, false or a stored value.
 * Deadlines are kept in the base transport and copied to the handle, so both sides end by the same
 * moment. A failed read or short write is turned into the recorded errors that callers of the base
 * transport look at.
 */
#include "net/CRVioHandler.h"

#include <cerrno>

#include "base/Assert.h"

namespace halvik {

namespace {
const char* const SNotOverriden = "Not overriden in an inherited class";
}  // namespace

void TCRIOHandler::Renegotiate(TCRIOHandle&) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

void TCRIOHandler::Disconnect(TCRIOHandle&) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

int32_t TCRIOHandler::ReadNoWait(TCRIOHandle&, std::span<uint8_t>) {
    // No return statement follows, here or in the other operations with a result, so the assertion
    // macro must not come back to its caller.
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

int32_t TCRIOHandler::Read(TCRIOHandle&, std::span<uint8_t>) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

int32_t TCRIOHandler::ReadAvailable(TCRIOHandle&, std::span<const iovec>) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

int32_t TCRIOHandler::Write(TCRIOHandle&, std::span<const uint8_t>) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

bool TCRIOHandler::WaitForData(TCRIOHandle&, int32_t) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

bool TCRIOHandler::WaitForDataOrWakeup(TCRIOHandle&, int32_t, const TVioWakeup& wakeup) {
    return !wakeup.IsSignalled();
}

int32_t TCRIOHandler::GetTimeout(TCRIOHandle&) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

void TCRIOHandler::SetTimeout(TCRIOHandle&, int32_t) {
    HALVIK_ASSERT_FAIL(SNotOverriden);
}

TCRVioHandler::TCRVioHandler(std::string hostname, int32_t port, TCRIOHandler& ioHandler,
                             const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                             const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                             TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(std::move(hostname)), FPort(port), FIPVersion(ipVersion) {
    // Our HTTP options refer to our own proxy copy, so that assigning copies into it.
    FHttpOptions.SetProxyOptions(&FProxyOptions);
    // A null option set leaves the default-constructed copy. The proxy set is copied before the
    // HTTP set, so proxy settings that come with the HTTP options land on top of these.
    if (proxyOptions != nullptr) {
        FProxyOptions.Assign(*proxyOptions);
    }
    if (httpOptions != nullptr) {
        FHttpOptions.Assign(*httpOptions);
    }
    if (sslOptions != nullptr) {
        FSSLOptions.Assign(*sslOptions);
    }
    if (sshOptions != nullptr) {
        FSSHOptions.Assign(*sshOptions);
    }
}

TCRVioHandler::~TCRVioHandler() {
    // An exception that left a destructor would end the process, so a failing disconnect is
    // dropped. The handle is freed last, so it still exists while the async thread is brought
    // down.
    try {
        Close();
    } catch (...) {
    }
    DestroyAsyncThread();
    FHandle.reset();
}

int32_t TCRVioHandler::GetTimeout() {
    return FHandle ? FIOHandler.GetTimeout(*FHandle) : FTimeout;
}

void TCRVioHandler::SetTimeout(int32_t value) {
    if (FHandle) {
        FIOHandler.SetTimeout(*FHandle, value);
    } else {
        FTimeout = value;
    }
}

void TCRVioHandler::Connect() {
    TCRVio::TryConnect();
    // The old handle goes before the new connect: if the handler raises, FHandle stays empty and
    // later reads and writes return 0 instead of reaching the earlier connection.
    FHandle.reset();
    // Lives in this stack frame, and the handler gets a pointer to it. A handler that keeps the
    // deadline on its handle has to copy it.
    const std::optional<TCRIODeadline> deadline = CurrentDeadline();
    FHandle = FIOHandler.Connect(FHostname, FPort, &FHttpOptions, &FProxyOptions, &FSSLOptions, &FSSHOptions,
                                 FIPVersion, deadline ? &*deadline : nullptr);
    // A stored value of 0 or less is not passed on, which leaves the new handle with the handler's
    // own time-out.
    if (FHandle && FTimeout > 0) {
        FIOHandler.SetTimeout(*FHandle, FTimeout);
    }
}

void TCRVioHandler::Close() {
    if (FHandle) {
        FIOHandler.Disconnect(*FHandle);
    }
}

int32_t TCRVioHandler::ReadNoWait(std::span<uint8_t> buffer) {
    if (!FHandle) {
        return 0;
    }
    int32_t n = 0;
    try {
        n = FIOHandler.ReadNoWait(*FHandle, buffer);
    } catch (const SocketException& e) {
        // EAGAIN alone becomes a return of 0; a socket error with another code goes on to the
        // caller as an exception.
        if (e.ErrorCode() != EAGAIN) {
            throw;
        }
        // The handler's read waited out the receive time-out: reported as a TCP read reports
        // it (0, the failure recorded), so that a buffered Read keeps the bytes it has and
        // its caller tells the time-out from the end of the stream.
        SetLastError(TVioDirection::vdReceive, e.Message(), e.ErrorCode());
        return 0;
    }
    if (n <= 0) {
        ClearLastError(TVioDirection::vdReceive);  // the end: no failure of an earlier read
    }
    return n;
}

int32_t TCRVioHandler::WriteNoWait(std::span<const uint8_t> buffer) {
    return WriteThrough(buffer);
}

int32_t TCRVioHandler::WriteThrough(std::span<const uint8_t> buffer) {
    if (!FHandle) {
        return 0;
    }
    const int32_t written = FIOHandler.Write(*FHandle, buffer);
    // With 100 bytes asked and 60 taken, the caller gets 60 and the handler is asked why. An empty
    // text leaves the last recorded send error as it was.
    if (written < static_cast<int32_t>(buffer.size())) {
        auto [text, code] = FIOHandler.WriteError(*FHandle);
        if (!text.empty()) {
            SetLastError(TVioDirection::vdSend, std::move(text), code);
        }
    }
    return written;
}

int32_t TCRVioHandler::Read(std::span<uint8_t> buffer) {
    // The base class does the reading; the handler's own Read is not used by this transport.
    return FHandle ? TCRVio::Read(buffer) : 0;
}

int32_t TCRVioHandler::Write(std::span<const uint8_t> buffer) {
    return WriteThrough(buffer);
}

bool TCRVioHandler::CanReceiveNoWait() const {
    return FHandle && FIOHandler.CanReadAvailable(*FHandle);
}

int32_t TCRVioHandler::TryReceive(std::span<uint8_t> buffer) {
    // One slice over the caller's memory, so the single-buffer form shares the scattered path and
    // its results.
    const iovec slice{buffer.data(), buffer.size()};
    return TryReceiveScattered(std::span<const iovec>(&slice, 1));
}

int32_t TCRVioHandler::TryReceiveScattered(std::span<const iovec> slices) {
    // Without a handle this is -1, the end of the stream; 0 would mean that data may still come.
    return FHandle ? FIOHandler.ReadAvailable(*FHandle, slices) : -1;
}

bool TCRVioHandler::WaitForData(int32_t timeoutMs) {
    return FHandle ? FIOHandler.WaitForData(*FHandle, timeoutMs) : false;
}

bool TCRVioHandler::WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) {
    // The handler knows nothing of bytes already taken into this transport's buffer. Without this
    // check it could wait on a quiet connection while data is ready here.
    if (HasBufferedData()) {
        return true;
    }
    // Without a handle the read that follows reports the closed transport.
    return FHandle ? FIOHandler.WaitForDataOrWakeup(*FHandle, timeoutMs, wakeup) : true;
}

void TCRVioHandler::ShutdownReceive() {
    if (FHandle) {
        FIOHandler.ShutdownReceive(*FHandle);
    }
}

void TCRVioHandler::Shutdown() {
    if (FHandle) {
        FIOHandler.Shutdown(*FHandle);
    }
}

TSendRoom TCRVioHandler::SendRoom(int64_t bytes) {
    return FHandle ? FIOHandler.SendRoom(*FHandle, bytes) : TSendRoom::srUnknown;
}

std::optional<TCRIODeadline> TCRVioHandler::CurrentDeadline() const {
    if (!HasDeadline()) {
        return std::nullopt;
    }
    return TCRIODeadline{DeadlineAt(), DeadlineText()};
}

void TCRVioHandler::SetDeadline(std::chrono::steady_clock::time_point at, std::string text) {
    // The base has to store the deadline first, because CurrentDeadline below reads it back from
    // there.
    TCRVio::SetDeadline(at, std::move(text));
    if (FHandle) {
        const std::optional<TCRIODeadline> deadline = CurrentDeadline();
        FIOHandler.SetDeadline(*FHandle, deadline ? &*deadline : nullptr);
    }
}

void TCRVioHandler::ClearDeadline() {
    TCRVio::ClearDeadline();
    if (FHandle) {
        FIOHandler.SetDeadline(*FHandle, nullptr);
    }
}

void TCRVioHandler::BeginRead(std::span<uint8_t>, std::function<void()>) {
    throw Exception(SVioError);
}

int32_t TCRVioHandler::EndRead() {
    throw Exception(SVioError);
}

void TCRVioHandler::SetIsSecure(bool value) {
    // Without a handle the value is dropped, not kept for the next Connect as a time-out is.
    if (FHandle) {
        FIOHandler.SetIsSecure(*FHandle, value);
    }
}

bool TCRVioHandler::GetIsSecure() {
    return FHandle ? FIOHandler.GetIsSecure(*FHandle) : false;
}

}  // namespace halvik
