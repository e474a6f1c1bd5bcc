#pragma once

// The record format of key storages: four marker characters ("QKP2" plain, "QKE2" encrypted;
// the older "QKP1" and "QKE1" are read too), then the Base64 of a payload followed by its
// SHA-1 digest. Encrypted payloads use the record cipher: the storage's algorithm keyed with
// the SHA-1 of the password (cut or padded with zeros to the key length) and a zero IV, in
// place and without padding. That key is weak (a fast hash of the password, one IV for every
// record); it is kept so that stored records stay readable, and no record is written under a
// counter-mode algorithm, whose one key stream would then be shared by every record.
//
// Users are stored as records; key records (TScKey::ImportKeyRecord) are read for the keys of
// older storages. Stateless functions; any thread may call them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/ScUtils.h"

namespace halvik {

namespace storagerecord {

// Records and key files alike are read up to this size; anything longer is cut there.
inline constexpr size_t MaxRecordSize = 1 << 20;

// True when data begins with one of the four markers.
bool HasRecordMarker(std::span<const uint8_t> data);

// The payload of a record (decrypted with password and algorithm when it is an encrypted
// one and a password is given). seWrongDataFormat for a missing marker, a decoded part of
// 24 bytes or less, or a digest that differs (a wrong password or algorithm shows so).
TSecureBytes ReadRecord(std::span<const uint8_t> data, std::string_view password,
                        TScSymmetricAlgorithm algorithm);

// The record of payload, not yet cut into lines: "QKP2" without a password, else "QKE2" with
// the payload encrypted. seCipherNotSupported for an encrypted record under a counter-mode
// algorithm.
std::vector<uint8_t> WriteRecord(std::span<const uint8_t> payload, std::string_view password,
                                 TScSymmetricAlgorithm algorithm);

}  // namespace storagerecord

}  // namespace halvik
