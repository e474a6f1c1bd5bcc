#include "security/ssh/ScSSH2DataHandler.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

// The discard runs in pieces no larger than what the socket reads in one go.
constexpr size_t DiscardStep = 32768;

[[noreturn]] void ThrowPacketSize(int64_t size) {
    throw EScError::CreateFmt(ErrorMessage(seInvalidPacketSize), {size}, seInvalidPacketSize);
}

[[noreturn]] void ThrowMacError() {
    throw EScError(seHashVerificationNotCorrespond);
}

}  // namespace

// ---- TSsh2Packet ------------------------------------------------------------------------

void TSsh2Packet::SetKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::unique_ptr<IHashTransform> mac,
                          bool encryptThenMac) {
    std::unique_ptr<THashAlgorithm> hash;
    if (mac) {
        // The MAC is driven incrementally into a fixed buffer (no allocation per packet),
        // which needs the hash contract, not only ComputeHash.
        auto* asHash = dynamic_cast<THashAlgorithm*>(mac.get());
        if (asHash == nullptr) {
            throw EScError(seInvalidHashAlgorithm);
        }
        if (asHash->GetDigestLength() > 64) {
            throw EScError(seInvalidHashAlgorithm);
        }
        mac.release();
        hash.reset(asHash);
    }
    if (cipher && !hash) {
        throw EScError(seInvalidInputArgs);
    }
    FCipher = std::move(cipher);
    FMac = std::move(hash);
    FEncryptThenMac = FCipher != nullptr && encryptThenMac;
    FBlockSize = FCipher ? std::max<size_t>(8, FCipher->GetBlockSize()) : 8;
    FMacLength = FMac ? FMac->GetDigestLength() : 0;
}

void TSsh2Packet::ComputeMac(uint32_t sequenceNumber, std::span<const uint8_t> bytes, std::span<uint8_t> out) {
    std::array<uint8_t, 4> sequence{};
    StoreBE32(sequence.data(), sequenceNumber);
    FMac->Initialize();
    FMac->TransformBlock(sequence);
    FMac->TransformBlock(bytes);
    FMac->Final(out);
}

bool TSsh2Packet::VerifyMac(uint32_t sequenceNumber, std::span<const uint8_t> bytes,
                            std::span<const uint8_t> received) {
    std::array<uint8_t, 64> computed{};
    const auto mac = std::span<uint8_t>(computed).first(FMacLength);
    ComputeMac(sequenceNumber, bytes, mac);
    return ConstantTimeEquals(mac, received);
}

void TSsh2Packet::Build(std::span<const uint8_t> payload, uint32_t sequenceNumber, IScRandom& random) {
    if (payload.size() > MaxPacketLength - 1 - 4 - 2 * FBlockSize) {
        ThrowPacketSize(static_cast<int64_t>(payload.size()));
    }
    // The encrypted part (from padding_length with encrypt-then-MAC, else from
    // packet_length) becomes whole blocks, with at least 4 bytes of padding.
    const size_t head = FEncryptThenMac ? 1 : 5;
    size_t padding = FBlockSize - (head + payload.size()) % FBlockSize;
    if (padding < 4) {
        padding += FBlockSize;
    }
    const size_t packetLength = payload.size() + 1 + padding;
    FTotalLength = 4 + 4 + packetLength + FMacLength;
    if (FBuffer.size() < FTotalLength) {
        FBuffer.resize(FTotalLength);
    }
    uint8_t* buffer = FBuffer.data();
    StoreBE32(buffer + 4, static_cast<uint32_t>(packetLength));
    buffer[8] = static_cast<uint8_t>(padding);
    if (!payload.empty()) {
        std::memcpy(buffer + 9, payload.data(), payload.size());
    }
    random.RandomRange(FBuffer, 9 + payload.size(), padding);

    const auto whole = std::span<uint8_t>(FBuffer).subspan(4, 4 + packetLength);
    const auto mac = std::span<uint8_t>(FBuffer).subspan(8 + packetLength, FMacLength);
    if (FEncryptThenMac) {
        FCipher->EncodeInPlace(whole.subspan(4));
        ComputeMac(sequenceNumber, whole, mac);
    } else {
        if (FMac) {
            ComputeMac(sequenceNumber, whole, mac);
        }
        if (FCipher) {
            FCipher->EncodeInPlace(whole);
        }
    }
}

void TSsh2Packet::DecryptFirstBlock(std::span<uint8_t> block) {
    if (FCipher && !FEncryptThenMac) {
        FCipher->DecodeInPlace(block.first(FBlockSize));
    }
}

bool TSsh2Packet::NeedsCbcCounterMeasure() const noexcept {
    return FCipher && !FEncryptThenMac && FCipher->Mode() == cmCBC;
}

bool TSsh2Packet::IsPacketLengthValid(uint32_t packetLength) const noexcept {
    // padding_length and at least 4 bytes of padding.
    if (packetLength < 5 || packetLength > MaxPacketLength) {
        return false;
    }
    const size_t encrypted = FEncryptThenMac ? packetLength : size_t{packetLength} + 4;
    return encrypted % FBlockSize == 0;
}

