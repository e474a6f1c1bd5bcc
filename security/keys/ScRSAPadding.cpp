/*
 * Builds and checks the padded blocks that go into and come out of the RSA operations. OAEP and
 * PSS share one hash-based mask, which is xored in and removed by the same routine. The two
 * unpadding functions collect their findings in all-ones or all-zeros masks, shift the message to
 * the front of the block and report the outcome in a TScUnpadResult instead of raising. The
 * encoding functions raise when the sizes do not fit, while VerifyPSS answers false at the first
 * mismatch.
 */
#include "security/keys/ScRSAPadding.h"

#include <algorithm>
#include <cstring>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"

namespace halvik {

namespace {

// --- constant-time helpers: masks are all ones (true) or all zeros (false) ---------------

// Hides a value from the optimiser so that mask arithmetic is not turned into branches.
inline size_t Barrier(size_t x) {
    // The empty asm emits no instruction, but the compiler must assume that it changed x and can
    // conclude nothing about the value afterwards.
    asm("" : "+r"(x));
    return x;
}

inline size_t MaskIsZero(size_t x) {
    // The top bit of ~x & (x - 1) is set only for x = 0, where x - 1 wraps to all ones; for x = 1
    // the term is 0. Shifted down to 0 or 1 and negated, it fills the whole word.
    return Barrier(0 - ((~x & (x - 1)) >> (sizeof(size_t) * 8 - 1)));
}
inline size_t MaskEq(size_t a, size_t b) { return MaskIsZero(a ^ b); }
// a < b for values below 2^63.
inline size_t MaskLess(size_t a, size_t b) {
    // A smaller a makes the subtraction wrap and sets the top bit: 9 - 10 gives an all-ones mask,
    // 10 - 10 gives zero.
    return Barrier(0 - ((a - b) >> (sizeof(size_t) * 8 - 1)));
}
inline size_t Select(size_t mask, size_t a, size_t b) { return (mask & a) | (~mask & b); }
inline uint8_t Select8(size_t mask, uint8_t a, uint8_t b) {
    return static_cast<uint8_t>((mask & a) | (~mask & b));
}

// Moves buf left by a secret amount (at most buf.size()), zero-filling the end. The memory
// touched depends only on the buffer length: log2(n) passes, each over every byte.
void ShiftLeftConstantTime(std::span<uint8_t> buf, size_t amount) {
    const size_t n = buf.size();
    // Each bit of amount decides whether a pass moves the bytes by step or rewrites them
    // unchanged: an amount of 5 moves in the passes for 1 and 4.
    for (size_t step = 1; step <= n; step <<= 1) {
        const size_t mask = ~MaskIsZero(amount & step);
        for (size_t i = 0; i < n; ++i) {
            // Going upwards reads buf[i + step] before this pass overwrites it, so the move works
            // in place.
            const uint8_t from = i + step < n ? buf[i + step] : 0;
            buf[i] = Select8(mask, from, buf[i]);
        }
    }
}

[[noreturn]] void RaiseEncrypting(std::string_view why) {
    throw EScError::CreateFmt(ErrorMessage(seErrorEncryptingData), {why}, seErrorEncryptingData);
}

// Random bytes none of which is zero (the PKCS#1 v1.5 padding string).
void NonZeroRandom(std::span<uint8_t> out, IScRandom& random) {
    random.Random(out);
    for (uint8_t& b : out) {
        // A zero inside the padding would be taken for its end when unpadding, so a zero byte is
        // drawn again until it differs.
        while (b == 0) {
            random.Random(std::span<uint8_t>(&b, 1));
        }
    }
}


}  // namespace

namespace rsa {


// Hashes the seed followed by a four-byte big-endian counter and xors the digests over out. As xor
// undoes itself, the same call masks and unmasks. An out of 223 bytes with a 32-byte digest takes
// seven rounds, the last using 31 bytes.
void MGF1Xor(TScHashAlgorithm hash, std::span<const uint8_t> seed, std::span<uint8_t> out) {
    auto h = CreateHash(hash);
    const size_t hLen = h->GetHashSize();
    TSecureBytes input(seed.begin(), seed.end());
    input.resize(seed.size() + 4);
    TSecureBytes digest(hLen);
    size_t done = 0;
    for (uint32_t counter = 0; done < out.size(); ++counter) {
        input[seed.size()] = static_cast<uint8_t>(counter >> 24);
        input[seed.size() + 1] = static_cast<uint8_t>(counter >> 16);
        input[seed.size() + 2] = static_cast<uint8_t>(counter >> 8);
        input[seed.size() + 3] = static_cast<uint8_t>(counter);
        h->Initialize();
        h->TransformBlock(input);
        h->Final(digest);
        const size_t take = std::min(hLen, out.size() - done);
        for (size_t i = 0; i < take; ++i) {
            out[done + i] ^= digest[i];
        }
        done += take;
    }
}

TSecureBytes PadOAEP(size_t k, std::span<const uint8_t> data, TScHashAlgorithm hash,
                     TScHashAlgorithm mgfHash, std::span<const uint8_t> labelHash,
                     IScRandom& random) {
    const size_t hLen = GetHashSize(hash);
    if (hLen == 0 || labelHash.size() != hLen) {
        throw EScError(seInvalidHashAlgorithm);
    }
    // RFC 8017 7.1.1 step 1b: mLen <= k - 2 hLen - 2.
    if (k < 2 * hLen + 2 || data.size() > k - 2 * hLen - 2) {
        RaiseEncrypting(scconsts::SMessageTooLong);
    }
    TSecureBytes em(k, 0);
    // seed and db are views into em, so the masking below works in place. With k = 256 and a
    // 32-byte hash, DB has 223 bytes and the data may take up to 190.
    const std::span<uint8_t> seed(em.data() + 1, hLen);
    const std::span<uint8_t> db(em.data() + 1 + hLen, k - hLen - 1);
    std::copy(labelHash.begin(), labelHash.end(), db.begin());
    // The zeros between the label hash and this marker come from the zero-filled em; data of the
    // greatest length leaves none, and the marker directly follows the hash.
    db[db.size() - data.size() - 1] = 0x01;
    std::copy(data.begin(), data.end(), db.end() - static_cast<std::ptrdiff_t>(data.size()));
    random.Random(seed);
    MGF1Xor(mgfHash, seed, db);
    MGF1Xor(mgfHash, db, seed);
    return em;
}

TScUnpadResult UnpadOAEP(std::span<const uint8_t> em, TScHashAlgorithm hash,
                         TScHashAlgorithm mgfHash, std::span<const uint8_t> labelHash) {
    TScUnpadResult result;
    const size_t k = em.size();
    const size_t hLen = GetHashSize(hash);
    // Public sizes: a block that cannot hold the padding is refused at once.
    if (hLen == 0 || labelHash.size() != hLen || k < 2 * hLen + 2) {
        return result;
    }
    TSecureBytes work(em.begin(), em.end());
    const std::span<uint8_t> seed(work.data() + 1, hLen);
    const std::span<uint8_t> db(work.data() + 1 + hLen, k - hLen - 1);
    // The seed comes first: PadOAEP masked it last, with the masked DB, and DB can be unmasked
    // only with the plain seed.
    MGF1Xor(mgfHash, db, seed);
    MGF1Xor(mgfHash, seed, db);

    size_t good = MaskIsZero(work[0]);
    size_t hashDiff = 0;
    for (size_t i = 0; i < hLen; ++i) {
        hashDiff |= static_cast<size_t>(db[i] ^ labelHash[i]);
    }
    good &= MaskIsZero(hashDiff);
    // RFC 8017 7.1.2 step 3g: after lHash, zero bytes, then 0x01, then the message (which
    // may be empty: the 0x01 may be the last byte of DB).
    size_t looking = ~size_t{0};
    size_t oneIndex = 0;
    size_t bad = 0;
    for (size_t i = hLen; i < db.size(); ++i) {
        const size_t isZero = MaskIsZero(db[i]);
        const size_t isOne = MaskEq(db[i], 1);
        // looking stays all ones up to the first non-zero byte. That byte sets oneIndex if it is 1
        // and bad otherwise; later bytes change neither, so a 0x01 inside the message is not taken
        // for the marker.
        oneIndex = Select(looking & isOne, i, oneIndex);
        bad |= looking & ~isZero & ~isOne;
        looking &= isZero;
    }
    good &= ~looking & ~bad;
    // On failure the shift covers the whole length, which fills db with zeros, so the returned
    // block carries none of the decrypted bytes.
    const size_t start = Select(good, oneIndex + 1, db.size());
    ShiftLeftConstantTime(db, start);
    // The message is now at the start of DB; hand back DB itself as the block.
    result.Block.assign(db.begin(), db.end());
    result.Length = Select(good, db.size() - start, 0);
    result.Valid = static_cast<uint8_t>(good & 0xFF);
    SecureWipe(std::span<uint8_t>(work));
    return result;
}

TSecureBytes PadPKCS2(size_t k, std::span<const uint8_t> data, IScRandom& random) {
    // Eleven bytes are the fixed cost: 00 02, eight padding bytes and the closing 00. With k = 256
    // and 32 bytes of data, the padding has 221 bytes and the data starts at index 224.
    if (k < 11 || data.size() > k - 11) {
        RaiseEncrypting(scconsts::SMessageTooLong);
    }
    TSecureBytes em(k, 0);
    em[1] = 0x02;
    const size_t psLen = k - data.size() - 3;
    NonZeroRandom(std::span<uint8_t>(em.data() + 2, psLen), random);
    em[2 + psLen] = 0;
    std::copy(data.begin(), data.end(), em.begin() + static_cast<std::ptrdiff_t>(3 + psLen));
    return em;
}

TScUnpadResult UnpadPKCS2(std::span<const uint8_t> em) {
    TScUnpadResult result;
    const size_t k = em.size();
    if (k < 11) {
        return result;
    }
    size_t good = MaskIsZero(em[0]) & MaskEq(em[1], 2);
    size_t looking = ~size_t{0};
    size_t zeroIndex = 0;
    for (size_t i = 2; i < k; ++i) {
        const size_t isZero = MaskIsZero(em[i]);
        // Only the first zero after the two leading bytes is kept, since looking is cleared there;
        // later zeros belong to the message.
        zeroIndex = Select(looking & isZero, i, zeroIndex);
        looking &= ~isZero;
    }
    good &= ~looking;
    // RFC 8017 7.2.2 step 3: the padding string PS holds at least eight octets.
    good &= ~MaskLess(zeroIndex, 2 + 8);
    result.Block.assign(em.begin(), em.end());
    const size_t start = Select(good, zeroIndex + 1, 0);
    ShiftLeftConstantTime(result.Block, start);
    result.Length = Select(good, k - start, 0);
    result.Valid = static_cast<uint8_t>(good & 0xFF);
    return result;
}

TSecureBytes EncodePKCS1Signature(size_t k, std::span<const uint8_t> digest, TScHashAlgorithm hash) {
    const auto prefix = GetDigestInfoPrefix(hash);
    if (hash != haNone && digest.size() != GetHashSize(hash)) {
        throw EScError(seInvalidInputArgs);
    }
    const size_t tLen = prefix.size() + digest.size();
    if (k < tLen + 11) {
        RaiseEncrypting(scconsts::SMessageTooLong);
    }
    // The padding is what remains of the 0xFF fill. For k = 256 and a T of 51 bytes the closing
    // zero is at index 204, after 202 bytes of 0xFF; the size check above leaves at least eight.
    TSecureBytes em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - tLen - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), em.begin() + static_cast<std::ptrdiff_t>(k - tLen));
    std::copy(digest.begin(), digest.end(), em.end() - static_cast<std::ptrdiff_t>(digest.size()));
    return em;
}

