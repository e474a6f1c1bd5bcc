/*
 * Reads and writes SSH keys as public blobs, one-line public keys, and OpenSSH and IETF SSH2
 * private keys; PuTTY files are only read. The public blob is the common piece: the OpenSSH and
 * PuTTY readers parse one through ReadPublicBlob, and then check the private part against it or
 * add the private values to it. A private reader decrypts a copy of the section first, then tests
 * it by check values, a length or a MAC, and only then reads the numbers. Elliptic-curve private
 * values must also reproduce the public value. Failures are raised as EScError, except that the
 * IETF reader reports a format it doesn't know through a flag.
 */
#include "security/keys/ScKeySSHFormats.h"

#include <algorithm>
#include <array>
#include <climits>

#include "base/Base64.h"
#include "base/ByteOrder.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/keys/ScArgon2.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/ssh/ScSSHData.h"

namespace halvik::sshkey {

namespace {

// The length is given because the closing NUL is part of the magic: 14 characters and the zero
// byte make 15. A view built from the literal alone would end before the zero.
constexpr std::string_view OpenSSHMagic{"openssh-key-v1\0", 15};
constexpr uint32_t IETFMagic = 0x3F6FF9EB;
constexpr std::string_view IETFRSAType = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr std::string_view IETFDSAType = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
constexpr std::string_view PuTTYMacKeyPrefix = "putty-private-key-file-mac-key";
// Ed25519 sizes: the public key and the seed; OpenSSH's private string is seed || public.
constexpr size_t Ed25519Size = 32;
// The rounds OpenSSH's ssh-keygen uses, and so do our exports.
constexpr int OpenSSHExportRounds = 16;
constexpr size_t OpenSSHSaltSize = 16;

// Callers rely on the noreturn attribute: HexToBytes, for one, leaves its digit unset on the
// branch that ends here.
[[noreturn]] void BrokenSSHKey() { throw EScError(seBrokenKey); }
[[noreturn]] void WrongSSHFormat() { throw EScError(seWrongDataFormat); }

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The sizes must be compared first, because std::equal reads as many bytes of b as a has. This
    // stops at the first difference, so the PuTTY MAC is compared with ConstantTimeEquals instead.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The private scalar of an ECDSA key, left-padded to the size of the curve's order.
TSecureBytes ScalarOfOrderSize(TScECName curve, std::span<const uint8_t> magnitude) {
    // An SSH integer whose top bit is set carries an extra zero byte in front, so a 32-byte scalar
    // can arrive as 33 bytes. Leading zeros are dropped before the size is judged.
    while (!magnitude.empty() && magnitude[0] == 0) {
        magnitude = magnitude.subspan(1);
    }
    const size_t orderSize = TCipherSuites::Info(curve).N.size() / 2;
    // An empty magnitude here means the scalar was zero or missing, which is no private key.
    if (magnitude.empty() || magnitude.size() > orderSize) {
        BrokenSSHKey();
    }
    // For a 32-byte order, a 31-byte scalar gets one zero byte in front.
    TSecureBytes d(orderSize - magnitude.size(), 0);
    d.insert(d.end(), magnitude.begin(), magnitude.end());
    return d;
}

// A private EC value must give the public value the file states.
void CheckECAgreement(const TScECData& key) {
    // Curve, D and Public must be filled in before this call, and Mode too for Ed25519, as the
    // public value is computed from the key's own fields.
    if (!SameBytes(ec::PublicFromPrivate(key), key.Public)) {
        BrokenSSHKey();
    }
}

// A cipher of the SSH table with its key and IV (each wiped here after use). The data it
// decrypts must be whole cipher blocks: a cut section would otherwise be decrypted
// partly, or be read past its end by a CBC mode.
void DecryptWhole(TScSymmetricAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                  std::span<uint8_t> data) {
    if (data.size() % CipherFactory::GetBlockSize(algorithm) != 0) {
        BrokenSSHKey();
    }
    CipherFactory::CreateCipher(algorithm, key, iv)->DecodeInPlace(data);
}

std::vector<uint8_t> HexToBytes(std::string_view hex) {
    // Two digits make one byte, so an odd count can't be decoded. Empty text gives an empty
    // result.
    if (hex.size() % 2 != 0) {
        BrokenSSHKey();
    }
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                BrokenSSHKey();
            }
            // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
            value = value * 16 + digit;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
    // signed and being trimmed as blanks.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// A decimal field; fallback when it is not a number. Values beyond int are held at INT_MAX
// (every limit that reads them refuses that).
int64_t DecimalOr(std::string_view text, int64_t fallback) {
    if (text.empty()) {
        return fallback;
    }
    int64_t value = 0;
    for (char c : text) {
        // A sign or a blank is no digit either, so "-1" and "1 2" give the fallback.
        if (c < '0' || c > '9') {
            return fallback;
        }
        // Holding the value at each step also keeps the sum from overflowing: it never exceeds
        // INT_MAX * 10 + 9, which fits in 64 bits.
        value = std::min<int64_t>(value * 10 + (c - '0'), INT_MAX);
    }
    return value;
}

void SetEd25519Public(TScECData& ec, std::span<const uint8_t> point) {
    // Curve and Mode go first because the check below is given the whole structure. Ed25519 keys
    // share the x25519 curve value with key-agreement keys, and Mode 1 tells them apart.
    ec.Curve = x25519;
    ec.Mode = 1;
    ec::CheckPublicValue(ec, point);
    ec.Public.assign(point.begin(), point.end());
}

}  // namespace

// --- public keys ---------------------------------------------------------------------------

TSSHKeyValues ReadPublicBlob(std::span<const uint8_t> blob) {
    // Reads the algorithm name, then the public numbers in the order that algorithm fixes. Only
    // public fields are filled; the PuTTY reader adds the private ones to the result.
    TSSHDataReader reader(blob);
    const std::string name = reader.ReadAString();
    TSSHKeyValues key;
    key.Algorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(name);
    switch (key.Algorithm) {
        case aaDSA:
            key.DSA.P = reader.ReadAsBigInteger();
            key.DSA.Q = reader.ReadAsBigInteger();
            key.DSA.G = reader.ReadAsBigInteger();
            key.DSA.Y = reader.ReadAsBigInteger();
            break;
        case aaRSA:
            key.RSA.E = reader.ReadAsBigInteger();
            key.RSA.N = reader.ReadAsBigInteger();
            break;
        case aaEC:
            // An Ed25519 blob goes straight from the name to the point, whereas an ECDSA blob
            // states its curve in a second string.
            if (SameText(name, "ssh-ed25519")) {
                SetEd25519Public(key.EC, reader.ReadStringRef());
            } else {
                const TScECName curve = TCipherSuites::SSHNameToCurve(reader.ReadAString());
                // The curve is checked for availability before the point is checked on it.
                ec::RequireCurveAvailable(curve);
                key.EC.Curve = curve;
                const auto point = reader.ReadStringRef();
                ec::CheckPublicValue(key.EC, point);
                key.EC.Public.assign(point.begin(), point.end());
            }
            break;
    }
    // The blob must end with its last field; leftover bytes mean it isn't the key its name claims.
    if (reader.GetRest() != 0) {
        BrokenSSHKey();
    }
    return key;
}

std::vector<uint8_t> WritePublicBlob(const TSSHKeyValues& key) {
    TSSHDataStream out;
    // Mirrors ReadPublicBlob field by field; a change in the order of one must be made in the
    // other.
    out.WriteAString(CipherFactory::GetSSHHostKeyName(key.Algorithm, key.EC.Curve));
    switch (key.Algorithm) {
        case aaDSA:
            out.WriteBigInteger(key.DSA.P);
            out.WriteBigInteger(key.DSA.Q);
            out.WriteBigInteger(key.DSA.G);
            out.WriteBigInteger(key.DSA.Y);
            break;
        case aaRSA:
            // The exponent comes before the modulus here, while the OpenSSH private section has
            // the modulus first.
            out.WriteBigInteger(key.RSA.E);
            out.WriteBigInteger(key.RSA.N);
            break;
        case aaEC:
            // ReadPublicBlob expects no curve name for Ed25519, so none is written.
            if (key.EC.Curve != x25519) {
                out.WriteAString(TCipherSuites::CurveToSSHName(key.EC.Curve));
            }
            out.WriteAsString(key.EC.Public);
            break;
        default:
            throw EScError(seInvalidPublicKeyAlgorithm);
    }
    const auto data = out.Data();
    return {data.begin(), data.end()};
}

std::vector<uint8_t> ParsePublicKeyLine(std::string_view line, std::string& comment) {
    // The line is a type name, base64 and an optional comment, split at the first two spaces. The
    // type name is skipped, since the blob names its algorithm itself.
    comment.clear();
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        BrokenSSHKey();
    }
    const size_t second = line.find(' ', first + 1);
    std::string_view base64 = line.substr(first + 1);
    if (second != std::string_view::npos) {
        base64 = line.substr(first + 1, second - first - 1);
        // Later spaces belong to the comment: "ssh-rsa AAAA my key" gives "my key". A line end, if
        // passed in, would stay in it as well.
        comment = std::string(line.substr(second + 1));
    }
    return TBase64::Decode(Bytes(base64));
}

