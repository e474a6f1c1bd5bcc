#pragma once

// What the cancel tests share: the script's rows of one int column, a busy call held at a point
// of the statement's test hook, a read held where it waits inside a token and at its stop, the
// server's trace read for a request or an attention, and a call cancelled while it waits for the
// server.

#include <gtest/gtest.h>
#include <sql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_Statement.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"
#include "tds/TdsReader.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

// Row tokens of one int column (`a`) = first..last, as the script's hex.
inline std::string RowHex(int first, int last) {
    std::string hex;
    for (int i = first; i <= last; ++i) {
        char row[16];
        std::snprintf(row, sizeof(row), " d1%02x%02x0000", i & 0xFF, (i >> 8) & 0xFF);
        hex += row;
    }
    return hex;
}

// The same as a script line.
inline std::string RowTokens(int first, int last) {
    return "  tokens" + RowHex(first, last) + "\n";
}

// One point a call is held at: the first call that gets there waits until the test lets it go
// (or only tells that it got there).
class TPointHolder {
public:
    TPointHolder() = default;
    TPointHolder(const TPointHolder&) = delete;
    TPointHolder& operator=(const TPointHolder&) = delete;

    // Waits until the call got there (false after 60 s: it never came).
    bool WaitReached() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FReached; });
    }
    void Release() {
        {
            std::scoped_lock lock(FLock);
            FReleased = true;
        }
        FChanged.notify_all();
    }

protected:
    // On the call's thread, at the point: the first call that gets there is held when `hold`.
    void Arrive(bool hold) {
        std::unique_lock lock(FLock);
        if (FReached) {
            return;  // only the first call that gets there
        }
        FReached = true;
        FChanged.notify_all();
        if (hold) {
            FChanged.wait(lock, [this] { return FReleased; });
        }
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FReached = false;
    bool FReleased = false;
};

// Holds one busy call on a statement at one point of the test hook until the test lets it go,
// so that SQLCancel from the test's thread certainly comes while that call runs (there, it still
// counts as running). With hold false it only tells that the call got there.
class TCallHolder : public TPointHolder {
public:
    TCallHolder(SQLHSTMT statement, TBusyCallPoint point, bool hold = true)
        : FStatement(statement), FPoint(point), FHold(hold) {
        Active.store(this);
        SetBusyCallHook(&Reached);
    }
    ~TCallHolder() {
        Release();
        SetBusyCallHook(nullptr);
        Active.store(nullptr);
    }

private:
    static void Reached(SQLHSTMT statement, TBusyCallPoint point) {
        TCallHolder* holder = Active.load();
        if (holder != nullptr && statement == holder->FStatement && point == holder->FPoint) {
            holder->Arrive(holder->FHold);
        }
    }

    static inline std::atomic<TCallHolder*> Active{nullptr};
    const SQLHSTMT FStatement;
    const TBusyCallPoint FPoint;
    const bool FHold;
};

// Holds the first request that reaches one point of its way to the server (the send hook, see
// SetSendHook) until the test lets it go, so that a cancel from the test's thread certainly
// comes at that moment of the call.
class TSendHolder : public TPointHolder {
public:
    explicit TSendHolder(TSendPoint point) : FPoint(point) {
        Active.store(this);
        SetSendHook(&Reached);
    }
    ~TSendHolder() {
        Release();
        SetSendHook(nullptr);
        Active.store(nullptr);
    }

private:
    static void Reached(TSendPoint point) {
        TSendHolder* holder = Active.load();
        if (holder != nullptr && point == holder->FPoint) {
            holder->Arrive(true);
        }
    }

    static inline std::atomic<TSendHolder*> Active{nullptr};
    const TSendPoint FPoint;
};

// Watches the reads of answers through the stop hook (see SetStopHook). Once armed, the first read
// that needs more bytes inside a token with code `token` (the byte at the read's mark, or ROW for
// a row's body; 0: wherever it stands) is held there until the test lets it go, so that a cancel
// certainly meets it there; the first stop of an armed read is held until the rest of its answer
// has arrived, unless told not to, and where that stop left the read is kept for the test. Where
// the background reader's turns read the answer (a transport that cannot receive without
// blocking: the HTTP tunnel), they complete it in the stream while the stopped call has not yet
// left it; where the call reads on its own thread, nothing reads on while it is held, and the
// rest waits at the transport.
class TStopHolder {
public:
    // holdStop false: the stop is only looked at, not held.
    explicit TStopHolder(uint8_t token, bool holdStop = true) : FToken(token), FHoldStop(holdStop) {
        Active.store(this);
        SetStopHook(&Reached);
    }
    ~TStopHolder() {
        Release();
        SetStopHook(nullptr);
        Active.store(nullptr);
    }
    TStopHolder(const TStopHolder&) = delete;
    TStopHolder& operator=(const TStopHolder&) = delete;

    // Reads from now on are watched.
    void Arm() { FArmed.store(true); }
    // Waits (at most 60 s) until an armed read needs more bytes inside the token.
    bool WaitInside() {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FInside; });
    }
    // Lets the read held inside the token go on (to its stop, after SQLCancel).
    void Release() {
        {
            std::scoped_lock lock(FLock);
            FReleased = true;
        }
        FChanged.notify_all();
    }
    // After the call returned: whether it stopped, inside which token, and whether its answer was
    // complete before the stopped call went on.
    bool Stopped() {
        std::scoped_lock lock(FLock);
        return FStopped;
    }
    uint8_t StoppedIn() {
        std::scoped_lock lock(FLock);
        return FStoppedIn;
    }
    // Whether the rest of the answer arrived while the stopped call was held, and whether it was
    // read into the stream (the answer complete) meanwhile.
    bool ArrivedWhileHeld() {
        std::scoped_lock lock(FLock);
        return FArrived;
    }
    bool CompleteWhileHeld() {
        std::scoped_lock lock(FLock);
        return FComplete;
    }

