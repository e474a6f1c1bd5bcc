#pragma once

// The per-connection packet reader: arbitrates between the consumer (the token reader on the
// application's thread) and the background thread that keeps reading the packets of a long
// response into the read stream while the consumer decodes.
//
// Whoever holds FLock reads a packet from the transport: the thread for each packet it
// reads, the consumer for each packet it reads itself. FStateLock guards the thread's work
// (FStream), the turn counter and the termination flag; every wait on FStateChanged has a
// predicate, and the thread signals after each turn, so no wait outlasts the thread's work.
//
// Lock order: a command context's lock, then FLock, then FStateLock or a stream's page lock.
// Owned by the protocol object; its destructor stops and joins the thread (the protocol
// shuts the transport down first, so a blocked receive returns).

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace halvik {

class TTDSReadMemoryStream;

class TTDSReader {
public:
    TTDSReader();
    ~TTDSReader();

    TTDSReader(const TTDSReader&) = delete;
    TTDSReader& operator=(const TTDSReader&) = delete;

    // Hands `stream` to the background thread (started on first use), which reads the rest
    // of the response into it one packet per turn.
    void StartBackgroundRead(TTDSReadMemoryStream& stream);
    // Takes the stream away from the thread; waits for a packet being read to finish.
    void StopBackgroundRead();
    // The consumer needs more bytes: waits for the thread's next turn while it is busy,
    // otherwise reads one packet itself. Raises an error the thread met, once.
    void ReadNextPacket(TTDSReadMemoryStream& stream);
    // The rest of the response into the stream (or discarded), in the calling thread.
    void ReadResponse(TTDSReadMemoryStream& stream);
    void SkipResponse(TTDSReadMemoryStream& stream);
    // When the thread is reading a response, takes it over and reads the rest here.
    void FinishResponse();
    // Raises an exception the thread caught, once.
    void CheckError();

    bool HasThread() const { return FThread.joinable(); }
    bool IsThreadBusy();

private:
    void Execute();
    void StopReadingLocked();

    std::recursive_mutex FLock;               // held while a packet is read from the transport
    std::mutex FStateLock;                    // guards FStream, FTurns, FTerminated
    std::condition_variable FStateChanged;    // work given, turn done, stopped
    TTDSReadMemoryStream* FStream = nullptr;  // the thread's work; not owned
    uint64_t FTurns = 0;
    bool FTerminated = false;
    std::exception_ptr FError;  // caught in the thread; guarded by FLock
    std::thread FThread;        // joined by the destructor
};

}  // namespace halvik
