/*
 * Computes a keyed digest with one owned hash object that serves both passes. The constructor
 * turns the key into an inner and an outer pad, which later messages reuse. Message data flows
 * through HashCore into the inner hash, and both finishing paths meet in FinishOuter. After a
 * finish, Initialize must run before the next message.
 */
#include "crypto/hash/ScHMAC.h"

#include <array>

#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/hash/ScHash.h"

namespace halvik {

THMAC::THMAC(std::unique_ptr<THashAlgorithm> innerHash, std::span<const uint8_t> key)
    : FInner(std::move(innerHash)), FBlockSize(0) {
    if (!FInner) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    // RFC 2104 with the FIPS 180-4 block sizes: 128 for SHA-384 and SHA-512, else 64.
    FBlockSize = FInner->GetHashSize() > 32 ? 128 : 64;
    FKey = MakeSecureBytes(key);
    TSecureBytes prepared;
    // With a 64-byte block, a 200-byte key under SHA-256 becomes its 32-byte digest plus 32 zeros,
    // while a 20-byte key just gains 44 zeros.
    if (key.size() > FBlockSize) {
        FInner->Initialize();
        prepared.resize(FInner->GetDigestLength());
        FInner->TransformBlock(key);
        FInner->Final(prepared);
    } else {
        prepared.assign(key.begin(), key.end());
    }
    prepared.resize(FBlockSize, 0);
    FInnerPad.resize(FBlockSize);
    FOuterPad.resize(FBlockSize);
    for (size_t i = 0; i < FBlockSize; ++i) {
        FInnerPad[i] = static_cast<uint8_t>(prepared[i] ^ 0x36);
        FOuterPad[i] = static_cast<uint8_t>(prepared[i] ^ 0x5c);
    }
    // Hashing a long key leaves FInner finished, so it must be restarted before message data
    // arrives.
    Initialize();
}

THMAC::THMAC(const THMAC& other)
    : TKeyedHashAlgorithm(other),
      FInner(other.FInner->Clone()),
      FBlockSize(other.FBlockSize),
      FInnerPad(other.FInnerPad),
      FOuterPad(other.FOuterPad),
      FStarted(other.FStarted) {}

THMAC::~THMAC() = default;

std::unique_ptr<THashAlgorithm> THMAC::CreateNew() const {
    return std::make_unique<THMAC>(FInner->CreateNew(), FKey);
}

std::unique_ptr<THashAlgorithm> THMAC::Clone() const {
    return std::unique_ptr<THashAlgorithm>(new THMAC(*this));
}

void THMAC::Initialize() {
    FInner->Initialize();
    FStarted = false;
}

void THMAC::HashCore(std::span<const uint8_t> data) {
    // The inner pad goes in once per message, ahead of its first data; FStarted keeps later calls
    // from repeating it.
    if (!FStarted) {
        FInner->TransformBlock(FInnerPad);
        FStarted = true;
    }
    FInner->TransformBlock(data);
}

void THMAC::HashFinal(std::span<uint8_t> digest) {
    // An empty message still gets the inner pad.
    HashCore({});
    std::array<uint8_t, 64> innerDigest{};
    const size_t length = FInner->GetDigestLength();
    FInner->Final(std::span<uint8_t>(innerDigest).first(length));
    FinishOuter(innerDigest, length, digest);
}

void THMAC::FinalSecretLength(std::span<const uint8_t> data, size_t length, std::span<uint8_t> digest) {
    // Checked before anything is absorbed, so a hash such as BLAKE2b, which is no TBlockHash, is
    // refused with the running message intact.
    auto* inner = dynamic_cast<TBlockHash*>(FInner.get());
    if (inner == nullptr) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    HashCore({});
    std::array<uint8_t, 64> innerDigest{};
    const size_t innerLength = FInner->GetDigestLength();
    inner->FinalSecretLength(data, length, std::span<uint8_t>(innerDigest).first(innerLength));
    FinishOuter(innerDigest, innerLength, digest);
}

void THMAC::FinishOuter(std::array<uint8_t, 64>& innerDigest, size_t length, std::span<uint8_t> digest) {
    // Restarting FInner discards the inner state, so callers must have extracted innerDigest
    // first.
    FInner->Initialize();
    FInner->TransformBlock(FOuterPad);
    FInner->TransformBlock(std::span<const uint8_t>(innerDigest).first(length));
    FInner->Final(digest);
    SecureWipe(innerDigest);
    FStarted = false;
}

}  // namespace halvik