TSecureBytes EncodePSS(size_t modBits, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                       TScHashAlgorithm mgfHash, int64_t saltLength, IScRandom& random) {
    const size_t hLen = GetHashSize(hash);
    if (hLen == 0) {
        throw EScError(seInvalidHashAlgorithm);
    }
    if (digest.size() != hLen) {
        throw EScError(seInvalidInputArgs);
    }
    // One bit less than the modulus keeps the block, read as a number, below it. A modBits of 2048
    // gives emLen 256 with one spare top bit; 2049 gives 256 with none.
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    // RFC 8017 9.1.1 step 3, compared in 64 bits so that no salt length wraps.
    if (saltLength < 0 || static_cast<int64_t>(emLen) < static_cast<int64_t>(hLen) + saltLength + 2) {
        RaiseEncrypting(scconsts::SInvalidSaltLength);
    }
    const size_t sLen = static_cast<size_t>(saltLength);
    TSecureBytes salt(sLen);
    random.Random(salt);
    auto h = CreateHash(hash);
    const uint8_t zeros[8] = {};
    h->Initialize();
    h->TransformBlock(zeros);
    h->TransformBlock(digest);
    h->TransformBlock(salt);
    TSecureBytes hPrime(hLen);
    h->Final(hPrime);

    TSecureBytes em(emLen, 0);
    const size_t dbLen = emLen - hLen - 1;
    em[dbLen - sLen - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), em.begin() + static_cast<std::ptrdiff_t>(dbLen - sLen));
    MGF1Xor(mgfHash, hPrime, std::span<uint8_t>(em.data(), dbLen));
    // This has to follow the masking, which would set the spare top bits again. One spare bit
    // gives the mask 0x7F.
    em[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
    std::copy(hPrime.begin(), hPrime.end(), em.begin() + static_cast<std::ptrdiff_t>(dbLen));
    em[emLen - 1] = 0xBC;
    return em;
}

