#include "tds/TdsReader.h"

#include "tds/TdsCommandContext.h"
#include "tds/TdsNet.h"

namespace halvik {

TTDSReader::TTDSReader() = default;

TTDSReader::~TTDSReader() {
    {
        std::scoped_lock lock(FStateLock);
        FTerminated = true;
        FStream = nullptr;
    }
    FStateChanged.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool TTDSReader::IsThreadBusy() {
    std::scoped_lock lock(FStateLock);
    return FStream != nullptr;
}

void TTDSReader::StopReadingLocked() {
    {
        std::scoped_lock lock(FStateLock);
        FStream = nullptr;
    }
    FStateChanged.notify_all();
}

void TTDSReader::StartBackgroundRead(TTDSReadMemoryStream& stream) {
    std::scoped_lock lock(FLock);
    {
        std::scoped_lock state(FStateLock);
        FStream = &stream;
    }
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Execute(); });
    }
    FStateChanged.notify_all();
}

void TTDSReader::StopBackgroundRead() {
    std::scoped_lock lock(FLock);
    StopReadingLocked();
}

void TTDSReader::CheckError() {
    std::scoped_lock lock(FLock);
    if (FError) {
        std::exception_ptr error = FError;
        FError = nullptr;
        std::rethrow_exception(error);
    }
}

void TTDSReader::ReadNextPacket(TTDSReadMemoryStream& stream) {
    {
        std::unique_lock state(FStateLock);
        if (FStream != nullptr) {
            // The thread is reading this response: wait for its next turn (or for it to stop)
            // instead of touching the transport; the caller then looks at the pages again.
            const uint64_t seen = FTurns;
            FStateChanged.wait(state, [&] { return FTurns != seen || FStream == nullptr || FTerminated; });
            return;
        }
    }
    std::scoped_lock lock(FLock);
    CheckError();
    bool idle;
    {
        std::scoped_lock state(FStateLock);
        idle = FStream == nullptr;
    }
    if (idle) {
        stream.ReadPacket();
    }
}

void TTDSReader::ReadResponse(TTDSReadMemoryStream& stream) {
    std::scoped_lock lock(FLock);
    CheckError();
    if (stream.Context()->ResponseComplete()) {
        return;
    }
    StopReadingLocked();
    while (!stream.ReadPacket()) {
    }
}

void TTDSReader::SkipResponse(TTDSReadMemoryStream& stream) {
    std::scoped_lock lock(FLock);
    CheckError();
    if (stream.Context()->ResponseComplete()) {
        return;
    }
    StopReadingLocked();
    while (!stream.SkipPacket()) {
    }
}

void TTDSReader::FinishResponse() {
    std::scoped_lock lock(FLock);
    TTDSReadMemoryStream* stream;
    {
        std::scoped_lock state(FStateLock);
        stream = FStream;
    }
    if (stream == nullptr) {
        return;
    }
    StopReadingLocked();
    while (!stream->ReadPacket()) {
    }
}

void TTDSReader::Execute() {
    for (;;) {
        {
            std::unique_lock state(FStateLock);
            FStateChanged.wait(state, [this] { return FStream != nullptr || FTerminated; });
            if (FTerminated) {
                return;
            }
        }
        {
            std::scoped_lock lock(FLock);
            TTDSReadMemoryStream* stream;
            {
                std::scoped_lock state(FStateLock);
                if (FTerminated) {
                    return;
                }
                stream = FStream;  // may have been taken away while we waited for FLock
            }
            bool done = true;
            if (stream != nullptr) {
                try {
                    done = stream->ReadPacket();
                } catch (...) {
                    // Kept for the consumer, who meets it at its next request for a packet.
                    FError = std::current_exception();
                    done = true;
                }
            }
            {
                std::scoped_lock state(FStateLock);
                if (done && FStream == stream) {
                    FStream = nullptr;
                }
                ++FTurns;
            }
        }
        FStateChanged.notify_all();
    }
}

}  // namespace halvik
