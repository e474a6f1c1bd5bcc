/*
 * Turns passwords into keys, IVs and ready-made ciphers for password-protected key data. The PBE
 * entry points look an algorithm OID up, read its DER parameters into a salt, an iteration count
 * and cipher details, run the matching derivation and hand back a keyed cipher, or null when the
 * scheme or its parameters are refused. The work estimate goes through the same parameter readers,
 * so a caller can weigh the cost of a file before paying it. The derivations themselves raise on
 * bad arguments instead of returning null. DecryptPadded is the step that follows: it takes such a
 * cipher, decrypts in place and judges the result by its padding. Nothing is kept between calls;
 * the tables are constant.
 */
#include "security/keys/ScKeyDerivation.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Exceptions.h"
#include "crypto/hash/ScHash.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHMAC.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

// The derivations call this before they hash anything, so an iteration count out of range costs no
// work. The maximum is a parameter because bcrypt rounds have their own, separate limit.
void CheckIterations(int iterations, int maximum) {
    if (iterations < TScKeyDerivationProcessor::MinIterations || iterations > maximum) {
        throw EScError(seInvalidInputArgs);
    }
}

// A view, not a copy: it is valid only as long as the text it was made from.
std::span<const uint8_t> AsBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// UTF-16BE code units of UTF-8 text. Text that is not valid UTF-8 is taken byte by
// byte as Latin-1, as OpenSSL does, so that such passwords still derive the same key.
TSecureBytes ToUTF16BE(std::string_view text) {
    // No input byte yields more than two output bytes, in UTF-8 or in the Latin-1 fallback, so
    // text.size() * 2 is enough. The 4 spare bytes leave room for the two zero bytes PKCS12KDF
    // appends, so the password is not moved by a reallocation.
    TSecureBytes out;
    out.reserve(text.size() * 2 + 4);
    auto put = [&out](uint32_t unit) {
        out.push_back(static_cast<uint8_t>(unit >> 8));
        out.push_back(static_cast<uint8_t>(unit));
    };
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        // The number of continuation bytes that the lead byte announces. 9 marks a byte that
        // cannot start a character: a stray continuation byte (0x80 to 0xBF) or 0xF8 and above.
        size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (extra != 9 && extra > 0) {
            // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or
            // 3 continuation bytes.
            c &= 0x3F >> extra;
            for (size_t k = 1; k <= extra; ++k) {
                // The length test comes first, so a character cut off at the end of the text is
                // refused without reading past it.
                if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                    extra = 9;
                    break;
                }
                c = (c << 6) | (p[i + k] & 0x3F);
            }
            static constexpr uint32_t MinValue[] = {0, 0x80, 0x800, 0x10000};
            // Well-formed bit patterns can still be invalid: overlong forms (C0 80 decodes to 0,
            // below 0x80), values above U+10FFFF and UTF-16 surrogates.
            if (extra != 9 && (c < MinValue[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
                extra = 9;
            }
        }
        // One bad sequence discards what was converted so far and restarts the whole text as
        // Latin-1; the two readings are never mixed. A lone E9 announces two more bytes, fails and
        // becomes 00 E9, the same units that the valid UTF-8 pair C3 A9 gives.
        if (extra == 9) {
            SecureWipe(out);
            out.clear();
            for (size_t k = 0; k < n; ++k) {
                put(p[k]);
            }
            return out;
        }
        // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 | (c >> 10));
            put(0xDC00 | (c & 0x3FF));
        } else {
            put(c);
        }
        i += extra + 1;
    }
    return out;
}

// Hashes input `count` times in a row into digest (which has the hash's size).
void HashRepeated(THashAlgorithm& hash, std::span<const uint8_t> input, int count,
                  std::span<uint8_t> digest) {
    // The first hash stands outside the loop, so a count of 1 hashes once. Each Final is followed
    // by Initialize, which leaves the hash object ready for the next message and for the next
    // caller.
    hash.TransformBlock(input);
    hash.Final(digest);
    hash.Initialize();
    for (int i = 1; i < count; ++i) {
        hash.TransformBlock(digest);
        hash.Final(digest);
        hash.Initialize();
    }
}