std::vector<uint8_t> WritePublicKeyLine(const TSSHKeyValues& key, std::string_view comment) {
    const std::vector<uint8_t> blob = WritePublicBlob(key);
    const std::string name = CipherFactory::GetSSHHostKeyName(key.Algorithm, key.EC.Curve);
    const std::vector<uint8_t> base64 = TBase64::Encode(blob);
    std::vector<uint8_t> line(name.begin(), name.end());
    line.push_back(' ');
    line.insert(line.end(), base64.begin(), base64.end());
    // This space is written even for an empty comment, so the base64 is always closed by a space
    // and not by the newline.
    line.push_back(' ');
    line.insert(line.end(), comment.begin(), comment.end());
    line.push_back('\n');
    return line;
}

// --- OpenSSH -------------------------------------------------------------------------------

TSSHKeyValues ReadOpenSSHPrivateKey(std::span<const uint8_t> data, std::string_view password) {
    // Steps must keep this order: the clear header gives the cipher, the derivation and the public
    // key, then the private section is decrypted, tested by its check values and compared with
    // that public key.
    TSSHDataReader reader(data);
    // The length is tested before the view over the magic is built, so short data is refused
    // without reading past its end.
    if (reader.GetRest() < OpenSSHMagic.size() ||
        !SameText(std::string_view(reinterpret_cast<const char*>(data.data()), OpenSSHMagic.size()),
                      OpenSSHMagic)) {
        WrongSSHFormat();
    }
    reader.ReadBytesRef(OpenSSHMagic.size());
    const std::string cipherName = reader.ReadAString();
    const std::string kdfName = reader.ReadAString();
    const auto kdfOptions = reader.ReadStringRef();
    // The number of keys in the file; only files with exactly one are read.
    if (reader.ReadUInt32() != 1) {
        WrongSSHFormat();
    }
    // The public key stated in clear, kept for comparison with the values in the private section.
    const TSSHKeyValues stated = ReadPublicBlob(reader.ReadStringRef());
    const auto section = reader.ReadStringRef();
    // A copy, because decryption works in place and the caller's data is const.
    TSecureBytes plain(section.begin(), section.end());

    if (SameText(kdfName, "bcrypt")) {
        // Reported as its own error, so a caller can tell a missing password from a damaged file.
        if (password.empty()) {
            throw EScError(sePasswordNotSpecified);
        }
        TSSHDataReader options(kdfOptions);
        const auto salt = options.ReadStringRef();
        const uint32_t rounds = options.ReadUInt32();
        const TScSymmetricAlgorithm cipher = CipherFactory::SSHNameToCipherAlgorithm(cipherName);
        // Key, then IV, each of the cipher's own length: bcrypt_pbkdf's output for n bytes is
        // no prefix of the one for more, so the lengths must be those the writer used.
        const size_t keySize = CipherFactory::GetKeySize(cipher);
        const size_t ivSize = CipherFactory::GetBlockSize(cipher);
        // For AES-256 in CTR mode this asks for 32 + 16 = 48 bytes. The round count is held at
        // INT_MAX because a larger one would turn negative in the cast.
        const TSecureBytes derived = TScKeyDerivationProcessor::BcryptPBKDF(
            password, salt, static_cast<int>(std::min<uint32_t>(rounds, INT_MAX)), keySize + ivSize);
        const auto keyAndIV = std::span<const uint8_t>(derived);
        DecryptWhole(cipher, keyAndIV.first(keySize), keyAndIV.subspan(keySize, ivSize), plain);
    } else if (!SameText(kdfName, "none")) {
        throw EScError(seUnsupportedKeyEncryption);
    }

    TSSHDataReader privateSection(plain);
    // Both reads take one value each, and as they are only tested for equality, the order in which
    // the two calls run doesn't matter.
    if (privateSection.ReadUInt32() != privateSection.ReadUInt32()) {
        WrongSSHFormat();  // the check values differ: a wrong password
    }
    const std::string type = privateSection.ReadAString();
    TSSHKeyValues key;
    if (SameText(type, "ssh-rsa")) {
        key.Algorithm = aaRSA;
        // The order is fixed by the format and differs from the public blob: modulus, exponent,
        // private exponent, then the inverse and the two primes.
        key.RSA.N = privateSection.ReadAsBigInteger();
        key.RSA.E = privateSection.ReadAsBigInteger();
        key.RSA.D = privateSection.ReadAsBigInteger();
        key.RSA.QInv = privateSection.ReadAsBigInteger();
        key.RSA.P = privateSection.ReadAsBigInteger();
        key.RSA.Q = privateSection.ReadAsBigInteger();
        // The section has to describe the key stated in clear; otherwise the private values would
        // be paired with another public key.
        if (stated.Algorithm != aaRSA || !key.RSA.N.IsEqual(stated.RSA.N) || !key.RSA.E.IsEqual(stated.RSA.E)) {
            BrokenSSHKey();
        }
    } else if (SameText(type, "ssh-ed25519")) {
        key.Algorithm = aaEC;
        const auto publicKey = privateSection.ReadStringRef();
        if (publicKey.size() != Ed25519Size) {
            WrongSSHFormat();
        }
        SetEd25519Public(key.EC, publicKey);
        const auto privateKey = privateSection.ReadStringRef();
        // The private string has 64 bytes: the seed, then the public key once more.
        if (privateKey.size() != 2 * Ed25519Size) {
            WrongSSHFormat();
        }
        // Only the seed is kept. The second half is compared below, so the public key must agree
        // in three places: the clear blob, the section and this string.
        key.EC.D.assign(privateKey.begin(), privateKey.begin() + Ed25519Size);
        if (stated.Algorithm != aaEC || stated.EC.Curve != x25519 || !SameBytes(stated.EC.Public, key.EC.Public) ||
            !SameBytes(privateKey.subspan(Ed25519Size), key.EC.Public)) {
            BrokenSSHKey();
        }
        CheckECAgreement(key.EC);
    } else if (StartsText(type, "ecdsa-sha2-")) {
        key.Algorithm = aaEC;
        key.EC.Curve = TCipherSuites::SSHNameToCurve(privateSection.ReadAString());
        ec::RequireCurveAvailable(key.EC.Curve);
        const auto point = privateSection.ReadStringRef();
        ec::CheckPublicValue(key.EC, point);
        key.EC.Public.assign(point.begin(), point.end());
        // Brought to the fixed width of the order, as the SSH integer may be shorter or have a
        // leading zero.
        key.EC.D = ScalarOfOrderSize(key.EC.Curve, privateSection.ReadStringRef());
        if (stated.Algorithm != aaEC || stated.EC.Curve != key.EC.Curve || !SameBytes(stated.EC.Public, key.EC.Public)) {
            BrokenSSHKey();
        }
        CheckECAgreement(key.EC);
    } else {
        WrongSSHFormat();
    }
    // The decrypted section is no longer needed once its values are in the key. The views taken
    // from it above must not be used after this.
    SecureWipe(std::span<uint8_t>(plain));
    return key;
}

