#include "security/ssh/ODBC_SSHIOHandler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/Base64.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyTypes.h"
#include "security/keystore/ScStorage.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHClient.h"

namespace halvik {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for data sleeps on the channel before it looks at the wake-up again: data
// arrives through a condition, the wake-up through an eventfd.
constexpr int32_t WakeupSliceMs = 20;

// Seconds as a wait in milliseconds; 0 (or less) is no limit (-1).
int32_t SecondsToWaitMs(int32_t seconds) {
    return seconds <= 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(int64_t{seconds} * 1000, INT32_MAX));
}

std::string BaseName(const std::string& fileName) {
    return std::filesystem::path(fileName).stem().string();
}

// The host-key decision for a connect without a given server key: the first key seen for
// the host is stored and trusted, later ones must equal it. Refusal holds why a key was
// refused, for the error the connect raises.
struct THostKeyCheck {
    std::string Host;
    std::string Path;
    std::string Refusal;

    void Check(const TScKey& key, bool& accept) {
        accept = false;
        const std::string name = Host + std::string(TODBCSSHIOHandler::KeyNameSuffix);
        const std::string presented = TODBCSSHIOHandler::Fingerprint(key);
        const std::string shownHost = Host.empty() ? "localhost" : Host;
        std::string file;
        std::shared_ptr<TScKey> stored;
        try {
            auto storage = TScFileStorage::Create();
            storage->SetPath(Path);
            file = storage->GetFullPath() + "/" + name + "." + storage->GetKeyExt();
            stored = storage->GetKeys()->FindKey(name);
            if (!stored) {
                auto learned = TScKey::Create();
                learned->ImportSSHPublicBlob(key.ExportSSHPublicBlob());
                learned->SetName(name);
                if (storage->SaveItemIfAbsent(*learned)) {
                    accept = true;
                    return;
                }
                // Another connect stored a key for this host a moment ago: that one holds.
                stored = storage->GetKeys()->FindKey(name);
            }
        } catch (const std::exception& error) {
            Refusal = "the key of the SSH server " + shownHost + " (" + presented + ") could not be stored in \"" +
                      (file.empty() ? Path : file) + "\" (" + error.what() +
                      "); give the server's public key as SSH Server Key, or set SSH Storage Path to a "
                      "writable folder";
            return;
        }
        if (!stored) {
            Refusal = "the key stored for the SSH server " + shownHost + " in \"" + file + "\" could not be read";
            return;
        }
        accept = stored->ExportSSHPublicBlob() == key.ExportSSHPublicBlob();
        if (!accept) {
            Refusal = "the SSH server " + shownHost + " presented the key " + presented + ", but the key stored for it in \"" +
                      file + "\" is " + TODBCSSHIOHandler::Fingerprint(*stored);
        }
    }
};

// One tunnel: the SSH client and the channel through it. The channel goes first.
class TSSHTunnel final : public TCRIOHandle {
public:
    ~TSSHTunnel() override {
        Channel.reset();
        Client.reset();
    }

    void SetDeadline(const TCRIODeadline* deadline) {
        {
            std::scoped_lock lock(FDeadlineLock);
            if (deadline != nullptr) {
                FDeadline = *deadline;
            } else {
                FDeadline.reset();
            }
        }
        if (Client) {
            if (deadline != nullptr) {
                Client->SetDeadline(deadline->At, deadline->Text);
            } else {
                Client->ClearDeadline();
            }
        }
    }

    // Milliseconds left before the deadline (0 once passed), -1 without one.
    int32_t DeadlineLeftMs() {
        std::scoped_lock lock(FDeadlineLock);
        if (!FDeadline) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(FDeadline->At - Clock::now()).count();
        return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }

    // waitMs (negative: no limit) bounded by the deadline.
    int32_t Bound(int32_t waitMs) {
        const int32_t left = DeadlineLeftMs();
        if (left < 0) {
            return waitMs;
        }
        return waitMs < 0 ? left : std::min(waitMs, left);
    }