// The pre-keyed HMAC of PBKDF2 over the concrete hash class H: the inner and outer states
// are computed once from the password, and each message starts from a copy of them (a
// copy of the fixed-size state, no allocation), so one iteration costs two compressions.
template <class H>
class TPrekeyedHMAC {
public:
    // HMAC key preparation: a key longer than the hash block is replaced by its digest, a shorter
    // one is used as it is, and the zero fill of block pads both to the block size. FInner does
    // that hashing and must be reset before it absorbs the inner pad.
    explicit TPrekeyedHMAC(std::span<const uint8_t> key) {
        const size_t blockSize = FInner.GetBlockSize();
        TSecureBytes block(blockSize, 0);
        if (key.size() > blockSize) {
            FInner.TransformBlock(key);
            FInner.Final(block);
            FInner.Initialize();
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        TSecureBytes pad(blockSize);
        for (size_t i = 0; i < blockSize; ++i) {
            pad[i] = block[i] ^ 0x36;
        }
        FInner.TransformBlock(pad);
        for (size_t i = 0; i < blockSize; ++i) {
            pad[i] = block[i] ^ 0x5C;
        }
        FOuter.TransformBlock(pad);
    }

    ~TPrekeyedHMAC() {
        // The pad states are as secret as the password.
        FInner.Initialize();
        FOuter.Initialize();
        FWork.Initialize();
    }

    static constexpr size_t DigestSize = H::HashSize;

    // MAC of first || second into mac (DigestSize bytes); mac may alias first.
    void Compute(std::span<const uint8_t> first, std::span<const uint8_t> second, std::span<uint8_t> mac) {
        // FInner and FOuter are only copied from here, never advanced, so Compute can run as often
        // as needed. The inputs are absorbed before Final writes mac, which is what lets mac
        // overlap first; the PBKDF2 loop relies on it. The inner digest then passes through mac on
        // its way into the outer hash.
        FWork = FInner;
        FWork.TransformBlock(first);
        FWork.TransformBlock(second);
        FWork.Final(mac);
        FWork = FOuter;
        FWork.TransformBlock(mac.first(DigestSize));
        FWork.Final(mac);
    }

private:
    H FInner;
    H FOuter;
    H FWork;
};

// Builds the key from blocks of u bytes, each the XOR of a chain of `iterations` HMAC values. A
// 32-byte key with SHA-1 takes two blocks, 20 bytes from the first and 12 from the second, so it
// costs twice the iterations of a 20-byte key.
template <class H>
void PBKDF2With(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations,
                std::span<uint8_t> key) {
    TPrekeyedHMAC<H> mac(password);
    constexpr size_t u = TPrekeyedHMAC<H>::DigestSize;
    std::array<uint8_t, u> block{};
    std::array<uint8_t, u> previous{};
    std::array<uint8_t, 4> index{};
    size_t done = 0;
    // Block numbers start at 1, as the standard requires; starting at 0 would derive a different
    // key. An empty key runs no block at all.
    for (uint32_t i = 1; done < key.size(); ++i) {
        index = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                 static_cast<uint8_t>(i)};
        // The first value of the chain covers the salt and the big-endian block number. It counts
        // as the first iteration, so the loop below starts at 1.
        mac.Compute(salt, index, previous);
        block = previous;
        for (int j = 1; j < iterations; ++j) {
            mac.Compute(previous, {}, previous);
            for (size_t k = 0; k < u; ++k) {
                block[k] ^= previous[k];
            }
        }
        const size_t take = std::min(u, key.size() - done);
        std::copy_n(block.begin(), take, key.begin() + static_cast<ptrdiff_t>(done));
        done += take;
    }
    // Plain arrays do not clear themselves, and block holds key bytes.
    SecureWipe(block);
    SecureWipe(previous);
}

// "OxychromaticBlowfishSwatDynamite", the text bcrypt_hash encrypts.
constexpr std::array<uint8_t, 32> BcryptMagic = {'O', 'x', 'y', 'c', 'h', 'r', 'o', 'm', 'a', 't', 'i',
                                                 'c', 'B', 'l', 'o', 'w', 'f', 'i', 's', 'h', 'S', 'w',
                                                 'a', 't', 'D', 'y', 'n', 'a', 'm', 'i', 't', 'e'};

// The PBES1 and PKCS#12 PBE schemes (RFC 8018 A.3, RFC 7292 appendix C).
struct TPBERow {
    std::string_view OID;
    bool IsPKCS12;
    // Read for the PBES1 rows only; the PKCS#12 paths name SHA-1 themselves. A PKCS#12 row with
    // another hash would need those calls and PBEWork changed too.
    TScHashAlgorithm Hash;
    TScSymmetricAlgorithmEx Cipher;
    TCipherMode Mode;
    // In bytes, and used for the PKCS#12 rows only: PBES1 splits a fixed 16 bytes into key and IV.
    // 5 is a 40-bit key, and 16 with Triple DES is the two-key form.
    size_t KeyLength;
    // 0 for the stream cipher rows, for which no IV is derived or set.
    size_t IVLength;
};

