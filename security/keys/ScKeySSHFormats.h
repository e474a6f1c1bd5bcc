#pragma once

// The SSH world's key files: public-key blobs (RFC 4253 6.6, RFC 5656 3.1, RFC 8709), the
// one-line public key of OpenSSH, the private-key files of OpenSSH ("openssh-key-v1"),
// IETF SSH2 (ssh.com) and PuTTY (versions 2 and 3). The readers and writers work on key
// values; TScKey (security/keys/ScKeyFormats.cpp) calls them under its lock and runs the
// key checks (peer-key limits, private and public parts that agree) on what they read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/ScUtils.h"
#include "security/keys/ScKey.h"

namespace halvik {

namespace sshkey {

// The values of one key, of the one algorithm it names.
struct TSSHKeyValues {
    TScAsymmetricAlgorithm Algorithm = aaRSA;
    TScRSAData RSA;
    TScDSAData DSA;
    TScECData EC;
};

// --- public keys -------------------------------------------------------------------------

// A public-key blob. seInvalidPublicKeyAlgorithm for a name outside "ssh-dss", "ssh-rsa",
// "rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519" and "ecdsa*"; seUnknownEllipticCurveId for
// a curve identifier outside the table; seUnexpectedEOP for a short blob; seBrokenKey for
// bytes after the last field; the point decoder's seWrongECPointFormat.
TSSHKeyValues ReadPublicBlob(std::span<const uint8_t> blob);
std::vector<uint8_t> WritePublicBlob(const TSSHKeyValues& key);

// "type base64 comment": the blob, and the comment (everything after the second space).
std::vector<uint8_t> ParsePublicKeyLine(std::string_view line, std::string& comment);
// The type name, the Base64 blob and the comment on one line ending with LF.
std::vector<uint8_t> WritePublicKeyLine(const TSSHKeyValues& key, std::string_view comment);

// --- private keys ------------------------------------------------------------------------

// The binary blob inside "OPENSSH PRIVATE KEY" armour: RSA, ECDSA and Ed25519 keys.
// seWrongDataFormat for a bad magic, more than one key, check values that differ (a wrong
// password) or another key type (ssh-dss included); sePasswordNotSpecified for an
// encrypted key without password; seUnsupportedKeyEncryption for a KDF other than "none"
// and "bcrypt"; seInvalidCipherAlgorithm for a cipher outside the SSH table; seBrokenKey
// for an encrypted section that is not whole cipher blocks or a private section that
// does not belong to the file's public key.
TSSHKeyValues ReadOpenSSHPrivateKey(std::span<const uint8_t> data, std::string_view password);
// An Ed25519 key as that blob (cipher and KDF "none" without password; bcrypt_pbkdf with
// 16 rounds and the cipher with one). seNotCompatibleFormatWithECKey for any other key.
TSecureBytes WriteOpenSSHPrivateKey(const TScECData& key, std::string_view password,
                                    TScSymmetricAlgorithm cipher);

// The binary blob inside "SSH2 ENCRYPTED PRIVATE KEY" armour (RSA and DSA; "3des-cbc" or
// "none"). found is false for a magic, key type or cipher the format does not know (the
// caller reports seBrokenKey); seBrokenKey for key data that is not whole cipher blocks or
// a length field that does not fit (a wrong password shows this way or in the key checks).
TSSHKeyValues ReadIETFPrivateKey(std::span<const uint8_t> data, std::string_view password, bool& found);
// seNotCompatibleFormatWithECKey for an EC key.
TSecureBytes WriteIETFPrivateKey(const TSSHKeyValues& key, std::string_view password);

// A PuTTY key file, versions 2 and 3, from its lines. seUnknownAlgorithm for an unknown
// key type; seBrokenKey for missing or bad line counts, an empty public blob, a MAC that
// differs (a wrong password), an encrypted blob that is not whole cipher blocks or Argon2
// parameters outside Argon2's limits; sePasswordNotSpecified; seUnsupportedKeyEncryption
// for a derivation other than Argon2i, Argon2d and Argon2id.
TSSHKeyValues ReadPuTTYKey(std::span<const std::string_view> lines, std::string_view password,
                           std::string& comment);

}  // namespace sshkey

}  // namespace halvik
