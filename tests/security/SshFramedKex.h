#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik::test {

// SSH_DISCONNECT_PROTOCOL_ERROR and SSH_DISCONNECT_MAC_ERROR (RFC 4253 section 11.1).
constexpr uint32_t DisconnectProtocolError = 2;
constexpr uint32_t DisconnectMacError = 5;

// The receiving half of the framing, read synchronously through GetPacket; a failure that
// OnInputEnded reports is kept for the transport to raise.
class TPacketReader final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet&) override {}
    void OnError(const Exception& error) override {
        if (const auto* scError = dynamic_cast<const EScError*>(&error)) {
            Failure = scError->Clone();
        } else {
            Failure = EScError(error.Message(), seInternalError);
        }
    }
    void OnClosed() override {}

    std::optional<EScError> Failure;
};

// The exchanger's side of a client connection in the tests that run the key exchange over a
// real socket: one cipher and one MAC offered, any host key accepted, and the framing
// (TSsh2Packet out, TPacketReader in) taking the keys the exchanger hands over, with the
// sequence numbers restarting under strict kex. The test class sends packets on its own
// transport and receives them through ReceiveFramed.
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

    // The next payload cut out of data; readMore(need) appends at least one byte to data, or
    // returns false when the peer has closed. A close while a bad packet_length or MAC is
    // being swallowed ends with the handler's MAC error, any other with seSocketClosed. A
    // framing or MAC error sends a DISCONNECT first, as a connection does before it closes.
    std::vector<uint8_t> ReceiveFramed(TDataPacket& data, const std::function<bool(size_t)>& readMore) {
        try {
            size_t need = 0;
            for (;;) {
                if (const TSsh2Packet* packet = FIn.GetPacket(data, need)) {
                    return {packet->Payload().begin(), packet->Payload().end()};
                }
                if (!readMore(std::max<size_t>(need, 1))) {
                    if (!FIn.IsDiscarding()) {
                        throw EScError(seSocketClosed);
                    }
                    FIn.OnInputEnded();
                    throw *FIn.Failure;
                }
            }
        } catch (const EScError& error) {
            if (FIn.IsFailed()) {
                SendDisconnect(error);
            }
            throw;
        }
    }

    TScSSHClientInfo FInfo;
    TSshConnectionParameters FParameters;
    TSshKexSession FSession;
    TSsh2Packet FOut;
    TPacketReader FIn;
    uint32_t FSequenceOut = 0;

private:
    // DISCONNECT with the MAC-error reason for a bad MAC, else protocol error, and the
    // error's text.
    void SendDisconnect(const EScError& error) {
        TSSHDataStream out;
        out.WriteByte(1);
        out.WriteInt32(error.ErrorCode() == seHashVerificationNotCorrespond ? DisconnectMacError
                                                                            : DisconnectProtocolError);
        out.WriteAString(error.Message());
        out.WriteAString("");
        try {
            SendPayload(out.Data());
        } catch (const std::exception&) {
            // The peer may be gone already: the error that ended the input is what counts.
        }
    }
};

}  // namespace halvik::test