TSecureBytes WriteOpenSSHPrivateKey(const TScECData& key, std::string_view password, TScSymmetricAlgorithm cipher) {
    // Only Ed25519 has an OpenSSH form here; an X25519 key-agreement key has none (its
    // public value is no Ed25519 key of its private one).
    if (key.Curve != x25519 || key.Mode != 1 || key.D.size() != Ed25519Size) {
        throw EScError(seNotCompatibleFormatWithECKey);
    }
    TSSHKeyValues values;
    values.Algorithm = aaEC;
    values.EC.Curve = x25519;
    values.EC.Mode = 1;
    // Only the public half goes into this copy, as it is just the input for WritePublicBlob.
    values.EC.Public = key.Public;

    TSSHDataStream section;
    std::array<uint8_t, 4> check{};
    DefaultKeyRandom().Random(check);
    section.WriteBytes(check);
    // The same random value is written twice. The reader compares the two after decryption, which
    // is how it notices a wrong password.
    section.WriteBytes(check);
    section.WriteAString("ssh-ed25519");
    section.WriteAsString(key.Public);
    // The private string is made of two pieces, so its length, 64, is written by hand before the
    // seed and the public key.
    section.WriteInt32(static_cast<uint32_t>(2 * Ed25519Size));
    section.WriteBytes(key.D);
    section.WriteBytes(key.Public);
    // The comment field of the key; a fixed text, as the function is given none.
    section.WriteAString("eddsa-key");

    TSSHDataStream options;
    std::string_view cipherName = "none";
    std::string_view kdfName = "none";
    size_t block = 8;  // OpenSSH pads an unencrypted section to 8 bytes; 16 covers it too
    TSecureBytes keyAndIV;
    if (!password.empty()) {
        cipherName = CipherFactory::CipherAlgorithmToSSHName(cipher);
        kdfName = "bcrypt";
        // A fresh salt for each export gives a different key and IV even under the same password.
        // It is stored in clear with the rounds, since the reader needs both to derive them again.
        std::array<uint8_t, OpenSSHSaltSize> salt{};
        DefaultKeyRandom().Random(salt);
        options.WriteAsString(salt);
        options.WriteInt32(OpenSSHExportRounds);
        block = CipherFactory::GetBlockSize(cipher);
        keyAndIV = TScKeyDerivationProcessor::BcryptPBKDF(password, salt, OpenSSHExportRounds,
                                                          CipherFactory::GetKeySize(cipher) + block);
    }
    block = std::max<size_t>(block, 16);
    // Padding is never empty: a 140-byte section gets 4 bytes to reach 144, and one already at 144
    // would get 16 more.
    const size_t padding = block - section.GetLength() % block;
    for (size_t i = 1; i <= padding; ++i) {
        // The padding bytes count up from 1, as OpenSSH expects: 1, 2, 3, 4 for four of them.
        section.WriteByte(static_cast<uint8_t>(i));
    }
    // An empty buffer means no password was given. Encryption must follow the padding, because it
    // covers whole blocks only.
    if (!keyAndIV.empty()) {
        const size_t keySize = CipherFactory::GetKeySize(cipher);
        const auto derived = std::span<const uint8_t>(keyAndIV);
        // The split matches ReadOpenSSHPrivateKey: key first, and the rest, one cipher block long,
        // is the IV.
        CipherFactory::CreateCipher(cipher, derived.first(keySize), derived.subspan(keySize))
            ->EncodeInPlace(section.MutableData());
    }

    TSSHDataStream out;
    out.WriteBytes(Bytes(OpenSSHMagic));
    out.WriteAString(cipherName);
    out.WriteAString(kdfName);
    out.WriteAsString(options.Data());
    // One key in the file, the only count the reader accepts.
    out.WriteInt32(1);
    out.WriteAsString(WritePublicBlob(values));
    out.WriteAsString(section.Data());
    return out.ToBytes();
}

