#include "security/ssh/ScSSHForwarding.h"

#include <sys/socket.h>

#include <utility>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "net/ScTCPConnection.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"

namespace halvik {
namespace {

std::string PeerText(TCRVioTcp& socket) {
    try {
        return socket.GetRemoteAddress() + ":" + std::to_string(socket.GetRemotePort());
    } catch (const Exception&) {
        return std::string();
    }
}

void Fire(const std::function<void(const std::string&)>& event, const std::string& peer) {
    if (!event) {
        return;
    }
    try {
        event(peer);
    } catch (...) {
        // An application's handler must not end a worker or the listener.
    }
}

}  // namespace

// ---- One flow ------------------------------------------------------------------------------

void TRWFlow::TSocketState::Shutdown(int how) {
    std::scoped_lock lock(Lock);
    if (Socket) {
        Socket->ShutdownSocket(how);
    }
}

void TRWFlow::TSocketState::ChannelClosedEvent() {
    std::scoped_lock lock(Lock);
    ChannelClosed = true;
    // The channel-to-socket direction, still running, shuts the socket itself once it has
    // written what is queued; after it, only the other direction waits on the socket.
    if (ToSocketDone && Socket) {
        Socket->ShutdownSocket(SHUT_RDWR);
    }
}

TRWFlow::TRWFlow(std::unique_ptr<TSsh2Channel> channel, std::unique_ptr<TCRVioTcp> socket, TForwardingEvents events)
    : FChannel(std::move(channel)),
      FSocket(std::make_shared<TSocketState>()),
      FEvents(std::move(events)),
      FToChannelBuffer(BlockSize),
      FToSocketBuffer(BlockSize) {
    FPeer = PeerText(*socket);
    FSocket->Socket = std::move(socket);
    // Waits for the window without limit: a slow reader at the far end only slows the flow.
    FChannel->TimeoutMs = 0;
    FChannel->SetOnClosed([state = FSocket] { state->ChannelClosedEvent(); });
    FToChannel = TThread([this] { Run(&TRWFlow::SocketToChannel); });
    try {
        FToSocket = TThread([this] { Run(&TRWFlow::ChannelToSocket); });
    } catch (...) {
        Stop();
        FToChannel.join();
        throw;
    }
}

TRWFlow::~TRWFlow() {
    Stop();
    if (FToChannel.joinable()) {
        FToChannel.join();
    }
    if (FToSocket.joinable()) {
        FToSocket.join();
    }
    FChannel.reset();
    std::scoped_lock lock(FSocket->Lock);
    FSocket->Socket.reset();
}

void TRWFlow::Stop() {
    FStopping.store(true);
    FChannel->Close();  // wakes the channel's reader and writer
    FSocket->Shutdown(SHUT_RDWR);
}

void TRWFlow::Run(void (TRWFlow::*direction)()) {
    try {
        (this->*direction)();
    } catch (const std::exception& error) {
        Report(error);
        Stop();
    }
    DirectionEnded();
}

void TRWFlow::Report(const std::exception& error) {
    // A failure after the flow began to end is the other direction's closing (on Linux a
    // socket shut down or closed under a read or write), not an error of its own.
    if (FStopping.load() || FChannel->IsClosed() || !FEvents.OnError) {
        return;
    }
    try {
        FEvents.OnError(error);
    } catch (...) {
    }
}

void TRWFlow::SocketToChannel() {
    TCRVioTcp& socket = *FSocket->Socket;
    for (;;) {
        const int32_t count = socket.ReadNoWait(FToChannelBuffer);
        if (count > 0) {
            try {
                FChannel->SendData(std::span<const uint8_t>(FToChannelBuffer.data(), static_cast<size_t>(count)));
            } catch (const EScError&) {
                if (FChannel->IsClosed()) {
                    return;  // the server closed the channel: the flow ends
                }
                throw;
            }
            continue;
        }
        if (socket.LastErrorCode() != 0 && !FChannel->IsClosed()) {
            throw SocketException(socket.LastError(), socket.LastErrorCode());
        }
        // The local end will send no more: so will we, and the server may still answer.
        if (!FChannel->IsClosed()) {
            try {
                FChannel->SendEof();
            } catch (const EScError&) {
                // Closed meanwhile.
            }
        }
        return;
    }
}

void TRWFlow::ChannelToSocket() {
    TCRVioTcp& socket = *FSocket->Socket;
    for (;;) {
        const size_t count = FChannel->ReadData(FToSocketBuffer);
        if (count > 0) {
            const std::span<const uint8_t> block(FToSocketBuffer.data(), count);
            if (static_cast<size_t>(socket.Write(block)) != count) {
                throw SocketException(socket.LastError(), socket.LastErrorCode());
            }
            continue;
        }
        if (FChannel->WaitForData(1, -1) || FChannel->GetDataLength() > 0) {
            continue;
        }
        // The server's input has ended and everything before its end is written. Asked before
        // the socket's lock: the close handler takes that lock under the connection's. A close
        // after the question either set ChannelClosed already or finds ToSocketDone set.
        const bool closedBefore = FChannel->IsClosed();
        std::scoped_lock lock(FSocket->Lock);
        FSocket->ToSocketDone = true;
        const bool closed = FSocket->ChannelClosed || closedBefore;
        socket.ShutdownSocket(closed ? SHUT_RDWR : SHUT_WR);
        return;
    }
}

void TRWFlow::DirectionEnded() {
    if (FRunning.fetch_sub(1) != 1) {
        return;
    }
    // Both ways have ended (or one side closed): close both.
    try {
        FChannel->Close();
    } catch (...) {
    }
    {
        std::scoped_lock lock(FSocket->Lock);
        try {
            FSocket->Socket->Close();
        } catch (...) {
        }
    }
    Fire(FEvents.OnSocketDisconnect, FPeer);
    FFinished.store(true);
}

// ---- The flow list -------------------------------------------------------------------------

// ---- Channel readers --------------------------------------------------------------------

TSubSystemHandler::TSubSystemHandler(std::unique_ptr<TSsh2Channel> channel,
                                     std::unique_ptr<TScSSHSubSystemProcessor> processor,
                                     std::function<void(const std::exception& error)> onError)
    : FChannel(std::move(channel)), FProcessor(std::move(processor)), FOnError(std::move(onError)) {
    FReader = TThread([this] { Run(); });
}

TSubSystemHandler::~TSubSystemHandler() {
    Stop();
    if (FReader.joinable()) {
        FReader.join();
    }
    FProcessor.reset();  // refers to the channel
    FChannel.reset();
}

void TSubSystemHandler::Stop() {
    FChannel->Close();  // wakes the reader
}

void TSubSystemHandler::Run() {
    try {
        if (FProcessor) {
            FProcessor->Start();
        }
        std::vector<uint8_t> drain(FProcessor ? 0 : TRWFlow::BlockSize);
        // Data queued before the end of input is still handed on; then the reader ends.
        while (FChannel->WaitForData(1, -1)) {
            if (FProcessor) {
                const size_t before = FChannel->GetDataLength();
                FProcessor->ProcessData();
                if (FChannel->GetDataLength() >= before && !FChannel->WaitForData(before + 1, -1)) {
                    break;  // nothing taken and nothing more will come
                }
            } else {
                FChannel->ReadData(drain);
            }
        }
    } catch (const std::exception& error) {
        if (FOnError && !FChannel->IsClosed()) {
            try {
                FOnError(error);
            } catch (...) {
                // The handler's failure stays with it.
            }
        }
    }
    if (FProcessor) {
        try {
            FProcessor->Finish();
        } catch (...) {
            // The subsystem is over whatever its end reports.
        }
    }
    try {
        FChannel->Close();
    } catch (...) {
        // Closed either way.
    }
    FFinished.store(true);
}

// ---- Flow list ----------------------------------------------------------------------------

TListRWFlows::~TListRWFlows() {
    StopAll();
}

void TListRWFlows::AddReader(std::unique_ptr<TSsh2Channel>& channel,
                             std::function<void(const std::exception& error)> onError) {
    std::unique_ptr<TScSSHSubSystemProcessor> none;
    AddSubSystemReader(channel, none, std::move(onError));
}

void TListRWFlows::AddSubSystemReader(std::unique_ptr<TSsh2Channel>& channel,
                                      std::unique_ptr<TScSSHSubSystemProcessor>& processor,
                                      std::function<void(const std::exception& error)> onError) {
    RemoveFinished();
    std::scoped_lock lock(FLock);
    FReaders.reserve(FReaders.size() + 1);
    FReaders.push_back(std::make_unique<TSubSystemHandler>(std::move(channel), std::move(processor), std::move(onError)));
}

void TListRWFlows::AddFlow(std::unique_ptr<TSsh2Channel>& channel, std::unique_ptr<TCRVioTcp>& socket,
                           const TForwardingEvents& events) {
    RemoveFinished();
    std::scoped_lock lock(FLock);
    FFlows.reserve(FFlows.size() + 1);
    // Both move into the flow; should its workers fail to start, the flow frees them once
    // on its way out.
    FFlows.push_back(std::make_unique<TRWFlow>(std::move(channel), std::move(socket), events));
}

size_t TListRWFlows::RemoveFinished() {
    std::scoped_lock lock(FLock);
    std::erase_if(FFlows, [](const std::unique_ptr<TRWFlow>& flow) { return flow->Finished(); });
    std::erase_if(FReaders, [](const std::unique_ptr<TSubSystemHandler>& reader) { return reader->Finished(); });
    return FFlows.size();
}

void TListRWFlows::StopAll() {
    std::vector<std::unique_ptr<TRWFlow>> flows;
    {
        std::scoped_lock lock(FLock);
        flows.swap(FFlows);
    }
    for (const std::unique_ptr<TRWFlow>& flow : flows) {
        flow->Stop();
    }
    flows.clear();  // waits for each
    std::vector<std::unique_ptr<TSubSystemHandler>> readers;
    {
        std::scoped_lock lock(FLock);
        readers.swap(FReaders);
    }
    for (const std::unique_ptr<TSubSystemHandler>& reader : readers) {
        reader->Stop();
    }
    readers.clear();
}

// ---- Local and dynamic forwarding ----------------------------------------------------------

TLocalForwarding::TLocalForwarding(TSsh2Connection& connection, TSettings settings, TForwardingEvents events)
    : FConnection(connection), FSettings(std::move(settings)), FEvents(std::move(events)) {
    TScTCPServerThread::TEvents listenerEvents;
    listenerEvents.OnAccept = [this](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>& socket) { Accept(socket); };
    listenerEvents.OnCheckLimit = [this](TScTCPServerThread&, bool& stop) { stop = !FConnection.IsConnected(); };
    listenerEvents.OnError = [this](TScTCPServerThread&, const std::exception& error) {
        if (FEvents.OnError) {
            FEvents.OnError(error);
        }
    };
    listenerEvents.OnStop = [this](TScTCPServerThread&) { FFlows.StopAll(); };
    // Binding happens here: a port in use fails the connect with the bind error.
    FListener = std::make_unique<TScTCPServerThread>(std::move(listenerEvents), FSettings.BindAddress, FSettings.Port,
                                                     FSettings.IPVersion, FSettings.TimeoutMs / 1000, true, 3, 0);
    FListenPort = FListener->LocalPort();
    FListener->Start();
}

TLocalForwarding::~TLocalForwarding() {
    FListener.reset();
    FFlows.StopAll();
}

bool TLocalForwarding::IsRunning() const {
    return FListener && !FListener->Stopped() && !FListener->Terminated();
}

void TLocalForwarding::Accept(std::unique_ptr<TCRVioTcp>& socket) {
    const std::string peer = PeerText(*socket);
    const size_t running = FFlows.RemoveFinished();
    Fire(FEvents.OnSocketConnect, peer);
    if (running >= MaxFlows || !FConnection.IsConnected()) {
        Fire(FEvents.OnSocketDisconnect, peer);
        return;  // the listener closes and frees the socket
    }
    try {
        std::string host = FSettings.DestHost;
        int32_t port = FSettings.DestPort;
        if (FSettings.Dynamic) {
            socket->SetReceiveTimeout(FSettings.TimeoutMs / 1000);
            socket->ReadSocksRequest(host, port);
            socket->SetReceiveTimeout(0);
        }
        std::unique_ptr<TSsh2Channel> channel =
            FConnection.OpenDirectTcpipChannel(host, static_cast<uint32_t>(port), socket->GetRemoteAddress(),
                                               static_cast<uint32_t>(socket->GetRemotePort()),
                                               static_cast<uint32_t>(FSettings.TimeoutMs));
        if (FSettings.Dynamic) {
            socket->SendSocksReply(host, port);
        }
        FFlows.AddFlow(channel, socket, FEvents);
    } catch (...) {
        // The channel, if any, is freed on the way out; the socket stays with the listener,
        // which closes and frees it once.
        Fire(FEvents.OnSocketDisconnect, peer);
        throw;
    }
}

}  // namespace halvik
