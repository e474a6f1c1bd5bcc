/*
 * Carries the client from stored settings to a running SSH connection and back. SetConnected holds
 * FLock throughout and calls InternalConnect, which clears leftovers, opens one transport (TCP or
 * the HTTP tunnel), has FillParameters turn the settings into connection parameters, and runs the
 * handshake over that transport. InternalDisconnect undoes this in dependency order: channels and
 * flows first, then the connection, then the transport. FDeadlineLock guards the deadline and the
 * transport pointers separately, so that another thread can limit or break a connect that is still
 * holding FLock. A server key accepted during a connect is kept in FAcceptedKey for a single
 * retry.
 */
#include "security/ssh/ScSSHClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "base/CRFunctions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "net/CRVioHttp.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHForwarding.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHConnectionParameter.h"
#include "security/tls/ODBC_SSLIOHandler.h"

namespace halvik {
namespace {

// Whether a failed connect ended because the transport closed under it (end of input, a
// reset, a time-out), not because either end refused something.
bool EndedByTransport(const Exception& error) {
    // A SocketException counts whatever its cause, while an EScError counts only with one of the
    // codes listed below. Any other exception type yields false, so SetConnected does not retry
    // after it.
    if (dynamic_cast<const SocketException*>(&error) != nullptr) {
        return true;
    }
    const auto* scError = dynamic_cast<const EScError*>(&error);
    if (scError == nullptr) {
        return false;
    }
    switch (scError->ErrorCode()) {
        case seSocketClosed:
        case seSocketNotConnected:
        case seCannotWriteSocketData:
        case seConnectionTimeout:
        case seTimeoutSession:
        case sePeerStoppedReading:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- Options ---------------------------------------------------------------------------

void TScSSHClientOptions::AssignTo(TScSSHClientOptions& dest) const {
    dest.SetRekeyLimit(FRekeyLimit);
    dest.SetServerAliveCountMax(FServerAliveCountMax);
    dest.SetServerAliveInterval(FServerAliveInterval);
    dest.SetBindAddress(FBindAddress);
    dest.SetTCPKeepAlive(FTCPKeepAlive);
    dest.SetIPVersion(FIPVersion);
    dest.SetClientVersion(FClientVersion);
    dest.SetMsgIgnoreRate(FMsgIgnoreRate);
    dest.SetSocketReceiveBufferSize(FSocketReceiveBufferSize);
    dest.SetSocketSendBufferSize(FSocketSendBufferSize);
}

// The text is parsed before it is stored, so a refused value leaves the previous limit in place.
void TScSSHClientOptions::SetRekeyLimit(std::string_view value) {
    FOwner.CheckInactive();
    std::string text(TrimBlanks(value));
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII text.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    SizeTextToInt64(text);  // refuses what is no size; cuts the text after its suffix
    FRekeyLimit = std::move(text);
}

int64_t TScSSHClientOptions::RekeyLimitBytes() const {
    // Empty keeps the connection's default: "never re-key" must be asked for with "0".
    if (FRekeyLimit.empty()) {
        // The default is read from a fresh parameter object, so the number is kept in one place
        // only.
        return TSshConnectionParameters().RekeyLimit;
    }
    // SizeTextToInt64 may shorten the string it is given, so it works on a copy and this const
    // method leaves FRekeyLimit untouched.
    std::string text = FRekeyLimit;
    return SizeTextToInt64(text);
}

void TScSSHClientOptions::SetServerAliveCountMax(int32_t value) {
    FOwner.CheckInactive();
    FServerAliveCountMax = value;
}

void TScSSHClientOptions::SetServerAliveInterval(int32_t value) {
    FOwner.CheckInactive();
    FServerAliveInterval = value;
}

void TScSSHClientOptions::SetBindAddress(std::string_view value) {
    FOwner.CheckInactive();
    FBindAddress = std::string(TrimBlanks(value));
}

void TScSSHClientOptions::SetTCPKeepAlive(bool value) {
    FOwner.CheckInactive();
    FTCPKeepAlive = value;
}

void TScSSHClientOptions::SetIPVersion(TIPVersion value) {
    FOwner.CheckInactive();
    FIPVersion = value;
}

void TScSSHClientOptions::SetClientVersion(std::string_view value) {
    FOwner.CheckInactive();
    FClientVersion = std::string(value);
}

void TScSSHClientOptions::SetMsgIgnoreRate(int32_t value) {
    FOwner.CheckInactive();
    // The remainder keeps the rate within 0 to 100: -30 becomes 30, 101 becomes 0 and 150 becomes
    // 49. Widening to long long first matters for the lowest int32_t, whose absolute value does
    // not fit in 32 bits.
    FMsgIgnoreRate = static_cast<int32_t>(std::llabs(static_cast<long long>(value)) % 101);
}

// There is no CheckInactive here because the size may change on an open socket. While closed the
// value is only stored, and ConnectTcp applies it after the next connect.
void TScSSHClientOptions::SetSocketReceiveBufferSize(int32_t value) {
    FSocketReceiveBufferSize = value;
    FOwner.ApplySocketBufferSizes();
}

void TScSSHClientOptions::SetSocketSendBufferSize(int32_t value) {
    FSocketSendBufferSize = value;
    FOwner.ApplySocketBufferSizes();
}

// ---- Client ----------------------------------------------------------------------------

TScSSHClient::TScSSHClient() {
    // Both directions get the same ciphers. The order of the Add calls is the order of preference,
    // here and in the lists below, so moving an entry changes what is offered first.
    for (TScSSHCiphers* ciphers : {&FCiphersClient, &FCiphersServer}) {
        for (TScSymmetricAlgorithm algorithm : {saAES256_ctr, saAES192_ctr, saAES128_ctr, saAES256_cbc, saAES192_cbc,
                                                saAES128_cbc, saBlowfish_cbc, saCast128_cbc, saTripleDES_cbc}) {
            ciphers->Add(algorithm);
        }
    }
    for (TScHMACAlgorithm algorithm : {hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_256, hmacSHA2_512}) {
        FHMACAlgorithms.Add(algorithm);
    }
    for (TScKeyExchangeAlgorithm algorithm :
         {keCurve25519Sha256, keECDHSha2Nistp521, keECDHSha2Nistp384, keECDHSha2Nistp256, keDHExchSha256,
          keDHGroup16Sha512, keDHGroup18Sha512, keDHGroup14Sha256}) {
        FKeyExchangeAlgorithms.Add(algorithm);
    }
    FHostKeyAlgorithms.Add(aaRSA);
    FHostKeyAlgorithms.Add(aaEC);
    // Created once for the life of the client, which lets InternalDisconnect and
    // DoRemotePortForwarding use it without a null check.
    FFlows = std::make_unique<TListRWFlows>();
}

// Calls InternalDisconnect directly, so BeforeDisconnect does not run on destruction. The attached
// channel components may outlive the client, so each is then released with true, where an ordinary
// disconnect passes false.
TScSSHClient::~TScSSHClient() {
    std::scoped_lock lock(FLock);
    InternalDisconnect();
    for (TScSSHCustomChannel* channel : FChannels) {
        channel->ReleaseChannel(true);
    }
}

// Only the raw pointer is kept, and every disconnect walks the list. A channel therefore has to be
// unregistered before it is destroyed.
void TScSSHClient::RegisterChannel(TScSSHCustomChannel& channel) {
    std::scoped_lock lock(FLock);
    FChannels.push_back(&channel);
}

void TScSSHClient::UnregisterChannel(TScSSHCustomChannel& channel) {
    std::scoped_lock lock(FLock);
    std::erase(FChannels, &channel);
}

void TScSSHClient::AssignTo(TScSSHClient& dest) const {
    if (&dest == this) {
        return;
    }
    // The lists below are assigned without a check of their own, so an open dest has to be refused
    // here, before anything in it has changed.
    dest.CheckInactive();
    dest.FCiphersClient.Assign(FCiphersClient);
    dest.FCiphersServer.Assign(FCiphersServer);
    dest.FHMACAlgorithms.Assign(FHMACAlgorithms);
    dest.FKeyExchangeAlgorithms.Assign(FKeyExchangeAlgorithms);
    dest.FHostKeyAlgorithms.Assign(FHostKeyAlgorithms);
    dest.SetAuthentication(FAuthentication);
    FOptions.AssignTo(dest.FOptions);
    dest.FProxyOptions.Assign(FProxyOptions);
    dest.SetHostName(FHostName);
    dest.SetPort(FPort);
    dest.SetUser(FUser);
    dest.SetPassword(FPassword);
    dest.SetTimeout(FTimeout);
    dest.SetKeyStorage(FKeyStorage);
    dest.SetPrivateKeyName(FPrivateKeyName);
    dest.SetHostKeyName(FHostKeyName);
}

// FLock is recursive because this is also called with the lock already held, for example from
// SetConnected and from the setters an event handler may call.
bool TScSSHClient::IsConnected() {
    std::scoped_lock lock(FLock);
    return FConnection != nullptr && FConnection->IsConnected();
}

void TScSSHClient::CheckInactive() {
    if (IsConnected()) {
        throw EScError(seClientOpened);
    }
}

void TScSSHClient::SetAuthentication(TScSSHAuthentication value) {
    CheckInactive();
    FAuthentication = value;
}

void TScSSHClient::SetHostName(std::string_view value) {
    CheckInactive();
    FHostName = std::string(TrimBlanks(value));
}

void TScSSHClient::SetPort(int32_t value) {
    CheckInactive();
    FPort = value;
}

void TScSSHClient::SetUser(std::string_view value) {
    CheckInactive();
    FUser = std::string(TrimBlanks(value));
}

void TScSSHClient::SetPassword(const TSecretString& value) {
    CheckInactive();
    FPassword = value;
}

void TScSSHClient::SetTimeout(int32_t value) {
    CheckInactive();
    FTimeout = value;
}

// Takes FDeadlineLock and not FLock, since a connect holds FLock until the handshake is over and a
// deadline set meanwhile would have to wait for it. The values are stored as well as applied, so
// that Adopt can hand them to a transport created later.
void TScSSHClient::SetDeadline(std::chrono::steady_clock::time_point at, std::string text) {
    std::scoped_lock lock(FDeadlineLock);
    FDeadlineAt = at;
    FDeadlineText = std::move(text);
    // The cast gives both list entries the type TCRVio*, as FVio points to the derived TCP class.
    // Either pointer may be null.
    for (TCRVio* vio : {static_cast<TCRVio*>(FVio.get()), FHttpVio.get()}) {
        if (vio != nullptr) {
            vio->SetDeadline(FDeadlineAt, FDeadlineText);
        }
    }
}

void TScSSHClient::ClearDeadline() {
    std::scoped_lock lock(FDeadlineLock);
    // The epoch value stands for no deadline and is what Adopt tests. The text may stay, because
    // it is read only together with a set deadline.
    FDeadlineAt = {};
    for (TCRVio* vio : {static_cast<TCRVio*>(FVio.get()), FHttpVio.get()}) {
        if (vio != nullptr) {
            vio->ClearDeadline();
        }
    }
}

// Only shuts the transport down and leaves the objects in place, because the thread using them may
// still be inside a read or write. InternalDisconnect frees them later.
void TScSSHClient::ShutdownTransport() {
    std::scoped_lock lock(FDeadlineLock);
    for (TCRVio* vio : {static_cast<TCRVio*>(FVio.get()), FHttpVio.get()}) {
        if (vio != nullptr) {
            vio->Shutdown();
        }
    }
}

void TScSSHClient::SetKeyStorage(std::shared_ptr<TScStorage> value) {
    // Setting the same storage again returns early and so does not drop an open connection.
    if (value == FKeyStorage) {
        return;
    }
    SetConnected(false);
    FKeyStorage = std::move(value);
}

void TScSSHClient::SetPrivateKeyName(std::string_view value) {
    CheckInactive();
    FPrivateKeyName = std::string(value);
}

void TScSSHClient::SetHostKeyName(std::string_view value) {
    CheckInactive();
    FHostKeyName = std::string(value);
}

void TScSSHClient::Loaded() {
    if (FLoading.End()) {
        SetConnected(true);
    }
}

void TScSSHClient::SetConnected(bool value) {
    // While loading, the request goes no further than the record. Loaded calls this method again
    // once loading has ended.
    if (FLoading.Record(value)) {
        return;
    }
    std::scoped_lock lock(FLock);
    // Asking for the state already reached runs no events. A connection the peer has ended counts
    // as closed, so a disconnect returns here too and its objects stay until the next connect or
    // the destructor frees them.
    if (IsConnected() == value) {
        return;
    }
    if (value) {
        if (BeforeConnect) {
            BeforeConnect();
        }
        // Acceptance is valid for one call only. Without this reset, a key accepted in an earlier
        // connect would be expected again without consulting the storage.
        FKeyAccepted = false;
        try {
            InternalConnect();
        } catch (const Exception& error) {
            // The server's key was trusted by OnServerKeyValidate and then the transport went
            // away (the server gave up while the application decided, a reset): one more
            // attempt, with that key now expected. A refusal of the protocol (strict key
            // exchange, a MAC, the server's DISCONNECT) or of the credentials is final: a
            // second connect would only hide it behind whatever the next one meets.
            if (IsConnected() || !FKeyAccepted || !EndedByTransport(error)) {
                throw;
            }
            // The first error is kept because it tells the caller why the connect failed. If the
            // retry fails with an Exception as well, this one is rethrown in its place.
            const std::exception_ptr first = std::current_exception();
            try {
                InternalConnect();
            } catch (const Exception&) {
                std::rethrow_exception(first);
            }
        }
        if (AfterConnect) {
            AfterConnect();
        }
    } else {
        if (BeforeDisconnect) {
            BeforeDisconnect();
        }
        InternalDisconnect();
    }
}

// Needs a storage to be set. InternalConnect checks that before FillParameters gets here.
std::shared_ptr<TScKey> TScSSHClient::StoredKey(const std::string& name) const {
    return FKeyStorage->GetKeys()->FindKey(name);
}

void TScSSHClient::FillParameters(TSshConnectionParameters& parameters) {
    TScSSHConnectionInfoUtils::SetCiphersClient(FClientInfo, FCiphersClient);
    TScSSHConnectionInfoUtils::SetCiphersServer(FClientInfo, FCiphersServer);
    TScSSHConnectionInfoUtils::SetHMacAlgorithms(FClientInfo, FHMACAlgorithms);
    TScSSHConnectionInfoUtils::SetUserName(FClientInfo, FUser);
    // The pointer is null when the HTTP tunnel is in use, since FVio is set only by ConnectTcp.
    TScSSHConnectionInfoUtils::SetTCPConnection(FClientInfo, FVio.get());
    // The connection parameters point at this client's own FClientInfo, so the client has to
    // outlive the connection.
    parameters.ClientInfo = &FClientInfo;

    // Builds a comma-separated list in order of preference; the comma is added only once the text
    // is no longer empty, so there is none at the start.
    std::string names;
    for (size_t i = 0; i < FHostKeyAlgorithms.Count(); ++i) {
        names += (names.empty() ? "" : ",");
        names += CipherFactory::GetSSHHostKeyAlgorithms(FHostKeyAlgorithms.Item(i).Algorithm);
    }
    parameters.HostKeyAlgorithms = std::move(names);
    names.clear();
    for (size_t i = 0; i < FKeyExchangeAlgorithms.Count(); ++i) {
        names += (names.empty() ? "" : ",");
        names += FKeyExchangeAlgorithms.Item(i).GetAsString();
    }
    parameters.KexAlgorithms = std::move(names);
    // No compression is built: whatever is asked, none is offered.
    parameters.CompressionClient = "none";
    parameters.CompressionServer = "none";

    parameters.Authentication = FAuthentication;
    parameters.User = FUser;
    parameters.Password = FPassword;
    const bool hostKeyNamed = !FHostKeyName.empty();
    // True here only on the retry made by SetConnected. It cannot override a named key, because
    // the validation handler below returns before accepting anything when a name is set.
    if (FKeyAccepted) {
        parameters.HostKey = FAcceptedKey;
    } else {
        // The name is chosen in this order: the host key name, the host name, then "localhost".
        // With no key name and the host "db1", the key named "db1" is looked up.
        parameters.HostKey = StoredKey(hostKeyNamed ? FHostKeyName : FHostName.empty() ? "localhost" : FHostName);
    }
    parameters.ClientKey = StoredKey(FPrivateKeyName.empty() ? FUser : FPrivateKeyName);
    parameters.RekeyLimit = FOptions.RekeyLimitBytes();
    parameters.ServerAliveCountMax = FOptions.GetServerAliveCountMax();
    parameters.ServerAliveInterval = FOptions.GetServerAliveInterval();
    parameters.ClientVersion = FOptions.GetClientVersion();
    parameters.MsgIgnoreRate = FOptions.GetMsgIgnoreRate();

    // Whether a handler exists is decided at this point, so one first assigned after the connect
    // has begun is not wired to this connection. The same holds for the prompt handler below.
    if (OnBanner) {
        parameters.OnBanner = [this](const std::string& banner) { OnBanner(banner); };
    }
    // The key exchange has compared the server's key with HostKey already; this decides on
    // a key that did not match. A named key admits no other.
    parameters.OnServerKeyValidate = [this, hostKeyNamed](TKeyExchanger&, const TScKey& key, bool& accept) {
        if (hostKeyNamed) {
            accept = false;
            return;
        }
        // Without a handler, accept keeps the value it arrived with.
        if (OnServerKeyValidate) {
            OnServerKeyValidate(key, accept);
        }
        if (accept) {
            FKeyAccepted = true;
            // The key arrives by reference, so an own copy is made through its public blob and
            // stays valid for the retry after the failed connection is gone.
            FAcceptedKey = TScKey::Create();
            FAcceptedKey->ImportSSHPublicBlob(key.ExportSSHPublicBlob());
        }
    };
    // The end of the connection may be reported after this client is gone: the handler is
    // copied, not reached through the client.
    if (AfterDisconnect) {
        parameters.OnDisconnected = AfterDisconnect;
    }
    parameters.OnRemotePortForwarding = [this](TSsh2Connection& connection, const TChannelRequest& request) {
        DoRemotePortForwarding(connection, request);
    };
    if (OnAuthenticationPrompt) {
        parameters.OnAuthenticationPrompt = [this](const std::string& name, const std::string& instruction,
                                                   const std::vector<std::string>& prompts,
                                                   std::vector<TSecretString>& responses) {
            OnAuthenticationPrompt(name, instruction, prompts, responses);
        };
    }
}

void TScSSHClient::ConnectTcp(int32_t port) {
    // The transport is adopted before it connects, so a deadline or ShutdownTransport from another
    // thread can already reach it while Connect is blocking.
    Adopt(FVio, std::make_unique<TCRVioTcp>(&FProxyOptions, std::string(), FHostName.empty() ? "localhost" : FHostName,
                                            port, FOptions.GetIPVersion()));
    try {
        FVio->SetTimeout(FTimeout);
        // Sends too: a server that stops reading ends the connection instead of holding it.
        FVio->SetSendTimeout(FTimeout);
        // Binding has to come before Connect, which would otherwise let the system choose the
        // local address.
        if (!FOptions.GetBindAddress().empty()) {
            FVio->BindLocal(FOptions.GetBindAddress());
        }
        FVio->Connect();
        FVio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, FOptions.GetTCPKeepAlive() ? 1 : 0);
        // Comes after Connect because ApplySocketBufferSizes does nothing on a socket that is not
        // connected.
        ApplySocketBufferSizes();
    } catch (...) {
        // Freed under the lock so that SetDeadline and ShutdownTransport cannot be using the
        // object at that moment.
        std::scoped_lock lock(FDeadlineLock);
        FVio.reset();
        throw;
    }
}

void TScSSHClient::ConnectHttpTunnel(int32_t port) {
    // An https script address goes through the TLS handler: the script's certificate is
    // verified as for the database connection's own https tunnel (TrustServerCertificate
    // skips the check), and a refused one ends the connect before any request is sent.
    if (!FHttpsHandler) {
        FHttpsHandler = std::make_unique<TODBCSSLIOHandler>();
    }
    Adopt(FHttpVio, std::make_unique<TCRVioHttp>(FHttpsHandler.get(), &FHttpOptions, &FProxyOptions,
                                                 FHostName.empty() ? "localhost" : FHostName, port,
                                                 FOptions.GetIPVersion()));
    try {
        FHttpVio->SetTimeout(FTimeout);
        FHttpVio->SetSendTimeout(FTimeout);
        FHttpVio->Connect();
    } catch (...) {
        std::scoped_lock lock(FDeadlineLock);
        FHttpVio.reset();
        throw;
    }
}

void TScSSHClient::InternalConnect() {
    if (!FKeyStorage) {
        throw EScError(seStorageNoSet);
    }
    if (FUser.empty()) {
        throw EScError(seEmptyUsername);
    }
    const int32_t port = FPort == 0 ? 22 : FPort;
    // Clears what an earlier connection left behind. One ended by the peer is still held in
    // FConnection although IsConnected returns false. The checks above come first, so a missing
    // storage or user name fails before anything is torn down.
    InternalDisconnect();
    if (FHttpOptions.Enabled) {
        ConnectHttpTunnel(port);
    } else {
        ConnectTcp(port);
    }
    try {
        TSshConnectionParameters parameters;
        FillParameters(parameters);
        FConnection = std::make_unique<TSsh2Connection>(parameters);
        // Exactly one of the two transports is set here: InternalDisconnect emptied both and the
        // branch above filled one. FConnection is assigned before this call, so a failed handshake
        // is cleaned up through InternalDisconnect.
        FConnection->Connect(FVio ? static_cast<TCRVio&>(*FVio) : *FHttpVio);
    } catch (...) {
        InternalDisconnect();
        throw;
    }
}

// Safe to repeat and to call half-way through a connect: without a connection, only the transports
// are freed. The caller holds FLock.
void TScSSHClient::InternalDisconnect() {
    if (FConnection) {
        try {
            FConnection->Disconnect(std::string());
        } catch (const Exception&) {
            // Already ended; freeing it below is all that is left.
        }
        // The connection has closed every channel, waking their readers and writers.
        for (TScSSHCustomChannel* channel : FChannels) {
            // Each component has to let go of its SSH-2 channel before FConnection is reset below,
            // or it would keep pointing into a freed connection.
            channel->ReleaseChannel(false);
        }
        FFlows->StopAll();
        FConnection.reset();
        // A flow the receive thread added while the connection ended.
        FFlows->StopAll();
    }
    // The transports go last because the connection works over them until it is freed. This sits
    // outside the block above so that a transport is also freed when creating the connection
    // failed.
    std::scoped_lock lock(FDeadlineLock);
    FVio.reset();
    FHttpVio.reset();
}

// The destination is reached first and the channel confirmed afterwards, so the server is not told
// the channel is open when nothing answers behind it. The null first argument means that the
// client's proxy options are not used for this socket.
void TScSSHClient::DoRemotePortForwarding(TSsh2Connection& connection, const TChannelRequest& request) {
    auto socket = std::make_unique<TCRVioTcp>(nullptr, std::string(), request.DestHost, request.DestPort,
                                              FOptions.GetIPVersion());
    socket->SetTimeout(FTimeout);
    socket->Connect();  // a SocketException refuses the open as a failed connect
    std::unique_ptr<TSsh2Channel> channel = connection.ConfirmChannelOpen(request);
    FFlows->AddFlow(channel, socket, TForwardingEvents{});
}

// Runs both from the option setters and from ConnectTcp, which already holds FLock. It has no
// effect with the HTTP tunnel, where FVio is null.
void TScSSHClient::ApplySocketBufferSizes() {
    std::scoped_lock lock(FLock);
    if (!FVio || !FVio->GetConnected()) {
        return;
    }
    // Zero or less skips the call, so setting 0 on an open socket keeps the size applied before
    // and does not bring back the system's own.
    if (FOptions.GetSocketReceiveBufferSize() > 0) {
        FVio->SetSocketOption(SOL_SOCKET, SO_RCVBUF, FOptions.GetSocketReceiveBufferSize());
    }
    if (FOptions.GetSocketSendBufferSize() > 0) {
        FVio->SetSocketOption(SOL_SOCKET, SO_SNDBUF, FOptions.GetSocketSendBufferSize());
    }
}

}  // namespace halvik