// --- IETF SSH2 -----------------------------------------------------------------------------

namespace {

// IETF SSH2 encryption: Triple DES in CBC mode, the key MD5(P) || MD5(P || MD5(P)) cut to
// 24 bytes, a zero IV.
std::unique_ptr<TSymmetricAlgorithm> IETFCipher(std::string_view password) {
    // Shared by the reader and the writer so both derive the same key. MD5 gives 16 bytes a round,
    // so two digests are needed and 8 bytes of the second are dropped.
    const TSecureBytes key = TScKeyDerivationProcessor::BytesToKey(
        haMD5, password, {}, CipherFactory::GetKeySize(saTripleDES_cbc), 1, true);
    const std::vector<uint8_t> iv(CipherFactory::GetBlockSize(saTripleDES_cbc), 0);
    return CipherFactory::CreateCipher(saTripleDES_cbc, key, iv);
}

}  // namespace

TSSHKeyValues ReadIETFPrivateKey(std::span<const uint8_t> data, std::string_view password, bool& found) {
    // Stays false on the plain returns below for another magic, key type or cipher, so a caller
    // can try a different format. The returned key may then already carry an Algorithm, so test
    // the flag and not the key.
    found = false;
    TSSHKeyValues key;
    TSSHDataReader reader(data);
    if (reader.ReadUInt32() != IETFMagic) {
        return key;
    }
    // Read only to move past it; the strings that follow carry their own lengths.
    reader.ReadUInt32();  // total length
    const std::string type = reader.ReadAString();
    if (type == IETFRSAType) {
        key.Algorithm = aaRSA;
    } else if (type == IETFDSAType) {
        key.Algorithm = aaDSA;
    } else {
        return key;
    }
    const std::string cipher = reader.ReadAString();
    const auto keyData = reader.ReadStringRef();
    TSecureBytes plain(keyData.begin(), keyData.end());
    if (cipher == "3des-cbc") {
        if (password.empty()) {
            throw EScError(sePasswordNotSpecified);
        }
        // Triple DES works on 8-byte blocks, so a cut section is refused before decryption.
        if (plain.size() % CipherFactory::GetBlockSize(saTripleDES_cbc) != 0) {
            BrokenSSHKey();
        }
        IETFCipher(password)->DecodeInPlace(plain);
    } else if (cipher != "none") {
        return key;
    }
    TSSHDataReader values(plain);
    const uint32_t length = values.ReadUInt32();
    if (length > values.GetRest()) {
        BrokenSSHKey();  // a wrong password garbles the length first
    }
    // Starts after the 4-byte length and ends with the counted data, so cipher padding is never
    // read as a field. The length was checked against the rest just above.
    TSSHDataReader fields(std::span<const uint8_t>(plain).subspan(4, length));
    if (key.Algorithm == aaRSA) {
        // Unlike OpenSSH's order, the private exponent comes before the modulus and Q before P.
        // WriteIETFPrivateKey uses the same sequence.
        key.RSA.E = fields.ReadBigIntWithBits();
        key.RSA.D = fields.ReadBigIntWithBits();
        key.RSA.N = fields.ReadBigIntWithBits();
        key.RSA.QInv = fields.ReadBigIntWithBits();
        key.RSA.Q = fields.ReadBigIntWithBits();
        key.RSA.P = fields.ReadBigIntWithBits();
    } else {
        // DSA data starts with a number that isn't used; the writer puts 0 there.
        fields.ReadUInt32();
        key.DSA.P = fields.ReadBigIntWithBits();
        key.DSA.G = fields.ReadBigIntWithBits();
        key.DSA.Q = fields.ReadBigIntWithBits();
        key.DSA.Y = fields.ReadBigIntWithBits();
        key.DSA.X = fields.ReadBigIntWithBits();
    }
    SecureWipe(std::span<uint8_t>(plain));
    // Set only once the fields have been read; a reader that throws leaves it false.
    found = true;
    return key;
}

