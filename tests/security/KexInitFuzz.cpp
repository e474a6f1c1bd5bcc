// libFuzzer target: the server's KEXINIT as the SSH-2 key exchanger reads it, in the first
// exchange (the input is the first packet of the connection) and in a re-exchange the
// server starts (the input goes to ProcessMessage). Whatever the input, the exchanger
// raises the secure stack's error or goes on to the method's first message; nothing else
// escapes, nothing reads outside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHUtils.h"

using namespace halvik;

namespace {

class TFuzzConnection final : public ISsh2KexConnection {
public:
    TFuzzConnection(std::span<const uint8_t> input, bool reExchange) : FInput(input) {
        FParameters.KexAlgorithms =
            "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group1-sha1";
        FParameters.HostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256,ssh-rsa,ssh-dss";
        FParameters.CompressionClient = "none";
        FParameters.CompressionServer = "none";
        TScSSHCiphers ciphers;
        ciphers.Add(saAES128_ctr);
        ciphers.Add(saAES256_cbc);
        ciphers.Add(saTripleDES_cbc);
        TScSSHConnectionInfoUtils::SetCiphersClient(FInfo, ciphers);
        TScSSHConnectionInfoUtils::SetCiphersServer(FInfo, ciphers);
        TScSSHHMacAlgorithms macs;
        macs.Add(hmacSHA2_256_etm);
        macs.Add(hmacSHA1);
        TScSSHConnectionInfoUtils::SetHMacAlgorithms(FInfo, macs);
        FParameters.ClientInfo = &FInfo;
        if (reExchange) {
            FSession.SessionId.assign(32, 0x42);
        }
    }

    void SendPayload(std::span<const uint8_t>) override {}
    std::vector<uint8_t> ReceivePacket() override {
        if (FDelivered) {
            throw EScError(seUnexpectedEOP);
        }
        FDelivered = true;
        return {FInput.begin(), FInput.end()};
    }
    void SetOutgoingKeys(TSshTransforms) override { std::abort(); }
    void SetIncomingKeys(TSshTransforms) override { std::abort(); }
    TSshConnectionParameters& GetParameters() override { return FParameters; }
    TSshKexSession& GetKexSession() override { return FSession; }

private:
    std::span<const uint8_t> FInput;
    bool FDelivered = false;
    TScSSHClientInfo FInfo;
    TSshConnectionParameters FParameters;
    TSshKexSession FSession;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    {
        TFuzzConnection connection(input, false);
        TKeyExchanger exchanger(connection);
        try {
            exchanger.Run();
        } catch (const Exception&) {
        }
    }
    {
        TFuzzConnection connection(input, true);
        TKeyExchanger exchanger(connection);
        try {
            exchanger.ProcessMessage(input);
        } catch (const Exception&) {
        }
    }
    return 0;
}
