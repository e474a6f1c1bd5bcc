#pragma once

#include <memory>
#include <string>

#include "net/CRVioTcp.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHUtils.h"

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
    TSsh2Connection& Connection() { return *FConnection; }
    const TScSSHClientInfo& Info() const { return FInfo; }

    TSshConnectionParameters Parameters;

private:
    TScSSHClientInfo FInfo;
    TCRVioTcp FVio;
    std::unique_ptr<TSsh2Connection> FConnection;
};

}  // namespace halvik::test
