/*
 * Packs a payload into a marked Base64 text record and unpacks it again. WriteRecord digests the
 * payload, encrypts it when there is a password, appends the digest and encodes both; ReadRecord
 * undoes these steps in reverse and checks the digest. Both take their cipher from RecordCipher,
 * so a change to its key or IV makes existing encrypted records unreadable. Nothing is kept
 * between calls.
 */
#include "security/keys/ScStorageRecord.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/Base64.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik::storagerecord {

namespace {

constexpr size_t MarkerLength = 4;
constexpr size_t DigestLength = 20;

[[noreturn]] void WrongRecordFormat() { throw EScError(seWrongDataFormat); }

bool IsCounterMode(TScSymmetricAlgorithm algorithm) {
    return algorithm == saAES256_ctr || algorithm == saAES192_ctr || algorithm == saAES128_ctr ||
           algorithm == saBlowfish_ctr;
}

// The record cipher: SHA-1 of the password as the key (cut or padded with zeros), zero IV.
std::unique_ptr<TSymmetricAlgorithm> RecordCipher(TScSymmetricAlgorithm algorithm, std::string_view password) {
    const std::vector<uint8_t> digest = ComputeDigest(
        haSHA1, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    // The zero fill is the padding: a 32-byte AES-256 key gets the 20 digest bytes and 12 zeros,
    // while a 16-byte key takes just the first 16 digest bytes.
    TSecureBytes key(CipherFactory::GetKeySize(algorithm), 0);
    std::copy_n(digest.begin(), std::min(digest.size(), key.size()), key.begin());
    const std::vector<uint8_t> iv(CipherFactory::GetBlockSize(algorithm), 0);
    return CipherFactory::CreateCipher(algorithm, key, iv);
}

}  // namespace

bool HasRecordMarker(std::span<const uint8_t> data) {
    if (data.size() < MarkerLength) {
        return false;
    }
    const std::string_view marker(reinterpret_cast<const char*>(data.data()), MarkerLength);
    return marker == "QKE1" || marker == "QKP1" || marker == "QKE2" || marker == "QKP2";
}

TSecureBytes ReadRecord(std::span<const uint8_t> data, std::string_view password,
                        TScSymmetricAlgorithm algorithm) {
    data = data.first(std::min(data.size(), MaxRecordSize));
    if (!HasRecordMarker(data)) {
        WrongRecordFormat();
    }
    const bool encrypted = data[2] == 'E';
    const bool version2 = data[3] == '2';
    TSecureBytes decoded;
    {
        std::vector<uint8_t> plain = TBase64::Decode(data.subspan(MarkerLength));
        decoded.assign(plain.begin(), plain.end());
        SecureWipe(std::span<uint8_t>(plain));
    }
    // The smallest decoded part accepted is 25 bytes, a 5-byte payload and its digest. This check
    // also keeps the subtraction below from wrapping round.
    if (decoded.size() <= DigestLength + 4) {
        WrongRecordFormat();
    }
    const size_t payloadLength = decoded.size() - DigestLength;
    const std::span<const uint8_t> stored = std::span<const uint8_t>(decoded).subspan(payloadLength);
    TSecureBytes payload(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(payloadLength));
    // Version 1 digests the stored bytes, version 2 the plain ones.
    if (!version2 && !ConstantTimeEquals(ComputeDigest(haSHA1, payload), stored)) {
        WrongRecordFormat();
    }
    // Without a password an encrypted payload stays as stored: version 2 then fails its digest
    // check below, while version 1 has already passed its own and returns the encrypted bytes.
    if (encrypted && !password.empty()) {
        RecordCipher(algorithm, password)->DecodeInPlace(payload);
    }
    // Has to follow decryption; a wrong password for a version 2 record surfaces here as a format
    // error.
    if (version2 && !ConstantTimeEquals(ComputeDigest(haSHA1, payload), stored)) {
        WrongRecordFormat();
    }
    return payload;
}

std::vector<uint8_t> WriteRecord(std::span<const uint8_t> payload, std::string_view password,
                                 TScSymmetricAlgorithm algorithm) {
    const bool encrypted = !password.empty();
    if (encrypted && IsCounterMode(algorithm)) {
        // Every record would reuse one key stream (same key, zero IV).
        throw EScError(seCipherNotSupported);
    }
    const std::vector<uint8_t> digest = ComputeDigest(haSHA1, payload);
    TSecureBytes body(payload.begin(), payload.end());
    if (encrypted) {
        RecordCipher(algorithm, password)->EncodeInPlace(body);
    }
    // The digest goes on after encryption and so stays in clear, because ReadRecord cuts it off
    // before it decrypts.
    body.insert(body.end(), digest.begin(), digest.end());
    const std::vector<uint8_t> text = TBase64::Encode(body);
    const std::string_view marker = encrypted ? "QKE2" : "QKP2";
    // A 30-byte payload gives 50 bytes with its digest, 68 Base64 characters and a record of 72.
    std::vector<uint8_t> record(MarkerLength + text.size());
    std::copy(marker.begin(), marker.end(), record.begin());
    std::copy(text.begin(), text.end(), record.begin() + MarkerLength);
    return record;
}

}  // namespace halvik::storagerecord
