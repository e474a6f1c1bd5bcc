/*
 * Runs the parts of an SSH connection that need no packet protocol: a numbered registry of
 * channels, an orderly release, and the text lines both sides exchange first. A channel registers
 * itself on construction and from then on reaches the connection through EnterConnection, which
 * raises a busy count that must be lowered again after the call. Release refuses new channels
 * first, then closes the registered ones, waits for the busy count to reach 0 and last tells the
 * users. The identification is read straight from the receive data, so packet bytes that arrived
 * behind the line stay there for the next reader.
 */
#include "security/ssh/ScClient.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "crypto/ScError.h"

namespace halvik {

namespace {

// Throws in every case, so callers may use the positions they tested without another branch. The
// line becomes the argument of the message; the length checks pass an empty text instead of an
// unfinished or overlong line.
[[noreturn]] void ThrowInvalidVersion(std::string_view line) {
    throw EScError::CreateFmt(ErrorMessage(seInvalidServerVersion), {line}, seInvalidServerVersion);
}

// The decimal value of digits, or -1 for an empty text, anything else, or more than 9 digits.
int64_t DecimalValue(std::string_view digits) {
    // Nine digits give at most 999999999, so the sum cannot overflow. No sign is accepted below,
    // which leaves -1 free to mean failure.
    if (digits.empty() || digits.size() > 9) {
        return -1;
    }
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Read without the mutex so that a point costs one relaxed load while no handler is set.
std::atomic<bool> gTestPointSet{false};
std::mutex gTestPointLock;  // guards gTestPointHandler
std::function<void(TSshTestPoint)> gTestPointHandler;

}  // namespace

void SetSshTestPointHandler(std::function<void(TSshTestPoint point)> handler) {
    std::scoped_lock lock(gTestPointLock);
    // The flag is taken before the move, because a moved-from function has no specified content.
    gTestPointSet.store(static_cast<bool>(handler), std::memory_order_relaxed);
    gTestPointHandler = std::move(handler);
}

void ReachSshTestPoint(TSshTestPoint point) {
    if (!gTestPointSet.load(std::memory_order_relaxed)) {
        return;
    }
    std::function<void(TSshTestPoint)> handler;
    {
        std::scoped_lock lock(gTestPointLock);
        // Copied under the lock and called outside it, so a handler that blocks its thread does
        // not also block other threads reaching a point or a change of the handler.
        handler = gTestPointHandler;
    }
    if (handler) {
        handler(point);
    }
}

TSshConnection::~TSshConnection() {
    ReleaseResources();
}

// Marking the connection closed comes first: RegisterChannel then returns 0, so the registry can
// only shrink while the channels are closed. FReleased makes a second call return at once.
void TSshConnection::ReleaseResources() {
    {
        std::scoped_lock lock(FLock);
        if (FReleased) {
            return;
        }
        FReleased = true;
        FClosed = true;
    }
    try {
        CloseAllChannels();
    } catch (...) {
        // Releasing goes on: every channel was detached and removed whatever its close did.
    }
    // A channel that entered before it was detached may still be about to take FLock or read the
    // socket state. Going on before the count is 0 would let the connection be destroyed under it.
    while (FBusyCount.load() > 0) {
        ReachSshTestPoint(TSshTestPoint::tpWaitingForSenders);
        // An unregistration holds no lock of ours while it waits for ours: poll.
        { std::scoped_lock lock(FLock); }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ReleaseUsers();
}

// On a connection already released the callback runs here, on the caller's thread and with
// FUsersLock held. That mutex is not recursive, so a callback that called AddUser or RemoveUser
// would lock it twice.
void TSshConnection::AddUser(const void* user, std::function<void()> released) {
    std::scoped_lock lock(FUsersLock);
    if (FUsersReleased) {
        released();
        return;
    }
    FUsers.emplace_back(user, std::move(released));
}

// Drops every entry with this pointer, so a user added twice is gone after one call.
void TSshConnection::RemoveUser(const void* user) {
    std::scoped_lock lock(FUsersLock);
    std::erase_if(FUsers, [user](const auto& entry) { return entry.first == user; });
}

void TSshConnection::ReleaseUsers() {
    // Under the lock: a user that removes itself meanwhile waits until it has been told, so it
    // is still there while it is told.
    std::scoped_lock lock(FUsersLock);
    // Set under the same lock as the loop, so a user added concurrently is either in the list and
    // told below, or finds the flag and is told by AddUser; none is missed.
    FUsersReleased = true;
    for (auto& [user, released] : FUsers) {
        try {
            released();
        } catch (...) {
            // The user has let go of the connection whatever else failed.
        }
    }
    FUsers.clear();
}

int32_t TSshConnection::NextChannelNumber() {
    return ++FLastChannelNumber;
}

int32_t TSshConnection::RegisterChannel(TSshChannel& channel) {
    std::scoped_lock lock(FLock);
    if (FClosed) {
        return 0;
    }
    // Taken under FLock, which NextChannelNumber does not lock itself. Numbers start at 1 and are
    // not reused after a removal, so 0 is free to mean not registered.
    const int32_t number = NextChannelNumber();
    FChannels[number] = &channel;
    return number;
}

TSshChannel* TSshConnection::FindChannel(int32_t number) {
    std::scoped_lock lock(FLock);
    if (FClosed) {
        return nullptr;
    }
    const auto found = FChannels.find(number);
    return found == FChannels.end() ? nullptr : found->second;
}

void TSshConnection::RemoveChannel(int32_t number, bool closeIt) {
    std::scoped_lock lock(FLock);
    const auto found = FChannels.find(number);
    if (found == FChannels.end()) {
        return;
    }
    TSshChannel& channel = *found->second;
    std::exception_ptr closeFailure;
    if (closeIt) {
        try {
            channel.Close();
        } catch (const SocketException&) {
            // A broken transport does not keep the channel registered.
        } catch (...) {
            // Kept rather than thrown here, so that DoClosed still runs before the caller sees the
            // failure.
            closeFailure = std::current_exception();
        }
    }
    // Notified, detached and removed in every case; the close failure passes on after.
    struct TRemoveOnExit {
        TSshConnection& Connection;
        TSshChannel& Channel;
        int32_t Number;
        ~TRemoveOnExit() {
            Channel.Detach();
            // Erased by number, not through the iterator found above: FLock is recursive, so Close
            // or DoClosed may have changed the map on this thread in the meantime.
            Connection.FChannels.erase(Number);
        }
    } remove{*this, channel, number};
    channel.DoClosed();
    if (closeFailure) {
        std::rethrow_exception(closeFailure);
    }
}

void TSshConnection::ForgetChannel(int32_t number, const TSshChannel& channel) {
    std::scoped_lock lock(FLock);
    const auto found = FChannels.find(number);
    // The pointer is compared as well as the number, so only the channel's own entry can be
    // erased.
    if (found != FChannels.end() && found->second == &channel) {
        FChannels.erase(found);
    }
}

void TSshConnection::CloseAllChannels() {
    std::scoped_lock lock(FLock);
    std::exception_ptr firstFailure;
    // Starts again from the first entry each round instead of iterating, since the removal changes
    // the map. RemoveChannel erases the entry even when it throws, so the loop ends; only the
    // first failure is passed on.
    while (!FChannels.empty()) {
        try {
            RemoveChannel(FChannels.begin()->first, true);
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

void TSshConnection::AdjustAllWindows() {
    std::scoped_lock lock(FLock);
    if (FClosed) {
        return;
    }
    // The map is iterated directly, so an AdjustWindow must not remove its channel on this thread:
    // that would invalidate the iterator.
    for (const auto& [number, channel] : FChannels) {
        channel->AdjustWindow();
    }
}

// ---- TSshChannel --------------------------------------------------------------------------

TSshChannel::TSshChannel(TSshConnection& connection, TScChannelType channelType)
    : FChannelType(channelType), FConnection(&connection) {
    FLocalNumber = connection.RegisterChannel(*this);
}

TSshChannel::~TSshChannel() {
    // Null once the connection has detached this channel; the registry then holds no entry for it
    // and the connection may no longer exist.
    TSshConnection* connection = EnterConnection();
    if (connection != nullptr) {
        connection->ForgetChannel(FLocalNumber, *this);
        connection->FBusyCount.fetch_sub(1);
    }
}

void TSshChannel::Unregister() {
    WithConnection([this](TSshConnection& connection) { connection.RemoveChannel(FLocalNumber, false); });
}

void TSshChannel::Detach() {
    std::scoped_lock lock(FLock);
    FConnection = nullptr;
}

// The result is stored before the event is set, so a thread woken by WaitOpenResult finds it
// complete.
void TSshChannel::OpenConfirmed() {
    {
        std::scoped_lock lock(FOpenLock);
        FOpenFailure.clear();
        FOpenSucceeded = true;
    }
    FOpenEvent.SetEvent();
}

void TSshChannel::OpenFailed(std::string message) {
    {
        std::scoped_lock lock(FOpenLock);
        FOpenFailure = std::move(message);
        FOpenSucceeded = false;
    }
    FOpenEvent.SetEvent();
}

// True means answered, whether confirmed or refused; OpenSucceeded tells which.
bool TSshChannel::WaitOpenResult(uint32_t timeoutMs) {
    return FOpenEvent.WaitFor(timeoutMs) == TWaitResult::wrSignaled;
}

bool TSshChannel::OpenSucceeded() {
    std::scoped_lock lock(FOpenLock);
    return FOpenSucceeded;
}

std::string TSshChannel::OpenFailureMessage() {
    std::scoped_lock lock(FOpenLock);
    return FOpenFailure;
}

TSshConnection* TSshChannel::EnterConnection() {
    std::scoped_lock lock(FLock);
    if (FConnection != nullptr) {
        // Counted before the lock goes: a connection being released waits for the caller.
        FConnection->FBusyCount.fetch_add(1);
    }
    return FConnection;
}

bool TSshChannel::WithConnection(const std::function<void(TSshConnection&)>& action) {
    TSshConnection* connection = EnterConnection();
    if (connection == nullptr) {
        return false;
    }
    // Lowers the count also when action throws; a count left raised would make the release wait
    // forever.
    struct TDoneOnExit {
        TSshConnection& Connection;
        ~TDoneOnExit() { Connection.FBusyCount.fetch_sub(1); }
    } done{*connection};
    action(*connection);
    return true;
}

void TSshChannel::TConnectionHold::Release() noexcept {
    if (FConnection != nullptr) {
        FConnection->FBusyCount.fetch_sub(1);
        // Cleared so that the destructor does not subtract a second time after a move assignment.
        FConnection = nullptr;
    }
}

bool TSshChannel::IsClosed() {
    if (FClosed.load()) {
        return true;
    }
    TSshConnection* connection = EnterConnection();
    if (connection == nullptr) {
        return true;
    }
    const bool closed = connection->IsClosed();
    connection->FBusyCount.fetch_sub(1);
    return closed;
}

// ---- TSshConnection -----------------------------------------------------------------------

bool TSshConnection::IsClosed() {
    {
        std::scoped_lock lock(FLock);
        if (FClosed) {
            return true;
        }
    }
    return !FSocket || FSocket->IsClosed();
}

TDataPacket& TSshConnection::ReadFromSocket(size_t minCount) {
    if (!FSocket) {
        throw EScError(seSocketClosed);
    }
    try {
        return FSocket->Read(minCount);
    } catch (const SocketException& e) {
        throw EScError(e.Message(), seSocketClosed);
    }
}

void TSshConnection::SendClientVersion(std::string_view version, bool lineEndLF) {
    if (!FSocket) {
        throw EScError(seSocketNotConnected);
    }
    std::string line(version);
    line += lineEndLF ? "\n" : "\r\n";
    FSocket->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

std::string TSshConnection::ReadServerVersion() {
    // Everything here works on bytes: the LF is found and the read position moved on the
    // received bytes, never on text decoded in some code set (one non-ASCII byte would make
    // the two disagree and the first packet would be read from inside the line).
    TDataPacket* data = &ReceiveData(0);
    // Positions are kept as offsets, and the buffer is fetched anew in each round, so no pointer
    // outlives a read.
    const size_t exchangeStart = data->ReadPosition();
    size_t lineStart = exchangeStart;
    size_t scanned = lineStart;
    for (;;) {
        const auto buffer = data->Buffer();
        const size_t end = data->WritePosition();
        while (scanned < end) {
            const auto* found =
                static_cast<const uint8_t*>(std::memchr(buffer.data() + scanned, '\n', end - scanned));
            if (found == nullptr) {
                // Only scanned moves; lineStart stays, so a line split over two reads is still
                // taken whole.
                scanned = end;
                break;
            }
            const size_t lf = static_cast<size_t>(found - buffer.data());
            // With the limit of 32768, an LF at offset 32767 is the last one accepted.
            if (lf - exchangeStart >= MaxIdentificationBytes) {
                ThrowInvalidVersion("");
            }
            size_t lineEnd = lf;
            // The first test keeps an empty line from looking at the byte before its own start.
            if (lineEnd > lineStart && buffer[lineEnd - 1] == '\r') {
                --lineEnd;
            }
            const std::string_view line(reinterpret_cast<const char*>(buffer.data()) + lineStart, lineEnd - lineStart);
            if (line.starts_with("SSH-")) {
                std::string result(line);
                // The byte after the LF may already belong to the first packet, so reading resumes
                // exactly there.
                data->SetReadPosition(lf + 1);
                data->Compact();
                return result;
            }
            // A line the server may send before its identification (RFC 4253 4.2).
            lineStart = lf + 1;
            scanned = lineStart;
        }
        // No LF is left unexamined here, so the next one could only lie at or beyond the limit:
        // give up without waiting for it.
        if (end - exchangeStart >= MaxIdentificationBytes) {
            ThrowInvalidVersion("");
        }
        // Everything received is looked at: the next read must wait for new bytes.
        data->SetReadPosition(end);
        data = &ReceiveData(0);
    }
}

// For "SSH-1.99-x" the dashes are at 3 and 8, the version is "1.99", and major 1 with minor 99
// passes. "SSH-1.5-x" is well formed but not compatible, while "SSH-2-x" has no dot and is
// invalid.
std::string TSshConnection::ParseServerVersion(std::string_view line) {
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    } else if (line.ends_with("\n")) {
        line.remove_suffix(1);
    }
    const size_t first = line.find('-');
    if (first == std::string_view::npos) {
        ThrowInvalidVersion(line);
    }
    const size_t second = line.find('-', first + 1);
    if (second == std::string_view::npos) {
        ThrowInvalidVersion(line);
    }
    const std::string_view version = line.substr(first + 1, second - first - 1);
    const size_t dot = version.find('.');
    if (dot == std::string_view::npos) {
        ThrowInvalidVersion(line);
    }
    const int64_t major = DecimalValue(version.substr(0, dot));
    const int64_t minor = DecimalValue(version.substr(dot + 1));
    if (major < 0 || minor < 0) {
        ThrowInvalidVersion(line);
    }
    // Any minor number is accepted with major 2; with major 1 only 99, by which a server announces
    // that it also speaks protocol 2.
    if (!(major == 2 || (major == 1 && minor == 99))) {
        throw EScError::CreateFmt(ErrorMessage(seNotCompatibleServerVersion), {int64_t{2}},
                                  seNotCompatibleServerVersion);
    }
    return std::string(line);
}

}  // namespace halvik