constexpr TPBERow PBERows[] = {
    {"1.2.840.113549.1.5.1", false, haMD2, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.4", false, haMD2, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.3", false, haMD5, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.6", false, haMD5, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.10", false, haSHA1, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.11", false, haSHA1, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.12.1.1", true, haSHA1, sa_RC4, cmECB, 16, 0},
    {"1.2.840.113549.1.12.1.2", true, haSHA1, sa_RC4, cmECB, 5, 0},
    {"1.2.840.113549.1.12.1.3", true, haSHA1, sa_TripleDES, cmCBC, 24, 8},
    {"1.2.840.113549.1.12.1.4", true, haSHA1, sa_TripleDES, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.5", true, haSHA1, sa_RC2, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.6", true, haSHA1, sa_RC2, cmCBC, 5, 8},
};

// PBES1 derives the DES or RC2 key and the IV, 8 bytes each, in one go.
constexpr size_t PBES1KeyAndIVLength = 16;

// The result points into the constant table, so it stays valid and needs no release. Null means
// the OID is not a PBES1 or PKCS#12 scheme of the table; PBES2 is not in it and has to be handled
// before this lookup.
const TPBERow* FindPBERow(std::string_view oid) noexcept {
    for (const TPBERow& row : PBERows) {
        if (row.OID == oid) {
            return &row;
        }
    }
    return nullptr;
}

// PBES2's PRFs (RFC 8018 B.1); hmacWithSHA1 is the default when none is written.
struct TPrfRow {
    std::string_view OID;
    TScHashAlgorithm Hash;
};

constexpr TPrfRow PrfRows[] = {
    {"1.2.840.113549.2.7", haSHA1},       {"1.2.840.113549.2.8", haSHA2_224},
    {"1.2.840.113549.2.9", haSHA2_256},   {"1.2.840.113549.2.10", haSHA2_384},
    {"1.2.840.113549.2.11", haSHA2_512},
};

// What hashing one digest costs with each hash, in hundredths (WorkScale) of the SHA-1 cost:
// one iteration of the PKCS#12 derivation and of the bytes-to-key, half of one of PBKDF2 (the
// inner and the outer hash of its HMAC). Measured with bench_keys' BM_DerivationIteration
// (Release build, one core of the 8-core build machine, 2026-12-16, load about 9), per
// hashed digest: SHA-1 64 ns, SHA-224 71, SHA-256 75, MD4 70, MD5 117, SHA-384 282,
// SHA-512 296-334, MD2 4,980-5,090; rounded up. SHA-1 and SHA-256 run on the CPU's SHA
// instructions, MD2 is a byte-at-a-time hash over 16-byte blocks (three per digest hashed).
struct THashWork {
    TScHashAlgorithm Hash;
    size_t DigestSize;
    int64_t Weight;
};