    // The deadline's failure when it has passed.
    std::optional<SocketException> DeadlineError() {
        std::scoped_lock lock(FDeadlineLock);
        if (!FDeadline || Clock::now() < FDeadline->At) {
            return std::nullopt;
        }
        return SocketException(FDeadline->Text, ETIMEDOUT);
    }

    void SetWriteError(std::string text, int32_t code) {
        std::scoped_lock lock(FDeadlineLock);
        FWriteError = {std::move(text), code};
    }
    std::pair<std::string, int32_t> WriteError() {
        std::scoped_lock lock(FDeadlineLock);
        return FWriteError;
    }

    std::unique_ptr<TScSSHClient> Client;
    std::unique_ptr<TSsh2Channel> Channel;
    THostKeyCheck HostKeys;
    std::atomic<int32_t> TimeoutSeconds{0};
    std::atomic<bool> ReceiveShut{false};

private:
    std::mutex FDeadlineLock;  // guards the deadline and the write error
    std::optional<TCRIODeadline> FDeadline;
    std::pair<std::string, int32_t> FWriteError;
};

TSSHTunnel& TunnelOf(TCRIOHandle& handle) {
    auto* tunnel = dynamic_cast<TSSHTunnel*>(&handle);
    if (tunnel == nullptr) {
        throw EScError(seInvalidObjectClass);
    }
    return *tunnel;
}

// The user's key from the SSH Client Key file. A passphrase that does not open it reads as
// such, naming both settings; the key layer alone can only say the bytes make no key.
void ImportClientKey(TScKey& key, const TSSHOptions& ssh) {
    try {
        key.ImportFromFile(ssh.ClientKey, ssh.ClientKeyPassword);
    } catch (const EScError& error) {
        if (error.ErrorCode() == seWrongDataFormat && !ssh.ClientKeyPassword.empty()) {
            throw EScError("The SSH Client Key Password is wrong for the key file \"" + ssh.ClientKey +
                               "\" (SSH Client Key), or the file is damaged",
                           seWrongDataFormat);
        }
        if (error.ErrorCode() == sePasswordNotSpecified) {
            throw EScError("The key file \"" + ssh.ClientKey +
                               "\" (SSH Client Key) is encrypted: its passphrase goes in SSH Client Key Password",
                           sePasswordNotSpecified);
        }
        throw;
    }
}

// The keys the client works with, in a storage of its own that lives in memory only: the
// user's private key never reaches a file, and a given server key is compared as read.
void LoadKeys(TScSSHClient& client, const TSSHOptions& ssh) {
    auto storage = TScMemoryStorage::Create();
    const auto keys = storage->GetKeys();
    if (!ssh.ServerKey.empty()) {
        auto key = TScKey::Create();
        key->ImportFromFile(ssh.ServerKey);
        key->SetName((ssh.Hostname.empty() ? std::string("localhost") : ssh.Hostname) +
                     std::string(TODBCSSHIOHandler::KeyNameSuffix));
        keys->Add(key);
        client.SetHostKeyName(key->GetName());
    }
    if (!ssh.ClientKey.empty()) {
        auto key = TScKey::Create();
        ImportClientKey(*key, ssh);
        key->SetName(BaseName(ssh.ClientKey) + std::string(TODBCSSHIOHandler::KeyNameSuffix));
        keys->Add(key);
        client.SetPrivateKeyName(key->GetName());
    }
    client.SetKeyStorage(std::move(storage));
}