bool VerifyPSS(size_t modBits, std::span<const uint8_t> em, std::span<const uint8_t> digest,
               TScHashAlgorithm hash, TScHashAlgorithm mgfHash, int64_t saltLength) {
    const size_t hLen = GetHashSize(hash);
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    if (hLen == 0 || digest.size() != hLen || em.size() != emLen || saltLength < 0 ||
        static_cast<int64_t>(emLen) < static_cast<int64_t>(hLen) + saltLength + 2) {
        return false;
    }
    const size_t sLen = static_cast<size_t>(saltLength);
    if (em[emLen - 1] != 0xBC) {
        return false;
    }
    const uint8_t topMask = static_cast<uint8_t>(0xFF << (8 - (8 * emLen - emBits)));
    if ((8 * emLen - emBits) != 0 && (em[0] & topMask) != 0) {
        return false;
    }
    const size_t dbLen = emLen - hLen - 1;
    TSecureBytes db(em.begin(), em.begin() + static_cast<std::ptrdiff_t>(dbLen));
    const auto hPrime = em.subspan(dbLen, hLen);
    MGF1Xor(mgfHash, hPrime, db);
    // Unmasking put mask bits into the spare positions that EncodePSS had cleared, so they are
    // cleared again before the comparison.
    db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
    const size_t psLen = dbLen - sLen - 1;
    // The salt length is not searched for: a shorter salt in the block leaves a zero where 0x01
    // must stand, and a longer one puts its 0x01 inside this run.
    for (size_t i = 0; i < psLen; ++i) {
        if (db[i] != 0) {
            return false;
        }
    }
    if (db[psLen] != 0x01) {
        return false;
    }
    auto h = CreateHash(hash);
    const uint8_t zeros[8] = {};
    h->Initialize();
    h->TransformBlock(zeros);
    h->TransformBlock(digest);
    h->TransformBlock(std::span<const uint8_t>(db.data() + psLen + 1, sLen));
    TSecureBytes check(hLen);
    h->Final(check);
    return ConstantTimeEquals(check, hPrime);
}

}  // namespace rsa

}  // namespace halvik