TSecureBytes WriteIETFPrivateKey(const TSSHKeyValues& key, std::string_view password) {
    TSSHDataStream values;
    // Takes up the first four bytes now, so the final count can be stored without moving the data.
    values.WriteInt32(0);  // the length, set below
    if (key.Algorithm == aaRSA) {
        values.WriteBigIntWithBits(key.RSA.E);
        values.WriteBigIntWithBits(key.RSA.D);
        values.WriteBigIntWithBits(key.RSA.N);
        values.WriteBigIntWithBits(key.RSA.QInv);
        values.WriteBigIntWithBits(key.RSA.Q);
        values.WriteBigIntWithBits(key.RSA.P);
    } else if (key.Algorithm == aaDSA) {
        values.WriteInt32(0);
        values.WriteBigIntWithBits(key.DSA.P);
        values.WriteBigIntWithBits(key.DSA.G);
        values.WriteBigIntWithBits(key.DSA.Q);
        values.WriteBigIntWithBits(key.DSA.Y);
        values.WriteBigIntWithBits(key.DSA.X);
    } else {
        throw EScError(seNotCompatibleFormatWithECKey);
    }
    // Taken before the padding is added, and without the length field itself, since the reader
    // uses it to tell data from padding.
    const size_t length = values.GetLength() - 4;
    if (!password.empty()) {
        const size_t block = CipherFactory::GetBlockSize(saTripleDES_cbc);
        // The second modulo avoids a full block of padding: 300 bytes get 4 to reach 304, while
        // 304 get none. The stored length for 300 bytes is 296.
        const size_t padding = (block - values.GetLength() % block) % block;
        for (size_t i = 0; i < padding; ++i) {
            values.WriteByte(static_cast<uint8_t>(padding));
        }
    }
    // Must come before encryption, as the length is part of the encrypted data.
    StoreBE32(values.MutableData().data(), static_cast<uint32_t>(length));
    if (!password.empty()) {
        IETFCipher(password)->EncodeInPlace(values.MutableData());
    }
    TSSHDataStream out;
    out.WriteInt32(IETFMagic);
    out.WriteInt32(0);  // the total length, set below
    out.WriteAString(key.Algorithm == aaRSA ? IETFRSAType : IETFDSAType);
    out.WriteAString(password.empty() ? "none" : "3des-cbc");
    out.WriteAsString(values.Data());
    // Stored just after the 4-byte magic. It counts the whole output, the magic and this field
    // included.
    StoreBE32(out.MutableData().data() + 4, static_cast<uint32_t>(out.GetLength()));
    return out.ToBytes();
}