constexpr THashWork HashWork[] = {
    {haSHA1, 20, 100},     {haSHA2_224, 28, 120}, {haSHA2_256, 32, 120}, {haSHA2_384, 48, 520},
    {haSHA2_512, 64, 520}, {haMD4, 16, 110},      {haMD5, 16, 190},      {haMD2, 16, 8'000},
};

// Work of a derivation of length bytes in digests of hash, each digest iterations times
// hashesPerIteration hashes; 0 for a hash the derivations cannot use (they raise first).
int64_t DigestWork(TScHashAlgorithm hash, int iterations, size_t length,
                   int64_t hashesPerIteration) noexcept {
    for (const THashWork& row : HashWork) {
        if (row.Hash == hash) {
            // Rounds up to whole digests, because a derivation computes a full digest even when it
            // uses part of it. For 32 bytes of PBKDF2 with SHA-1 at 10,000 iterations that is 2
            // digests, times 2 hashes, times weight 100: 4,000,000.
            const auto blocks = static_cast<int64_t>((length + row.DigestSize - 1) / row.DigestSize);
            // iterations is widened first, so that the whole product is formed in 64 bits.
            return int64_t{iterations} * blocks * hashesPerIteration * row.Weight;
        }
    }
    return 0;
}

// An iteration count read from a file: a non-negative INTEGER within 1..max, else false.
bool ReadCount(const TScLexemInfo& lexem, int max, int& count) {
    // Works on the raw content bytes, so a number of any length can be judged. Empty content and a
    // set sign bit, which means a negative INTEGER, are refused. count is written only on success.
    const std::span<const uint8_t> bytes = lexem.ContentRef();
    if (bytes.empty() || (bytes[0] & 0x80) != 0) {
        return false;
    }
    uint64_t value = 0;
    for (uint8_t b : bytes) {
        value = (value << 8) | b;
        // Checking after each byte keeps value from overflowing however long the INTEGER is. With
        // a maximum of 1024, 04 00 passes and 04 01 is refused.
        if (value > static_cast<uint64_t>(max)) {
            return false;
        }
    }
    if (value < 1) {
        return false;
    }
    count = static_cast<int>(value);
    return true;
}

// The salt and count of PBES1 or PKCS#12 PBE parameters; false when they do not read or the
// count is outside the bounds.
bool ReadPBEParams(const TPBERow& row, std::span<const uint8_t> params, std::vector<uint8_t>& salt,
                   int& iterations) {
    TScASN1Compiler c;
    // The count is looked up only after the parse has succeeded, as the order of the condition
    // ensures.
    if (!c.Parse(row.IsPKCS12 ? asn1_PKCS12_PBE_PARAMS_DESC : asn1_PBES1_PARAMS_DESC, params,
                 TScASN1Mode::amBER) ||
        !ReadCount(c.GetLexem("Iters"), TScKeyDerivationProcessor::MaxIterations, iterations)) {
        return false;
    }
    salt = c.GetLexem("Salt").AsBytes();
    return true;
}

// PBES2 parameters as the cipher is made from them; false for those it refuses.
struct TPBES2Params {
    int Iterations = 0;
    TScHashAlgorithm Prf = haSHA1;
    TScSymmetricAlgorithm Algorithm{};
    // Taken from the cipher, not from the file: a length written in the parameters can only
    // confirm it.
    size_t KeyLength = 0;
    std::vector<uint8_t> IV;
    std::vector<uint8_t> Salt;
};

bool ReadPBES2Params(std::span<const uint8_t> params, TPBES2Params& out) {
    TScASN1Compiler c;
    if (!c.Parse(asn1_PBES2_PARAMS_DESC, params, TScASN1Mode::amBER) ||
        !ReadCount(c.GetLexem("Iters"), TScKeyDerivationProcessor::MaxIterations, out.Iterations)) {
        return false;
    }
    TScLexemInfo& prfLexem = c.GetLexem("Prf");
    // The PRF field is optional; when it is absent Prf keeps its initial value. An OID that is
    // present but unknown is refused and does not fall back to the default.
    if (!prfLexem.IsNull()) {
        const std::string oid = prfLexem.Lexems("Algorithm").AsOID();
        const auto* row = std::find_if(std::begin(PrfRows), std::end(PrfRows),
                                       [&oid](const TPrfRow& r) { return r.OID == oid; });
        if (row == std::end(PrfRows)) {
            return false;
        }
        out.Prf = row->Hash;
    }
    // An unknown cipher OID raises in the lookup; here it becomes the same false as the other
    // refusals.
    try {
        out.Algorithm = CipherFactory::OIDToSymmetricAlgorithm(c.GetLexem("Algo").AsOID());
    } catch (const EScError&) {
        return false;
    }
    out.KeyLength = CipherFactory::GetKeySize(out.Algorithm);
    TScLexemInfo& keyLengthLexem = c.GetLexem("KeyLength");
    int declaredLength = 0;
    // The optional key length must match the cipher exactly, so an AES-256 file that declares 16
    // is refused. This also keeps the file from choosing how many blocks are derived.
    if (!keyLengthLexem.IsNull() && (!ReadCount(keyLengthLexem, 1024, declaredLength) ||
                                     static_cast<size_t>(declaredLength) != out.KeyLength)) {
        return false;
    }
    out.IV = c.GetLexem("IV").AsBytes();
    // The IV has to be exactly one cipher block; a file with any other length is refused before a
    // key is derived.
    if (out.IV.size() != CipherFactory::GetBlockSize(out.Algorithm)) {
        return false;
    }
    out.Salt = c.GetLexem("Salt").AsBytes();
    return true;
}

// Null means the parameters were refused, before any derivation has run. emptyForm matters only to
// the PKCS#12 branch.
std::unique_ptr<TSymmetricAlgorithm> CreatePBES1OrPKCS12Cipher(const TPBERow& row, std::span<const uint8_t> params,
                                                               std::string_view password,
                                                               TPKCS12EmptyPassword emptyForm) {
    std::vector<uint8_t> salt;
    int iterations = 0;
    if (!ReadPBEParams(row, params, salt, iterations)) {
        return nullptr;
    }
    auto cipher = CipherFactory::CreateCipherEx(row.Cipher, row.Mode);
    if (row.IsPKCS12) {
        // The key and the IV come from two separate derivations that differ only in the purpose,
        // so such a scheme pays for the iterations twice. PBEWork adds up the same two parts.
        const TSecureBytes key = TScKeyDerivationProcessor::PKCS12KDF(haSHA1, password, salt, kpEncKey, iterations,
                                                                      row.KeyLength, emptyForm);
        cipher->SetKey(key);
        if (row.IVLength > 0) {
            const TSecureBytes iv = TScKeyDerivationProcessor::PKCS12KDF(haSHA1, password, salt, kpIV, iterations,
                                                                         row.IVLength, emptyForm);
            cipher->SetIV(iv);
        }
    } else {
        // The three PBES1 hashes give at least 16 bytes, so a single digest covers both the key
        // and the IV and the dataFirst argument has no effect. The first 8 bytes are the key, the
        // next 8 the IV.
        const TSecureBytes derived = TScKeyDerivationProcessor::BytesToKey(
            row.Hash, password, salt, PBES1KeyAndIVLength, iterations, false);
        cipher->SetKey(std::span<const uint8_t>(derived).first(8));
        cipher->SetIV(std::span<const uint8_t>(derived).subspan(8, 8));
    }
    return cipher;
}

// The parameters are fully checked before PBKDF2 runs, so a refused file costs only its parse.
std::unique_ptr<TSymmetricAlgorithm> CreatePBES2Cipher(std::span<const uint8_t> params, std::string_view password) {
    TPBES2Params p;
    if (!ReadPBES2Params(params, p)) {
        return nullptr;
    }
    const TSecureBytes key =
        TScKeyDerivationProcessor::PBKDF2(p.Prf, password, p.Salt, p.KeyLength, p.Iterations);
    return CipherFactory::CreateCipher(p.Algorithm, key, p.IV);
}

}  // namespace