// Appends the algorithms the tunnel offers beyond the client's defaults (those not there).
void AddAlgorithms(TScSSHClient& client) {
    for (TScSSHCiphers* ciphers : {&client.CiphersClient(), &client.CiphersServer()}) {
        for (TScSymmetricAlgorithm algorithm : {saAES192_cbc, saAES256_cbc, saAES192_ctr, saAES256_ctr}) {
            bool present = false;
            for (size_t i = 0; i < ciphers->Count() && !present; ++i) {
                present = ciphers->Item(i).Algorithm == algorithm;
            }
            if (!present) {
                ciphers->Add(algorithm);
            }
        }
    }
    bool dsa = false;
    for (size_t i = 0; i < client.HostKeyAlgorithms().Count() && !dsa; ++i) {
        dsa = client.HostKeyAlgorithms().Item(i).Algorithm == aaDSA;
    }
    if (!dsa) {
        client.HostKeyAlgorithms().Add(aaDSA);
    }
}

// Connects the client: a refused password is tried once more as keyboard-interactive (a
// server that takes the password only through prompts).
void ConnectClient(TScSSHClient& client) {
    try {
        client.Connect();
    } catch (const EScError& error) {
        if (error.ErrorCode() != seAuthenticationFailed || client.GetAuthentication() != atPassword) {
            throw;
        }
        client.SetAuthentication(atKeyboardInteractive);
        client.Connect();
    }
}

}  // namespace

TODBCSSHIOHandler::TODBCSSHIOHandler() = default;

TODBCSSHIOHandler::~TODBCSSHIOHandler() = default;

std::string TODBCSSHIOHandler::Fingerprint(const TScKey& key) {
    const std::vector<uint8_t> digest = ComputeDigest(haSHA2_256, key.ExportSSHPublicBlob());
    const std::vector<uint8_t> text = TBase64::Encode(digest);
    std::string result = "SHA256:";
    result.append(text.begin(), text.end());
    while (!result.empty() && result.back() == '=') {
        result.pop_back();
    }
    return result;
}

std::unique_ptr<TCRIOHandle> TODBCSSHIOHandler::Connect(const std::string& hostname, int32_t port,
                                                        const THttpOptions* httpOptions,
                                                        const TProxyOptions* proxyOptions,
                                                        const TSSLOptions* /*sslOptions*/,
                                                        const TSSHOptions* sshOptions, TIPVersion /*ipVersion*/,
                                                        const TCRIODeadline* deadline) {
    if (sshOptions == nullptr) {
        throw EScError(seInvalidInputArgs);
    }
    const TSSHOptions& ssh = *sshOptions;
    auto tunnel = std::make_unique<TSSHTunnel>();
    tunnel->Client = std::make_unique<TScSSHClient>();
    TScSSHClient& client = *tunnel->Client;
    tunnel->SetDeadline(deadline);
    try {
        LoadKeys(client, ssh);
        AddAlgorithms(client);
        client.SetHostName(ssh.Hostname);
        client.SetPort(ssh.Port);
        client.SetUser(ssh.Username);
        client.SetPassword(ssh.Password);
        if (proxyOptions != nullptr && !proxyOptions->Hostname.empty()) {
            client.ProxyOptions().Assign(*proxyOptions);
        }
        if (httpOptions != nullptr && httpOptions->Enabled) {
            client.HttpOptions().Assign(*httpOptions);
        }
        tunnel->HostKeys.Host = client.GetHostName();
        tunnel->HostKeys.Path = ssh.Path;
        THostKeyCheck& hostKeys = tunnel->HostKeys;
        client.OnServerKeyValidate = [&hostKeys](const TScKey& key, bool& accept) { hostKeys.Check(key, accept); };
        // Every prompt round answers its first prompt with the password.
        client.OnAuthenticationPrompt = [&client](const std::string&, const std::string&,
                                                  const std::vector<std::string>&,
                                                  std::vector<TSecretString>& responses) {
            if (!responses.empty()) {
                responses[0] = client.GetPassword();
            }
        };
        client.SetAuthentication(ssh.ClientKey.empty() ? atPassword : atPublicKey);
        ConnectClient(client);

        TSsh2Connection* connection = client.Connection();
        if (connection == nullptr) {
            throw EScError(seConnectionClosed);
        }
        const int32_t openWaitMs = tunnel->Bound(SecondsToWaitMs(client.GetTimeout()));
        tunnel->Channel = connection->OpenDirectTcpipChannel(
            hostname, static_cast<uint32_t>(port), "localhost", 4000,
            static_cast<uint32_t>(openWaitMs < 0 ? INT32_MAX : std::max(openWaitMs, 1)));
        tunnel->TimeoutSeconds.store(client.GetTimeout());
        tunnel->Channel->TimeoutMs = std::max(SecondsToWaitMs(client.GetTimeout()), 0);
    } catch (const std::exception& error) {
        // The login deadline explains whatever failed under it (a socket cut short, a wait
        // that ran out), as over TCP.
        if (auto late = tunnel->DeadlineError()) {
            throw *late;
        }
        if (!tunnel->HostKeys.Refusal.empty()) {
            throw EScError(std::string(ErrorMessage(seHostKeyNotVerifed)) + ": " + tunnel->HostKeys.Refusal,
                           seHostKeyNotVerifed);
        }
        const auto* sshError = dynamic_cast<const EScError*>(&error);
        if (sshError != nullptr && sshError->ErrorCode() == seHostKeyNotVerifed && !ssh.ServerKey.empty()) {
            const auto expected = client.GetKeyStorage()->GetKeys()->FindKey(client.GetHostKeyName());
            throw EScError(std::string(ErrorMessage(seHostKeyNotVerifed)) + ": the SSH server " +
                               (client.GetHostName().empty() ? std::string("localhost") : client.GetHostName()) +
                               " did not present the key of SSH Server Key \"" + ssh.ServerKey + "\"" +
                               (expected ? " (" + Fingerprint(*expected) + ")" : std::string()),
                           seHostKeyNotVerifed);
        }
        throw;
    }
    return tunnel;
}