bool TSsh2Packet::Decode(std::span<uint8_t> packet, uint32_t sequenceNumber) {
    const uint32_t packetLength = LoadBE32(packet.data());
    const auto whole = packet.first(4 + size_t{packetLength});
    const auto received = packet.subspan(whole.size(), FMacLength);
    if (FEncryptThenMac) {
        if (!VerifyMac(sequenceNumber, whole, received)) {
            return false;
        }
        FCipher->DecodeInPlace(whole.subspan(4));
    } else {
        if (FCipher && whole.size() > FBlockSize) {
            FCipher->DecodeInPlace(whole.subspan(FBlockSize));
        }
        if (FMac && !VerifyMac(sequenceNumber, whole, received)) {
            return false;
        }
    }
    // Only now, with the packet authenticated, is padding_length looked at: checked
    // before the MAC it would tell an attacker whether a chosen decrypted byte is below 4.
    const uint8_t padding = whole[4];
    if (padding < 4 || padding >= packetLength) {
        throw EScError::CreateFmt(ErrorMessage(seInvalidPaddingSize), {int64_t{padding}}, seInvalidPaddingSize);
    }
    FLength = packetLength - 1 - padding;
    if (FBuffer.size() < FLength) {
        FBuffer.resize(std::max<size_t>(FLength, 4096));
    }
    if (FLength > 0) {
        std::memcpy(FBuffer.data(), whole.data() + 5, FLength);
    }
    return true;
}

// ---- TSsh2DataHandler -------------------------------------------------------------------

void TSsh2DataHandler::SetKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::unique_ptr<IHashTransform> mac,
                               bool encryptThenMac) {
    FPacket.SetKeys(std::move(cipher), std::move(mac), encryptThenMac);
    FKeysInstalled = true;
}

bool TSsh2DataHandler::TryExtractPacket(TDataPacket& data, size_t& need) {
    need = 0;
    if (FFailure) {
        std::rethrow_exception(FFailure);
    }
    try {
        return DoTryExtractPacket(data, need);
    } catch (const EScError&) {
        FFailure = std::current_exception();
        need = 0;
        throw;
    }
}

bool TSsh2DataHandler::ContinueDiscard(TDataPacket& data, size_t& need) {
    const size_t swallowed = std::min(FDiscardLeft, data.Available());
    data.Skip(swallowed);
    FDiscardLeft -= swallowed;
    if (FDiscardLeft == 0) {
        ThrowMacError();
    }
    need = std::min(FDiscardLeft, DiscardStep);
    return false;
}

bool TSsh2DataHandler::StartDiscard(TDataPacket& data, size_t& need) {
    // The read position is still at the packet start, so every fault of a packet is
    // answered on the same byte, as a bad MAC after as much input as the largest packet.
    FFirstBlockDecrypted = false;
    FDiscardLeft = DiscardLength;
    return ContinueDiscard(data, need);
}

bool TSsh2DataHandler::DoTryExtractPacket(TDataPacket& data, size_t& need) {
    if (FDiscardLeft > 0) {
        return ContinueDiscard(data, need);
    }
    const size_t available = data.Available();
    if (available == 0) {
        return false;
    }
    uint8_t* start = data.Buffer().data() + data.ReadPosition();
    if (FPacket.EncryptThenMac()) {
        if (available < 4) {
            need = 4 - available;
            return false;
        }
    } else if (!FFirstBlockDecrypted) {
        const size_t first = FPacket.HasCipher() ? FPacket.BlockSize() : 4;
        if (available < first) {
            need = first - available;
            return false;
        }
        FPacket.DecryptFirstBlock({start, first});
        FFirstBlockDecrypted = true;
    }

    const uint32_t packetLength = LoadBE32(start);
    if (!FPacket.IsPacketLengthValid(packetLength)) {
        if (FPacket.NeedsCbcCounterMeasure()) {
            return StartDiscard(data, need);
        }
        ThrowPacketSize(packetLength);
    }
    const size_t total = 4 + size_t{packetLength} + FPacket.MacLength();
    if (available < total) {
        need = total - available;
        return false;
    }

    if (!FPacket.Decode({start, total}, FSequenceNumber)) {
        if (FPacket.NeedsCbcCounterMeasure()) {
            // Answered now, the failure would come on byte 4 + packet_length + MAC of a
            // packet whose length an attacker's spliced block chose: he would count the
            // bytes and learn 32 bits of that block's plaintext.
            return StartDiscard(data, need);
        }
        ThrowMacError();
    }
    data.Skip(total);
    FFirstBlockDecrypted = false;
    ++FSequenceNumber;
    if (FSequenceNumber == 0 && !FKeysInstalled) {
        // 2^32 packets before the first NEWKEYS: a peer stuffing the first exchange to
        // bring the numbers round.
        throw EScError("Incoming sequence number wrapped during the first key exchange", seInvalidMessage);
    }
    return true;
}

TSsh2Packet* TSsh2DataHandler::GetPacket(TDataPacket& data, size_t& need) {
    if (!TryExtractPacket(data, need)) {
        return nullptr;
    }
    data.Compact();
    return &FPacket;
}

void TSsh2DataHandler::OnInputEnded() {
    if (FFailure || FDiscardLeft == 0) {
        return;
    }
    FDiscardLeft = 0;
    try {
        ThrowMacError();
    } catch (const EScError& e) {
        FFailure = std::current_exception();
        OnError(e);
    }
}

void TSsh2DataHandler::ProcessData(TDataPacket& data, size_t& need) {
    need = 0;
    if (FFailure) {
        return;
    }
    try {
        while (TryExtractPacket(data, need)) {
            OnPacket(FPacket);
            if (FFailure) {
                return;
            }
        }
        data.Compact();
    } catch (const EScError& e) {
        need = 0;
        if (!FFailure) {
            // An error of the packet's handling (not of framing) ends the input as well:
            // the connection reports it and closes.
            FFailure = std::current_exception();
        }
        OnError(e);
    }
}

}  // namespace halvik