int64_t TScKeyDerivationProcessor::PKCS12KDFWork(TScHashAlgorithm hash, int iterations,
                                                 size_t keyLength) noexcept {
    return DigestWork(hash, iterations, keyLength, 1);
}

// Mirrors what CreateCipherFromPBE would spend and has to change along with it. For PKCS#12 Triple
// DES at 2,048 iterations, the 24-byte key takes two SHA-1 digests and the 8-byte IV one: 2,048 *
// 3 * 100 = 614,400. A result of 0 also covers unknown schemes and refused parameters.
int64_t TScKeyDerivationProcessor::PBEWork(std::string_view algorithmOid,
                                           std::span<const uint8_t> params) noexcept {
    try {
        if (algorithmOid == OID_PBES2) {
            TPBES2Params p;
            return ReadPBES2Params(params, p) ? DigestWork(p.Prf, p.Iterations, p.KeyLength, 2) : 0;
        }
        const TPBERow* row = FindPBERow(algorithmOid);
        std::vector<uint8_t> salt;
        int iterations = 0;
        if (row == nullptr || !ReadPBEParams(*row, params, salt, iterations)) {
            return 0;
        }
        if (!row->IsPKCS12) {
            return DigestWork(row->Hash, iterations, PBES1KeyAndIVLength, 1);
        }
        return PKCS12KDFWork(haSHA1, iterations, row->KeyLength) +
               (row->IVLength > 0 ? PKCS12KDFWork(haSHA1, iterations, row->IVLength) : 0);
    } catch (const std::exception&) {
        return 0;  // parameters that do not read: the cipher is never made
    }
}

// Tells whether the scheme is one where emptyForm makes a difference. False for PBES2, PBES1 and
// unknown OIDs.
bool TScKeyDerivationProcessor::IsPKCS12PBE(std::string_view algorithmOid) noexcept {
    const TPBERow* row = FindPBERow(algorithmOid);
    return row != nullptr && row->IsPKCS12;
}