void TODBCSSHIOHandler::SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) {
    TunnelOf(handle).SetDeadline(deadline);
}

void TODBCSSHIOHandler::Disconnect(TCRIOHandle& handle) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    // The channel and client objects stay until the handle goes: a reader still inside the
    // channel on another thread is woken by the close, never left on freed memory.
    if (tunnel.Channel) {
        tunnel.Channel->Close();
    }
    if (tunnel.Client) {
        tunnel.Client->Disconnect();
    }
}

int32_t TODBCSSHIOHandler::ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    TSsh2Channel* channel = tunnel.Channel.get();
    if (channel == nullptr || buffer.empty() || tunnel.ReceiveShut.load()) {
        return 0;
    }
    const int32_t waitMs = tunnel.Bound(SecondsToWaitMs(tunnel.TimeoutSeconds.load()));
    if (!channel->WaitForData(1, waitMs) && channel->GetDataLength() == 0) {
        if (tunnel.ReceiveShut.load() || channel->IsEndOfInput() || channel->IsClosed()) {
            return 0;  // the end of the stream (or our own shutdown)
        }
        if (auto late = tunnel.DeadlineError()) {
            throw *late;
        }
        const int32_t code = EAGAIN;
        throw SocketException(VioFormat("Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
                                        SystemErrorText(code).c_str(), code, code),
                              code);
    }
    if (tunnel.ReceiveShut.load()) {
        return 0;
    }
    return static_cast<int32_t>(channel->ReadData(buffer));
}

