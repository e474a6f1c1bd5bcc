/*
 * Links a connection object to its transport's close notification, and runs a poll-based accept
 * loop on a thread of its own. The connection and the handler it installs share a TCloseState,
 * whose lock decides whether a close still finds its owner or the destructor got there first. The
 * server side binds and listens in the constructor, parks its thread until Start, then cycles
 * through limit check, wait, accept and hand-over. Terminate sets a flag and makes an eventfd
 * readable, which ends the waits; the destructor joins the thread before freeing what it uses.
 */
#include "net/ScTCPConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/ScError.h"

namespace halvik {

// ---- TScTCPConnection -------------------------------------------------------------------

TScTCPConnection::TScTCPConnection() : FOwnedVio(std::make_unique<TCRVioTcp>()), FVio(FOwnedVio.get()) {
    Attach();
}

TScTCPConnection::TScTCPConnection(std::unique_ptr<TCRVioTcp> vio) : FOwnedVio(std::move(vio)), FVio(FOwnedVio.get()) {
    // The check reads the member because the parameter has already been moved from.
    if (FVio == nullptr) {
        throw EScError(seInvalidInputArgs);
    }
    Attach();
}

TScTCPConnection::TScTCPConnection(TCRVioTcp* vio) : FVio(vio) {
    if (FVio == nullptr) {
        throw EScError(seInvalidInputArgs);
    }
    Attach();
}

// The lock is held across the exchange, so a close on another thread that already runs the new
// handler waits until Previous is stored. The lambda captures the shared state and not this, which
// keeps it valid after the connection is gone.
void TScTCPConnection::Attach() {
    FState = std::make_shared<TCloseState>();
    FState->Owner = this;
    std::scoped_lock lock(FState->Lock);
    FState->Previous = FVio->ExchangeOnClose([state = FState](TCRVio& sender) { NotifyClosed(state, sender); });
}

TScTCPConnection::~TScTCPConnection() {
    // Waits for a NotifyClosed on another thread to finish with the owner. When a handler destroys
    // the connection on its own thread, the recursive lock lets this pass.
    std::unique_lock lock(FState->Lock);
    FState->Owner = nullptr;
    // Once Fired is set the transport has already run our handler, so there is nothing to put
    // back.
    if (!FOwnedVio && !FState->Fired) {
        // The borrowed transport outlives us: give it back the handler it had.
        const TCRVio::TNotifyEvent replaced = FVio->ExchangeOnClose(FState->Previous);
        if (!replaced) {
            // Closing right now on another thread: it has taken our handler, which calls
            // the previous one; installing that again would call it twice.
            FVio->SetOnClose(nullptr);
        }
    }
    lock.unlock();
    // An owned transport closes when it is freed (a member, after this body); our handler
    // then finds no owner and only calls the transport's previous handler.
}

// Runs the owner's two handlers under the state's lock, so the connection cannot be destroyed by
// another thread meanwhile, and the previous handler after releasing it. If OnDisconnect raises A
// and OnClose raises B, both have run, A is rethrown at the end and B is dropped.
void TScTCPConnection::NotifyClosed(const std::shared_ptr<TCloseState>& state, TCRVio& sender) {
    std::exception_ptr first;
    TCRVio::TNotifyEvent previous;
    {
        std::unique_lock lock(state->Lock);
        state->Fired = true;
        previous = state->Previous;
        if (TScTCPConnection* owner = state->Owner) {
            // Copies, because a handler that destroys the connection would otherwise destroy the
            // function object it is running in.
            const TNotifyEvent onDisconnect = owner->OnDisconnect;
            const TNotifyEvent onClose = owner->OnClose;
            if (onDisconnect) {
                try {
                    onDisconnect(*owner);
                } catch (...) {
                    first = std::current_exception();
                }
            }
            // OnDisconnect may have destroyed the connection (on this thread).
            if (onClose && state->Owner != nullptr) {
                try {
                    onClose(*owner);
                } catch (...) {
                    if (!first) {
                        first = std::current_exception();
                    }
                }
            }
        }
    }
    if (previous) {
        try {
            previous(sender);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// ---- TScTCPServerThread -----------------------------------------------------------------

TScTCPServerThread::TScTCPServerThread(TEvents events, const std::string& bindAddress, int32_t port,
                                       TIPVersion ipVersion, int32_t receiveTimeout, bool keepAlive, int backlog,
                                       int32_t maxConnections)
    : FEvents(std::move(events)), FStartEvent(CreateEvent(false)), FMaxConnections(maxConnections) {
    // Non-blocking, so the write in Terminate cannot stall its caller.
    FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd == -1) {
        throw EScError(seInternalError);
    }
    try {
        FListener = std::make_unique<TCRVioTcp>();
        FListener->SetBindAddress(bindAddress);
        FListener->SetPort(port);
        FListener->SetIPVersion(ipVersion);
        FListener->SetReceiveTimeout(receiveTimeout);
        if (FEvents.OnBeforeBind) {
            FEvents.OnBeforeBind(*this);
        }
        FListener->Bind();
        FListener->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0);
        FListener->Listen(backlog);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the descriptor has to be
        // closed here.
        FListener.reset();
        close(FWakeFd);
        throw;
    }
    FThread = TJThread([this] { Execute(); });
}

// The join comes before the listener and the eventfd go, because the thread polls both
// descriptors.
TScTCPServerThread::~TScTCPServerThread() {
    Terminate();
    if (FThread.joinable()) {
        FThread.join();
    }
    FListener.reset();
    close(FWakeFd);
}

void TScTCPServerThread::Start() {
    FStartEvent->SetEvent();
}

void TScTCPServerThread::Terminate() {
    // The flag is set before either wake-up, so a thread woken by one of them finds it set.
    FTerminated.store(true);
    FStartEvent->SetEvent();  // a thread never started must wake too
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof(one));
}

// The count is raised for each accepted connection and not lowered when one closes, so the limit
// is a total. With a maximum of 2, the check passes at 0 and 1 and ends the loop at 2.
bool TScTCPServerThread::LimitReached() {
    if (FMaxConnections >= 1 && FConnectionCount.load() >= FMaxConnections) {
        return true;
    }
    bool stop = false;
    if (FEvents.OnCheckLimit) {
        FEvents.OnCheckLimit(*this, stop);
    }
    return stop;
}

bool TScTCPServerThread::WaitForPending() {
    pollfd fds[2] = {{FListener->GetSocketHandle(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    int ready;
    do {
        ready = poll(fds, 2, -1);
    } while (ready == -1 && errno == EINTR);
    // A wake-up wins over a pending connection. The eventfd is not read anywhere, so after
    // Terminate it stays readable and later polls return at once.
    if (ready == -1 || (fds[1].revents & POLLIN) != 0) {
        return false;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        throw SocketException("Error on waiting for a connection to the listening socket");
    }
    return (fds[0].revents & POLLIN) != 0;
}

// Polls the eventfd instead of sleeping, so Terminate cuts the pause short. A signal starts the
// full pause again.
void TScTCPServerThread::PauseAfterFailure() {
    pollfd wake{FWakeFd, POLLIN, 0};
    while (poll(&wake, 1, AcceptRetryPauseMs) == -1 && errno == EINTR) {
    }
}

void TScTCPServerThread::ReportError(const std::exception& error) {
    if (!FEvents.OnError) {
        return;
    }
    try {
        FEvents.OnError(*this, error);
    } catch (...) {
        // A failing error handler must not end the listening thread.
    }
}

// OnStop runs even when Terminate came before Start and OnStart was skipped. FStopped is set last,
// so Stopped turns true after OnStop has returned.
void TScTCPServerThread::Execute() {
    FStartEvent->WaitFor(TEvent::Infinite);
    try {
        if (!Terminated() && FEvents.OnStart) {
            FEvents.OnStart(*this);
        }
        while (!Terminated() && !LimitReached()) {
            // This call is outside the inner try: an error on the listening socket ends the loop,
            // while a failed accept is reported and the loop goes on.
            if (!WaitForPending() || Terminated()) {
                continue;
            }
            bool accepted = false;
            try {
                const auto [handle, address] = FListener->Accept();
                accepted = true;
                FConnectionCount.fetch_add(1);
                std::unique_ptr<TCRVioTcp> vio;
                try {
                    vio = FListener->CreateFromAccepted(handle, address);
                } catch (...) {
                    // No transport object holds the handle yet, so it is closed here.
                    CloseSocketHandle(handle);
                    throw;
                }
                // Ownership passes only when the handler takes it: a connection left in
                // vio, also after the handler raised, is closed and freed here.
                if (FEvents.OnAccept) {
                    FEvents.OnAccept(*this, vio);
                }
            } catch (const std::exception& e) {
                ReportError(e);
                // After a successful accept the connection is no longer pending, so a failure in
                // the hand-over needs no pause.
                if (!accepted) {
                    PauseAfterFailure();
                }
            }
        }
        FListener->Close();
    } catch (...) {
        // Ends the thread after OnStop below.
    }
    try {
        if (FEvents.OnStop) {
            FEvents.OnStop(*this);
        }
    } catch (...) {
    }
    FStopped.store(true);
}

}  // namespace halvik
