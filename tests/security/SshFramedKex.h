#pragma once

#include <string>
#include <utility>

#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik::test {

// The exchanger's side of a client connection in the tests that run the key exchange over a
// real socket: one cipher and one MAC offered, any host key accepted, and the framing
// (TSsh2Packet out, the test's TSsh2DataHandler `TReader` in) taking the keys the exchanger
// hands over, with the sequence numbers restarting under strict kex. The test class sends and
// receives packets on its own transport.
template <typename TReader>
class TFramedKexTransport : public ISsh2KexConnection {
public:
    void SetOutgoingKeys(TSshTransforms transforms) override {
        FOut.SetKeys(std::move(transforms.Cipher), std::move(transforms.Mac), transforms.EncryptThenMac);
        if (FSession.StrictKex) {
            FSequenceOut = 0;
        }
    }
    void SetIncomingKeys(TSshTransforms transforms) override {
        FIn.SetKeys(std::move(transforms.Cipher), std::move(transforms.Mac), transforms.EncryptThenMac);
        if (FSession.StrictKex) {
            FIn.SetIncomingSequenceNumber(0);
        }
    }
    TSshConnectionParameters& GetParameters() override { return FParameters; }
    TSshKexSession& GetKexSession() override { return FSession; }

    const TScSSHClientInfo& Info() const { return FInfo; }

protected:
    TFramedKexTransport(std::string clientVersion, TScSymmetricAlgorithm cipher, TScHMACAlgorithm mac) {
        FParameters.ClientVersion = std::move(clientVersion);
        FParameters.CompressionClient = "none";
        FParameters.CompressionServer = "none";
        FParameters.ClientInfo = &FInfo;
        FParameters.OnServerKeyValidate = [](TKeyExchanger&, const TScKey&, bool& accept) { accept = true; };
        TScSSHCiphers ciphers;
        ciphers.Add(cipher);
        TScSSHConnectionInfoUtils::SetCiphersClient(FInfo, ciphers);
        TScSSHConnectionInfoUtils::SetCiphersServer(FInfo, ciphers);
        TScSSHHMacAlgorithms macs;
        macs.Add(mac);
        TScSSHConnectionInfoUtils::SetHMacAlgorithms(FInfo, macs);
    }

    TScSSHClientInfo FInfo;
    TSshConnectionParameters FParameters;
    TSshKexSession FSession;
    TSsh2Packet FOut;
    TReader FIn;
    uint32_t FSequenceOut = 0;
};

}  // namespace halvik::test