// Null stands for an unknown scheme or refused parameters and must be checked before use. A wrong
// password is not noticed here: it gives a cipher with a wrong key, which shows only when the data
// is decrypted.
std::unique_ptr<TSymmetricAlgorithm> TScKeyDerivationProcessor::CreateCipherFromPBE(
    std::string_view algorithmOid, std::span<const uint8_t> params, std::string_view password,
    TPKCS12EmptyPassword emptyForm) {
    if (algorithmOid == OID_PBES2) {
        return CreatePBES2Cipher(params, password);
    }
    const TPBERow* row = FindPBERow(algorithmOid);
    if (row == nullptr) {
        return nullptr;
    }
    return CreatePBES1OrPKCS12Cipher(*row, params, password, emptyForm);
}

// Takes 64 bits so that a count can be checked before it is narrowed to int.
bool TScKeyDerivationProcessor::IsValidIterationCount(int64_t count) noexcept {
    return count >= MinIterations && count <= MaxIterations;
}

// Chains digests until the key is full: the first covers password and salt, each later one the
// previous digest together with password and salt. A 32-byte key with MD5 takes two digests of 16
// bytes. dataFirst only sets the order inside the later inputs, so it does not matter for keys of
// up to one digest.
TSecureBytes TScKeyDerivationProcessor::BytesToKey(TScHashAlgorithm hashAlgorithm, std::string_view password,
                                                   std::span<const uint8_t> salt, size_t keyLength,
                                                   int iterations, bool dataFirst) {
    CheckIterations(iterations, MaxIterations);
    auto hash = CreateHash(hashAlgorithm);
    const size_t u = hash->GetHashSize();
    TSecureBytes data(password.begin(), password.end());
    // At most the first 8 salt bytes count. A shorter salt is used whole, and an empty one leaves
    // the password alone.
    const auto saltPart = salt.first(std::min<size_t>(8, salt.size()));
    data.insert(data.end(), saltPart.begin(), saltPart.end());

    TSecureBytes key(keyLength);
    TSecureBytes t(u);
    TSecureBytes input;
    size_t done = 0;
    bool first = true;
    while (done < keyLength) {
        if (first) {
            HashRepeated(*hash, data, iterations, t);
            first = false;
        } else {
            // Wiped before clear, which only resets the size and would leave the password bytes in
            // the buffer.
            SecureWipe(input);
            input.clear();
            if (dataFirst) {
                input.insert(input.end(), data.begin(), data.end());
                input.insert(input.end(), t.begin(), t.end());
            } else {
                input.insert(input.end(), t.begin(), t.end());
                input.insert(input.end(), data.begin(), data.end());
            }
            HashRepeated(*hash, input, iterations, t);
        }
        const size_t take = std::min(u, keyLength - done);
        std::copy_n(t.begin(), take, key.begin() + static_cast<ptrdiff_t>(done));
        done += take;
    }
    return key;
}

// The switch picks a concrete hash class because the pre-keyed HMAC copies hash states by value. A
// new PRF needs a case here, and also a row in PrfRows before PBES2 files can use it.
TSecureBytes TScKeyDerivationProcessor::PBKDF2(TScHashAlgorithm prf, std::string_view password,
                                               std::span<const uint8_t> salt, size_t keyLength,
                                               int iterations) {
    CheckIterations(iterations, MaxIterations);
    TSecureBytes key(keyLength);
    const auto p = AsBytes(password);
    switch (prf) {
        case haSHA1:
            PBKDF2With<THash_SHA1>(p, salt, iterations, key);
            break;
        case haSHA2_224:
            PBKDF2With<THash_SHA2_224>(p, salt, iterations, key);
            break;
        case haSHA2_256:
            PBKDF2With<THash_SHA2_256>(p, salt, iterations, key);
            break;
        case haSHA2_384:
            PBKDF2With<THash_SHA2_384>(p, salt, iterations, key);
            break;
        case haSHA2_512:
            PBKDF2With<THash_SHA2_512>(p, salt, iterations, key);
            break;
        // No row of PrfRows maps to MD5, so only a direct caller gets here.
        case haMD5:
            PBKDF2With<THash_MD5>(p, salt, iterations, key);
            break;
        default:
            throw EScError(seInvalidHashAlgorithm);
    }
    return key;
}