int32_t TODBCSSHIOHandler::Read(TCRIOHandle& handle, std::span<uint8_t> buffer) {
    // Whatever the first wait brings, then what follows at once: the transport above buffers.
    size_t done = 0;
    while (done < buffer.size()) {
        const int32_t n = ReadNoWait(handle, buffer.subspan(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
        if (TunnelOf(handle).Channel->GetDataLength() == 0) {
            break;
        }
    }
    return static_cast<int32_t>(done);
}

bool TODBCSSHIOHandler::CanReadAvailable(TCRIOHandle& handle) {
    return TunnelOf(handle).Channel != nullptr;
}

int32_t TODBCSSHIOHandler::ReadAvailable(TCRIOHandle& handle, std::span<const iovec> slices) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    TSsh2Channel* channel = tunnel.Channel.get();
    if (channel == nullptr || tunnel.ReceiveShut.load()) {
        return -1;
    }
    if (channel->GetDataLength() == 0) {
        // What came before the end is delivered first; then the read reports the end.
        return channel->IsEndOfInput() || channel->IsClosed() ? -1 : 0;
    }
    size_t total = 0;
    for (const iovec& slice : slices) {
        const size_t n = channel->ReadData(std::span<uint8_t>(static_cast<uint8_t*>(slice.iov_base), slice.iov_len));
        total += n;
        if (n < slice.iov_len) {
            break;  // the channel's buffer is empty
        }
    }
    return static_cast<int32_t>(total);
}

int32_t TODBCSSHIOHandler::Write(TCRIOHandle& handle, std::span<const uint8_t> buffer) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    if (!tunnel.Channel || buffer.empty()) {
        return 0;
    }
    try {
        tunnel.Channel->SendData(buffer);
    } catch (const EScError& error) {
        tunnel.SetWriteError(error.Message(), ECONNRESET);
        return 0;
    } catch (const SocketException& error) {
        tunnel.SetWriteError(error.Message(), error.ErrorCode() != 0 ? error.ErrorCode() : ECONNRESET);
        return 0;
    }
    return static_cast<int32_t>(buffer.size());
}

std::pair<std::string, int32_t> TODBCSSHIOHandler::WriteError(TCRIOHandle& handle) {
    return TunnelOf(handle).WriteError();
}

bool TODBCSSHIOHandler::WaitForData(TCRIOHandle& handle, int32_t timeoutMs) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    if (!tunnel.Channel) {
        return false;
    }
    return tunnel.Channel->WaitForData(1, timeoutMs < 0 ? -1 : timeoutMs);
}

bool TODBCSSHIOHandler::WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    TSsh2Channel* channel = tunnel.Channel.get();
    if (channel == nullptr) {
        return !wakeup.IsSignalled();
    }
    const auto start = Clock::now();
    for (;;) {
        if (wakeup.IsSignalled()) {
            return false;
        }
        // The channel is looked at before the time is: a wait of 0 ms polls it once.
        int32_t slice = WakeupSliceMs;
        int64_t spent = 0;
        if (timeoutMs >= 0) {
            spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            slice = static_cast<int32_t>(std::clamp<int64_t>(timeoutMs - spent, 0, slice));
        }
        if (channel->WaitForData(1, slice) || channel->GetDataLength() > 0) {
            return true;
        }
        if (tunnel.ReceiveShut.load() || channel->IsEndOfInput() || channel->IsClosed()) {
            return true;  // the read says how it ended
        }
        if (timeoutMs >= 0 && spent + slice >= timeoutMs) {
            return false;
        }
    }
}

void TODBCSSHIOHandler::Shutdown(TCRIOHandle& handle) {
    if (TSSHTunnel& tunnel = TunnelOf(handle); tunnel.Client) {
        tunnel.Client->ShutdownTransport();
    }
}

void TODBCSSHIOHandler::ShutdownReceive(TCRIOHandle& handle) {
    TSSHTunnel& tunnel = TunnelOf(handle);
    tunnel.ReceiveShut.store(true);
    if (tunnel.Channel) {
        // Wakes a reader blocked in the channel; what arrives later is never read.
        tunnel.Channel->MarkEof();
    }
}

int32_t TODBCSSHIOHandler::GetTimeout(TCRIOHandle& handle) {
    return TunnelOf(handle).TimeoutSeconds.load();
}

void TODBCSSHIOHandler::SetTimeout(TCRIOHandle& handle, int32_t value) {
    // The reads' limit; a send's wait for the server's window keeps the client's time-out
    // set at the connect (a cancelling thread may be sending meanwhile).
    TunnelOf(handle).TimeoutSeconds.store(value);
}

}  // namespace halvik