private:
    static bool InsideToken(const TTDSReadMemoryStream& stream) {
        return stream.Position() > stream.MarkPosition();
    }
    static void Reached(TStopPoint point, const TTDSReadMemoryStream& stream) {
        TStopHolder* holder = Active.load();
        if (holder == nullptr || !holder->FArmed.load()) {
            return;
        }
        std::unique_lock lock(holder->FLock);
        if (point == TStopPoint::spWaiting) {
            if (holder->FInside ||
                (holder->FToken != 0 && (stream.TokenAtMark() != holder->FToken || !InsideToken(stream)))) {
                return;
            }
            holder->FInside = true;
            holder->FChanged.notify_all();
            holder->FChanged.wait(lock, [holder] { return holder->FReleased; });
            return;
        }
        if (holder->FStopped) {
            return;
        }
        holder->FStopped = true;
        holder->FStoppedIn = InsideToken(stream) ? stream.TokenAtMark() : 0;
        if (!holder->FHoldStop) {
            return;
        }
        lock.unlock();
        TTDSProtocol& protocol = *stream.Context()->Protocol();
        // The thread reads no answer while the call reads its own.
        const bool ownRead = !protocol.Reader().IsThreadBusy();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool arrived = false;
        while (!arrived && std::chrono::steady_clock::now() < until) {
            if (stream.Context()->ResponseComplete()) {
                arrived = true;
            } else if (ownRead) {
                // On the call's own thread, the one that reads this transport.
                arrived = protocol.Vio()->WaitForData(2);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        lock.lock();
        holder->FArrived = arrived;
        holder->FComplete = stream.Context()->ResponseComplete();
    }

    static inline std::atomic<TStopHolder*> Active{nullptr};
    const uint8_t FToken;
    const bool FHoldStop;
    std::atomic<bool> FArmed{false};
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FInside = false;
    bool FReleased = false;
    bool FStopped = false;
    uint8_t FStoppedIn = 0;
    bool FArrived = false;
    bool FComplete = false;
};

// Tells when a call first waits for the connection to finish a conversation a cancelled call
// left (the conversation-wait hook, see SetConversationWaitHook), so that a test lets the held
// answer go only once the call waits for it.
class TConversationWaitSeen {
public:
    TConversationWaitSeen() {
        Seen.store(false);
        SetConversationWaitHook(&Note);
    }
    ~TConversationWaitSeen() { SetConversationWaitHook(nullptr); }
    TConversationWaitSeen(const TConversationWaitSeen&) = delete;
    TConversationWaitSeen& operator=(const TConversationWaitSeen&) = delete;

    bool Reached() const { return Seen.load(); }

private:
    static void Note() { Seen.store(true); }

    static inline std::atomic<bool> Seen{false};
};

// How many lines of the server's trace read `line`.
inline size_t TraceCount(const TestServer& server, const std::string& line) {
    const std::vector<std::string> lines = server.TraceLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Waits (at most 30 s) until the server's trace has more than `count` lines `line`.
inline bool WaitForTrace(const TestServer& server, const std::string& line, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TraceCount(server, line) <= count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs call on a thread of its own, holds it at `point` of the test hook and cancels it there from
// this thread; the call's return code once it ended.
inline SQLRETURN CancelCallHeldAt(SQLHSTMT stmt, TBusyCallPoint point,
                                  const std::function<SQLRETURN()>& call) {
    SQLRETURN rc = SQL_SUCCESS;
    TCallHolder held(stmt, point);
    std::thread caller([&] { rc = call(); });
    const bool reached = held.WaitReached();
    EXPECT_TRUE(reached);
    if (reached) {
        EXPECT_EQ(SQLCancel(stmt), SQL_SUCCESS);
    }
    held.Release();
    caller.join();
    return rc;
}

// Runs call on a thread of its own and cancels it from this one 0.3 s after it began (and once
// the server's trace shows `request` more than `requests` times, when request is not empty):
// the call must end with HY008 within 10 s of SQLCancel, long before the server's hold would
// end, and an attention must reach the server. Returns how long after SQLCancel it returned.
inline std::chrono::milliseconds CancelHeldCall(SQLHSTMT stmt, const TestServer& server,
                                                const std::function<SQLRETURN()>& call,
                                                const std::string& request = {}, size_t requests = 0) {
    const size_t attentions = TraceCount(server, "ATTENTION");
    TCallHolder began(stmt, TBusyCallPoint::bcBegin, false);
    const auto start = std::chrono::steady_clock::now();
    SQLRETURN rc = SQL_SUCCESS;
    std::chrono::steady_clock::time_point returned;
    std::thread caller([&] {
        rc = call();
        returned = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(began.WaitReached());
    if (!request.empty()) {
        EXPECT_TRUE(WaitForTrace(server, request, requests));
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    EXPECT_EQ(SQLCancel(stmt), SQL_SUCCESS);
    const auto cancelled = std::chrono::steady_clock::now();
    caller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"HY008"});
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the call waited for the server's held answer";
    EXPECT_TRUE(WaitForTrace(server, "ATTENTION", attentions)) << "no attention reached the server";
    return waited;
}

}  // namespace halvik::test
