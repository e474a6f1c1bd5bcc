#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

// An SSH-2 connection to 127.0.0.1:port over TCP for the tests: one cipher and one MAC
// offered both ways, any host key accepted. The connection goes before its transport.
class TSshTestClient {
public:
    TSshTestClient(int port, const std::string& kex, const std::string& hostKey,
                   TScSymmetricAlgorithm cipher = saAES128_ctr, TScHMACAlgorithm mac = hmacSHA2_256)
        : FVio(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4) {
        TScSSHCiphers ciphers;
        ciphers.Add(cipher);
        TScSSHConnectionInfoUtils::SetCiphersClient(FInfo, ciphers);
        TScSSHConnectionInfoUtils::SetCiphersServer(FInfo, ciphers);
        TScSSHHMacAlgorithms macs;
        macs.Add(mac);
        TScSSHConnectionInfoUtils::SetHMacAlgorithms(FInfo, macs);
        Parameters.KexAlgorithms = kex;
        Parameters.HostKeyAlgorithms = hostKey;
        Parameters.CompressionClient = "none";
        Parameters.CompressionServer = "none";
        Parameters.ClientVersion = "SSH-2.0-Halvik_10.5";
        Parameters.ClientInfo = &FInfo;
        Parameters.OnServerKeyValidate = [](TKeyExchanger&, const TScKey&, bool& accept) { accept = true; };
    }

    // Connects the transport and runs the identification and the first key exchange.
    TSsh2Connection& Open() {
        FVio.Connect();
        FConnection = std::make_unique<TSsh2Connection>(Parameters);
        FConnection->OpenTransport(FVio);
        return *FConnection;
    }
    // Connects the transport and the whole connection: authentication included, receiving.
    TSsh2Connection& Connect() {
        FVio.Connect();
        FConnection = MakeConnection ? MakeConnection(Parameters) : std::make_unique<TSsh2Connection>(Parameters);
        FConnection->Connect(FVio);
        return *FConnection;
    }
    TSsh2Connection& Connection() { return *FConnection; }
    // The transport (its time-outs and buffer sizes are set before Open or Connect).
    TCRVioTcp& Vio() { return FVio; }
    // Frees the connection now (its transport stays).
    void Free() { FConnection.reset(); }
    const TScSSHClientInfo& Info() const { return FInfo; }
    TScSSHClientInfo& Info() { return FInfo; }

    TSshConnectionParameters Parameters;
    // Makes the connection Connect runs (default: a TSsh2Connection).
    std::function<std::unique_ptr<TSsh2Connection>(const TSshConnectionParameters&)> MakeConnection;

private:
    TScSSHClientInfo FInfo;
    TCRVioTcp FVio;
    std::unique_ptr<TSsh2Connection> FConnection;
};

// The next message of the synchronous phase that is not EXT_INFO or a global request (sshd
// announces its host keys after authentication, wanting no reply).
inline std::vector<uint8_t> NextMessage(TSsh2Connection& connection) {
    for (;;) {
        std::vector<uint8_t> payload = connection.ReceiveMessage();
        if (payload[0] != 7 && payload[0] != 80) {
            return payload;
        }
    }
}

inline std::vector<uint8_t> ServiceRequest() {
    TSSHDataStream out;
    out.WriteByte(5);
    out.WriteAString("ssh-userauth");
    return {out.Data().begin(), out.Data().end()};
}

// A public-key authentication of root with the Ed25519 key of the fixtures (sshd has its
// public half in the authorized keys): the signature covers the session identifier.
inline std::vector<uint8_t> UserAuthPublicKey(const TSecureBytes& sessionId) {
    auto key = TScKey::Create();
    key->ImportFromFile(SourceDir() + "/tests/data/ssh/ed25519256.key");
    const std::vector<uint8_t> blob = key->ExportSSHPublicBlob();
    TSSHDataStream request;
    request.WriteByte(50);
    request.WriteAString("root");
    request.WriteAString("ssh-connection");
    request.WriteAString("publickey");
    request.WriteBool(true);
    request.WriteAString("ssh-ed25519");
    request.WriteAsString(blob);
    TSSHDataStream signed_;
    signed_.WriteAsString(sessionId);
    signed_.WriteBytes(request.Data());
    const std::vector<uint8_t> signature = key->Sign(signed_.Data(), haNone);
    TSSHDataStream signatureBlob;
    signatureBlob.WriteAString("ssh-ed25519");
    signatureBlob.WriteAsString(signature);
    request.WriteAsString(signatureBlob.Data());
    return {request.Data().begin(), request.Data().end()};
}

inline std::vector<uint8_t> UserAuthNone() {
    TSSHDataStream none;
    none.WriteByte(50);
    none.WriteAString("halvik");
    none.WriteAString("ssh-connection");
    none.WriteAString("none");
    return {none.Data().begin(), none.Data().end()};
}

// The service request, then public-key authentication of root with the fixtures' Ed25519
// key, answered on the connecting thread.
inline void AuthenticateRoot(TSsh2Connection& connection) {
    connection.SendPayload(ServiceRequest());
    if (NextMessage(connection)[0] != 6) {
        throw EScError("no SERVICE_ACCEPT", seInternalError);
    }
    connection.SendPayload(UserAuthPublicKey(connection.GetKexSession().SessionId));
    if (NextMessage(connection)[0] != 52) {
        throw EScError("no USERAUTH_SUCCESS", seInternalError);
    }
}

// The whole connect of user "halvik" with the fixtures' RSA key to a server on 127.0.0.1:port
// that refuses it: "code: message" of the error it ends with, or "authenticated".
inline std::string ConnectWithRefusedRsaKey(int port, const std::string& kex) {
    TSshTestClient client(port, kex, "ssh-ed25519");
    client.Parameters.User = "halvik";
    client.Parameters.Authentication = atPublicKey;
    client.Parameters.ClientKey = TScKey::Create();
    client.Parameters.ClientKey->ImportFromFile(SourceDir() + "/tests/data/ssh/rsa2048.key");
    try {
        client.Connect();
        return "authenticated";
    } catch (const EScError& error) {
        return std::to_string(error.ErrorCode()) + ": " + error.Message();
    }
}

}  // namespace halvik::test