TSecureBytes TScKeyDerivationProcessor::PKCS12KDF(TScHashAlgorithm hashAlgorithm, std::string_view password,
                                                  std::span<const uint8_t> salt, TKeyPurpose purpose,
                                                  int iterations, size_t keyLength,
                                                  TPKCS12EmptyPassword emptyForm) {
    if (purpose != kpEncKey && purpose != kpIV && purpose != kpMacKey) {
        throw ArgumentException("KeyPurpose");
    }
    CheckIterations(iterations, MaxIterations);
    auto hash = CreateHash(hashAlgorithm);
    const size_t u = hash->GetHashSize();
    // v is the input block size of the hash: 64 bytes for digests up to 32 bytes, 128 for SHA-384
    // and SHA-512.
    const size_t v = u <= 32 ? 64 : 128;

    TSecureBytes pass;
    // A non-empty password always ends in two zero bytes: "ab" becomes 00 61 00 62 00 00. For an
    // empty one, emptyForm decides between those two bytes alone and no bytes at all, and the two
    // derive different keys.
    if (!password.empty() || emptyForm == epTerminator) {
        pass = ToUTF16BE(password);
        pass.push_back(0);
        pass.push_back(0);
    }
    // Repeats the source up to the next multiple of v: with v = 64, an 8-byte salt is written 8
    // times and 70 bytes grow to 128. The early return also keeps the modulo from dividing by
    // zero.
    auto stretch = [v](std::span<const uint8_t> source, TSecureBytes& into) {
        if (source.empty()) {
            return;
        }
        const size_t length = v * ((source.size() + v - 1) / v);
        for (size_t i = 0; i < length; ++i) {
            into.push_back(source[i % source.size()]);
        }
    };
    TSecureBytes buffer;  // I := S || P
    stretch(salt, buffer);
    stretch(pass, buffer);

    // One block filled with the purpose value. It is the only input that sets the encryption key,
    // IV and MAC key apart for the same password and salt.
    const TSecureBytes diversifier(v, static_cast<uint8_t>(purpose));
    TSecureBytes key(keyLength);
    TSecureBytes a(u);
    TSecureBytes b(v);
    size_t done = 0;
    while (true) {
        hash->TransformBlock(diversifier);
        hash->TransformBlock(buffer);
        hash->Final(a);
        hash->Initialize();
        for (int i = 1; i < iterations; ++i) {
            hash->TransformBlock(a);
            hash->Final(a);
            hash->Initialize();
        }
        const size_t take = std::min(u, keyLength - done);
        std::copy_n(a.begin(), take, key.begin() + static_cast<ptrdiff_t>(done));
        done += take;
        // Leaving here skips the buffer update, which only a further digest would need.
        if (done >= keyLength) {
            break;
        }
        // Repeats the digest to v bytes: for SHA-1, three whole copies and 4 bytes of a fourth.
        for (size_t i = 0; i < v; ++i) {
            b[i] = a[i % u];
        }
        // I_j := (I_j + B + 1) mod 2^(8v), big-endian.
        for (size_t j = 0; j < buffer.size(); j += v) {
            // The starting carry is the "+ 1" of the formula and is set anew for each v-byte
            // block. A byte sum is at most 255 + 255 + 1 = 511, so the carry stays 0 or 1: FF + 01
            // + 1 stores 01 and carries 1. The carry left after the first byte is dropped, which
            // is the modulus. The stretched parts are whole blocks, so j + k stays inside the
            // buffer.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += static_cast<unsigned>(buffer[j + k]) + b[k];
                buffer[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    return key;
}

// The key derivation of OpenSSH private key files: PBKDF2's structure with bcrypt_hash as the PRF,
// and with the output bytes spread over the key instead of laid end to end.
TSecureBytes TScKeyDerivationProcessor::BcryptPBKDF(std::string_view password, std::span<const uint8_t> salt,
                                                    int rounds, size_t keyLength) {
    CheckIterations(rounds, MaxBcryptRounds);
    constexpr size_t OutSize = 32;
    // The length limit is 1,024 bytes, which is 32 blocks of 32. An empty salt is refused, while
    // an empty password is accepted and hashed like any other.
    if (salt.empty() || keyLength == 0 || keyLength > OutSize * OutSize) {
        throw EScError(seInvalidInputArgs);
    }
    THash_SHA2_512 sha512;
    TSecureBytes sha2pass(64);
    sha512.TransformBlock(AsBytes(password));
    sha512.Final(sha2pass);
    sha512.Initialize();

    // The number of 32-byte blocks, and also the distance between two key bytes taken from the
    // same block.
    const size_t stride = (keyLength + OutSize - 1) / OutSize;
    TSecureBytes key(keyLength);
    TSecureBytes sha2salt(64);
    std::array<uint8_t, OutSize> t{};
    std::array<uint8_t, OutSize> out{};
    for (size_t b = 0; b < stride; ++b) {
        const uint32_t count = static_cast<uint32_t>(b + 1);
        const std::array<uint8_t, 4> countBytes = {static_cast<uint8_t>(count >> 24),
                                                   static_cast<uint8_t>(count >> 16),
                                                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        sha512.TransformBlock(salt);
        sha512.TransformBlock(countBytes);
        sha512.Final(sha2salt);
        sha512.Initialize();
        for (int r = 1; r <= rounds; ++r) {
            // The first round is salted with the hash of salt and block number, later rounds with
            // the hash of the previous round's output. t still holds that output here, so it must
            // not be refilled earlier.
            if (r > 1) {
                sha512.TransformBlock(t);
                sha512.Final(sha2salt);
                sha512.Initialize();
            }
            // bcrypt_hash: an expensive key schedule over both, then the magic text
            // encrypted 64 times; the cipher works on little-endian words, so the text
            // goes in with each 4-byte group reversed and comes out in OpenSSH's order.
            TCipher_BlowfishLE cipher;
            cipher.SetMode(cmECB);
            cipher.ExpandKeySalted(sha2pass, sha2salt);
            // The cost of one bcrypt_hash: 64 passes, each keyed with the salt first and the
            // password second. Swapping the two calls would change the derived key.
            for (int k = 0; k < 64; ++k) {
                cipher.ExpandKeyUnsalted(sha2salt);
                cipher.ExpandKeyUnsalted(sha2pass);
            }
            for (size_t k = 0; k < OutSize; k += 4) {
                for (size_t m = 0; m < 4; ++m) {
                    t[k + m] = BcryptMagic[k + 3 - m];
                }
            }
            for (int k = 0; k < 64; ++k) {
                cipher.EncodeInPlace(t);
            }
            for (size_t k = 0; k < OutSize; ++k) {
                // The first round overwrites out, which still holds the previous block's result;
                // later rounds are XORed in.
                out[k] = static_cast<uint8_t>((r == 1 ? 0 : out[k]) ^ t[k]);
            }
        }
        for (size_t k = 0; k < OutSize; ++k) {
            // Interleaves the blocks. For a 48-byte key the stride is 2: block 0 fills the even
            // positions and block 1 the odd ones, 24 bytes each, and the bounds test drops the
            // remaining 8 bytes of each block.
            const size_t at = b + k * stride;
            if (at < keyLength) {
                key[at] = out[k];
            }
        }
    }
    SecureWipe(t);
    SecureWipe(out);
    return key;
}

// Decrypts in place and removes PKCS#7 padding. True says only that the padding fits: a wrong key
// passes whenever the last byte happens to come out as 01, so the caller still has to check the
// content. After a false from the padding checks, data holds the decrypted bytes and is of no use
// as input again.
bool TScKeyDerivationProcessor::DecryptPadded(TSymmetricAlgorithm& cipher, TSecureBytes& data) {
    const size_t block = cipher.GetBlockSize();
    // A stream cipher has no padding to check, so this path returns true whatever the key was.
    if (block <= 1) {
        cipher.DecodeInPlace(data);
        return true;
    }
    // Checked before decoding, so data is unchanged on this path. It also guarantees that back()
    // exists and that n, at most one block, fits in the data.
    if (data.empty() || data.size() % block != 0) {
        return false;
    }
    cipher.DecodeInPlace(data);
    const uint8_t n = data.back();
    if (n == 0 || n > block) {
        return false;
    }
    // Collects the differences of all padding bytes and decides once, after the loop, instead of
    // stopping at the first mismatch.
    uint8_t bad = 0;
    for (size_t i = data.size() - n; i < data.size(); ++i) {
        bad |= static_cast<uint8_t>(data[i] ^ n);
    }
    if (bad != 0) {
        return false;
    }
    // Wiped before resize, which would only shorten the size. A 16-byte block that ends in five
    // bytes of 05 leaves 11 bytes, and a lone block of full padding leaves data empty.
    SecureWipe(std::span<uint8_t>(data).last(n));
    data.resize(data.size() - n);
    return true;
}

}  // namespace halvik