// --- PuTTY ---------------------------------------------------------------------------------

namespace {

// The header values as text or numbers, before any meaning is checked. PrivateBlob starts as
// stored in the file and is decrypted in place by ReadPuTTYKey, so its content depends on the step
// reached.
struct TPuTTYFields {
    int Version = 0;
    std::string Algorithm;
    std::string Encryption;
    std::string Comment;
    std::string KeyDerivation;
    int64_t Argon2Memory = 0;
    int64_t Argon2Passes = 0;
    int64_t Argon2Parallelism = 0;
    std::string Argon2Salt;
    std::vector<uint8_t> PublicBlob;
    TSecureBytes PrivateBlob;
    std::vector<uint8_t> Mac;
};

TPuTTYFields ReadPuTTYFields(std::span<const std::string_view> lines) {
    // Collects the lines by name in whatever order they come; a repeated name replaces the earlier
    // value. Unknown names and lines without a colon are passed over.
    TPuTTYFields fields;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = Trim(lines[i]);
        // Splits at the first colon only, so a comment may contain colons.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (SameText(name, "PuTTY-User-Key-File-3") || SameText(name, "PuTTY-User-Key-File-2")) {
            // The name matched one of the two headers, so its last character can only be 3 or 2.
            fields.Version = name.back() == '3' ? 3 : 2;
            fields.Algorithm = std::string(value);
            if (!SameText(value, "ssh-dss") && !SameText(value, "ssh-rsa") &&
                !SameText(value, "ssh-ed25519") && !StartsText(value, "ecdsa")) {
                throw EScError(std::string(ErrorMessage(seUnknownAlgorithm)) + " " + std::string(value),
                               seUnknownAlgorithm);
            }
        } else if (SameText(name, "Public-Lines") || SameText(name, "Private-Lines")) {
            const int64_t count = DecimalOr(value, -1);
            // A missing or malformed number becomes -1 and fails the first test, which also makes
            // the cast in the second one sound. With 10 lines and the count at index 4, at most 5
            // may follow.
            if (count < 1 || static_cast<uint64_t>(count) > lines.size() - i - 1) {
                BrokenSSHKey();
            }
            std::vector<uint8_t> base64;
            for (int64_t n = 0; n < count; ++n) {
                // Moves the outer index as well, so the loop goes on after the base64 and doesn't
                // read it as header lines.
                const std::string_view text = lines[++i];
                base64.insert(base64.end(), text.begin(), text.end());
            }
            std::vector<uint8_t> decoded = TBase64::Decode(base64);
            if (SameText(name, "Public-Lines")) {
                fields.PublicBlob = std::move(decoded);
            } else {
                fields.PrivateBlob.assign(decoded.begin(), decoded.end());
                // The bytes were copied into the secure buffer, so this plain copy is cleared. It
                // matters when the file isn't encrypted, as they are then the private key itself.
                SecureWipe(std::span<uint8_t>(decoded));
            }
        } else if (SameText(name, "Private-MAC")) {
            fields.Mac = HexToBytes(value);
        } else if (SameText(name, "Encryption")) {
            fields.Encryption = std::string(value);
        } else if (SameText(name, "Comment")) {
            fields.Comment = std::string(value);
        } else if (SameText(name, "Key-Derivation")) {
            fields.KeyDerivation = std::string(value);
        } else if (SameText(name, "Argon2-Memory")) {
            fields.Argon2Memory = DecimalOr(value, 0);
        } else if (SameText(name, "Argon2-Passes")) {
            fields.Argon2Passes = DecimalOr(value, 0);
        } else if (SameText(name, "Argon2-Parallelism")) {
            fields.Argon2Parallelism = DecimalOr(value, 0);
        } else if (SameText(name, "Argon2-Salt")) {
            fields.Argon2Salt = std::string(value);
        }
    }
    return fields;
}

std::unique_ptr<TArgon2> PuTTYArgon2(const TPuTTYFields& fields, int outputLength) {
    // The output length is fixed when the object is made, so the caller must already know the
    // cipher's sizes.
    if (SameText(fields.KeyDerivation, "Argon2i")) {
        return std::make_unique<TArgon2i>(outputLength);
    }
    if (SameText(fields.KeyDerivation, "Argon2d")) {
        return std::make_unique<TArgon2d>(outputLength);
    }
    if (SameText(fields.KeyDerivation, "Argon2id")) {
        return std::make_unique<TArgon2id>(outputLength);
    }
    throw EScError(seUnsupportedKeyEncryption);
}

void AppendString(TSecureBytes& out, std::span<const uint8_t> bytes) {
    // An SSH string: a 4-byte big-endian length, then the bytes. The lengths keep neighbouring MAC
    // fields apart, so "ab" with "c" differs from "a" with "bc".
    std::array<uint8_t, 4> length{};
    StoreBE32(length.data(), static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

TSSHKeyValues ReadPuTTYKey(std::span<const std::string_view> lines, std::string_view password, std::string& comment) {
    TPuTTYFields fields = ReadPuTTYFields(lines);
    // The public blob is required, since it decides the algorithm and how the private blob is
    // read.
    if (fields.PublicBlob.empty()) {
        BrokenSSHKey();
    }
    TSSHKeyValues key = ReadPublicBlob(fields.PublicBlob);
    // A file with only the public half gives a public key, and no password is needed for it.
    if (fields.PrivateBlob.empty()) {
        comment = fields.Comment;
        return key;
    }
    // Any name but "none" counts as encryption and is looked up as a cipher below.
    const bool encrypted = !SameText(fields.Encryption, "none");
    TSecureBytes macKey;
    if (fields.Version == 2) {
        // HMAC-SHA-1 keyed with SHA-1 of the prefix and the password when encrypted.
        TSecureBytes material(PuTTYMacKeyPrefix.begin(), PuTTYMacKeyPrefix.end());
        // An unencrypted file uses the prefix alone, so a password given for it doesn't alter the
        // MAC.
        if (encrypted) {
            material.insert(material.end(), password.begin(), password.end());
        }
        std::vector<uint8_t> digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(material);
        macKey.assign(digest.begin(), digest.end());
        SecureWipe(std::span<uint8_t>(digest));
        SecureWipe(std::span<uint8_t>(material));
    }
    if (encrypted) {
        if (password.empty()) {
            throw EScError(sePasswordNotSpecified);
        }
        const TScSymmetricAlgorithm cipher = CipherFactory::SSHNameToCipherAlgorithm(fields.Encryption);
        const size_t keySize = CipherFactory::GetKeySize(cipher);
        const size_t ivSize = CipherFactory::GetBlockSize(cipher);
        TSecureBytes cipherKey;
        // Version 2 keeps this zero IV; version 3 replaces it with derived bytes.
        TSecureBytes iv(ivSize, 0);
        if (fields.Version == 3) {
            constexpr int MacKeySize = 32;
            // One Argon2 output supplies the cipher key, the IV and the MAC key, in that order.
            // With AES-256 in CBC mode that is 32 + 16 + 32 = 80 bytes.
            auto argon2 = PuTTYArgon2(fields, static_cast<int>(keySize + ivSize) + MacKeySize);
            argon2->Salt = HexToBytes(fields.Argon2Salt);
            // DecimalOr returned 0 to INT_MAX for these three, so the casts lose nothing. A
            // missing field is 0 and is left for Argon2 to judge.
            argon2->MemorySize = static_cast<int>(fields.Argon2Memory);
            argon2->Iterations = static_cast<int>(fields.Argon2Passes);
            argon2->DegreeOfParallelism = static_cast<int>(fields.Argon2Parallelism);
            TSecureBytes derived;
            try {
                derived = argon2->Hash(Bytes(password));
            } catch (const InvalidOperationException& e) {
                // Parameters outside Argon2's limits: a broken (or hostile) file.
                throw EScError(std::string(ErrorMessage(seBrokenKey)) + ": " + e.Message(), seBrokenKey);
            }
            cipherKey.assign(derived.begin(), derived.begin() + static_cast<std::ptrdiff_t>(keySize));
            iv.assign(derived.begin() + static_cast<std::ptrdiff_t>(keySize),
                      derived.begin() + static_cast<std::ptrdiff_t>(keySize + ivSize));
            // Takes whatever follows the key and the IV, which is the 32 bytes asked for above.
            macKey.assign(derived.begin() + static_cast<std::ptrdiff_t>(keySize + ivSize), derived.end());
        } else {
            // SHA-1(00 00 00 00 || P) || SHA-1(00 00 00 01 || P), cut to the key size.
            for (uint8_t counter = 0; cipherKey.size() < keySize; ++counter) {
                // Each digest adds 20 bytes, so a 32-byte key takes counters 0 and 1 and drops 8
                // of the 40 bytes.
                TSecureBytes input = {0, 0, 0, counter};
                input.insert(input.end(), password.begin(), password.end());
                std::vector<uint8_t> digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(input);
                cipherKey.insert(cipherKey.end(), digest.begin(), digest.end());
                SecureWipe(std::span<uint8_t>(digest));
                SecureWipe(std::span<uint8_t>(input));
            }
            cipherKey.resize(keySize);
        }
        // Decrypts where the blob lies; the MAC below is computed over the plain text, so this
        // must come first.
        DecryptWhole(cipher, cipherKey, iv, fields.PrivateBlob);
    }

    // The MAC covers the header's names and both blobs; compared in constant time.
    TSecureBytes macInput;
    // The order and the length prefixes are part of the format. The values are the header's own
    // after trimming, so changing how ReadPuTTYFields cleans them changes the MAC.
    AppendString(macInput, Bytes(fields.Algorithm));
    AppendString(macInput, Bytes(fields.Encryption));
    AppendString(macInput, Bytes(fields.Comment));
    AppendString(macInput, fields.PublicBlob);
    AppendString(macInput, fields.PrivateBlob);
    std::vector<uint8_t> mac =
        CipherFactory::CreateHMAC(fields.Version == 3 ? hmacSHA2_256 : hmacSHA1, macKey)->ComputeHash(macInput);
    SecureWipe(std::span<uint8_t>(macInput));
    // This is also where a wrong password shows, as decryption itself reports none. The stored MAC
    // must be 20 bytes for version 2 and 32 for version 3, and the private values are read only
    // after it matches.
    if (mac.size() != fields.Mac.size() || !ConstantTimeEquals(mac, fields.Mac)) {
        BrokenSSHKey();
    }

    // Padding after the last field is left unread, so the rest isn't tested as it is in
    // ReadPublicBlob.
    TSSHDataReader reader(fields.PrivateBlob);
    switch (key.Algorithm) {
        case aaRSA:
            // The modulus and public exponent are already in the key from the public blob; only
            // the private values are stored here.
            key.RSA.D = reader.ReadAsBigInteger();
            key.RSA.P = reader.ReadAsBigInteger();
            key.RSA.Q = reader.ReadAsBigInteger();
            key.RSA.QInv = reader.ReadAsBigInteger();
            break;
        case aaDSA:
            key.DSA.X = reader.ReadAsBigInteger();
            break;
        case aaEC:
            if (key.EC.Curve == x25519) {
                // PuTTY writes the Ed25519 seed as a little-endian integer of the bytes it
                // needs: fewer than 32 when its top bytes are zero.
                const auto seed = reader.ReadStringRef();
                if (seed.empty() || seed.size() > Ed25519Size) {
                    BrokenSSHKey();
                }
                key.EC.D.assign(seed.begin(), seed.end());
                // The missing top bytes belong at the end in little-endian order: a 31-byte seed
                // gets one zero after it. ScalarOfOrderSize pads at the front instead, because
                // those scalars are big-endian.
                key.EC.D.resize(Ed25519Size, 0);
            } else {
                key.EC.D = ScalarOfOrderSize(key.EC.Curve, reader.ReadStringRef());
            }
            // Both curve kinds meet here, with the public value from the blob and D now at its
            // full width.
            CheckECAgreement(key.EC);
            break;
    }
    comment = fields.Comment;
    return key;
}

}  // namespace halvik::sshkey
