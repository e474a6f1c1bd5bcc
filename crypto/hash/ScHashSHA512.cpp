// SHA-384 and SHA-512 of FIPS 180-4, and BLAKE2b of RFC 7693.
#include "crypto/hash/ScHash.h"

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/hash/ScHashSHA2Core.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

inline uint64_t Rotr64(uint64_t v, int n) {
    return std::rotr(v, n);
}

constexpr uint64_t Sha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t Sha512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr uint64_t Sha384Init[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

struct TSha512Traits {
    using Word = uint64_t;
    static constexpr size_t Rounds = 80;
    static constexpr const uint64_t* K = Sha512K;
    static constexpr int BigSigma0[3] = {28, 34, 39};
    static constexpr int BigSigma1[3] = {14, 18, 41};
    static constexpr int SmallSigma0[3] = {1, 8, 7};
    static constexpr int SmallSigma1[3] = {19, 61, 6};
};

}  // namespace

THash_SHA2_512::THash_SHA2_512() : TBlockHash(128) {
    THash_SHA2_512::Initialize();
}

THash_SHA2_512::~THash_SHA2_512() {
    SecureWipe(FState.data(), sizeof(FState));
}

void THash_SHA2_512::Initialize() {
    ResetBuffer();
    std::memcpy(FState.data(), Sha512Init, sizeof(Sha512Init));
}

std::unique_ptr<THashAlgorithm> THash_SHA2_512::CreateNew() const {
    return std::make_unique<THash_SHA2_512>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_512::Clone() const {
    return std::make_unique<THash_SHA2_512>(*this);
}

void THash_SHA2_512::CompressBlocks(const uint8_t* data, size_t count) {
    sha2::Compress<TSha512Traits>(FState.data(), data, count);
}

void THash_SHA2_512::HashFinal(std::span<uint8_t> digest) {
    PadWithLength(true, 16);
    uint8_t out[64];
    for (size_t i = 0; i < 8; ++i) {
        StoreBE64(out + 8 * i, FState[i]);
    }
    std::memcpy(digest.data(), out, digest.size());
}

THash_SHA2_384::THash_SHA2_384() {
    THash_SHA2_384::Initialize();
}

void THash_SHA2_384::Initialize() {
    ResetBuffer();
    std::memcpy(FState.data(), Sha384Init, sizeof(Sha384Init));
}

std::unique_ptr<THashAlgorithm> THash_SHA2_384::CreateNew() const {
    return std::make_unique<THash_SHA2_384>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_384::Clone() const {
    return std::make_unique<THash_SHA2_384>(*this);
}

// ---- BLAKE2b ----------------------------------------------------------------------

namespace {

constexpr uint8_t Blake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

}  // namespace

THash_Blake2b::THash_Blake2b() {
    Initialize();
}

THash_Blake2b::~THash_Blake2b() {
    SecureWipe(FState.data(), sizeof(FState));
    SecureWipe(FBuffer);
}

void THash_Blake2b::Initialize() {
    std::memcpy(FState.data(), Sha512Init, sizeof(Sha512Init));
    // Parameter block: digest length, no key, fan-out 1, depth 1.
    FState[0] ^= 0x01010000u ^ static_cast<uint64_t>(FDigestLength);
    SecureWipe(FBuffer);
    FBuffered = 0;
    FT0 = 0;
    FT1 = 0;
}

std::unique_ptr<THashAlgorithm> THash_Blake2b::CreateNew() const {
    return std::make_unique<THash_Blake2b>();
}
std::unique_ptr<THashAlgorithm> THash_Blake2b::Clone() const {
    return std::make_unique<THash_Blake2b>(*this);
}

void THash_Blake2b::SetHashSize(size_t lengthInBytes) {
    if (lengthInBytes < 1 || lengthInBytes > 64) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    FDigestLength = lengthInBytes;
    Initialize();
}

void THash_Blake2b::SetKey(std::span<const uint8_t> key) {
    if (key.size() > 64) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    if (key.empty()) {
        return;
    }
    FState[0] ^= static_cast<uint64_t>(key.size()) << 8;
    std::memset(FBuffer.data(), 0, FBuffer.size());
    std::memcpy(FBuffer.data(), key.data(), key.size());
    FBuffered = 128;
}

void THash_Blake2b::Compress(const uint8_t* block, bool isLast) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = LoadLE64(block + 8 * i);
    }
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = FState[i];
        v[i + 8] = Sha512Init[i];
    }
    v[12] ^= FT0;
    v[13] ^= FT1;
    if (isLast) {
        v[14] = ~v[14];
    }
    auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = Rotr64(v[d] ^ v[a], 32);
        v[c] = v[c] + v[d];
        v[b] = Rotr64(v[b] ^ v[c], 24);
        v[a] = v[a] + v[b] + y;
        v[d] = Rotr64(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = Rotr64(v[b] ^ v[c], 63);
    };
    for (int r = 0; r < 12; ++r) {
        const uint8_t* s = Blake2bSigma[r];
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) {
        FState[i] ^= v[i] ^ v[i + 8];
    }
}

void THash_Blake2b::HashCore(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t count = data.size();
    while (count > 0) {
        if (FBuffered == 128) {
            // The final block must stay buffered, so a full buffer is only compressed
            // once more input arrives.
            FT0 += 128;
            if (FT0 < 128) {
                ++FT1;
            }
            Compress(FBuffer.data(), false);
            FBuffered = 0;
        }
        const size_t take = std::min(count, 128 - FBuffered);
        std::memcpy(FBuffer.data() + FBuffered, p, take);
        FBuffered += take;
        p += take;
        count -= take;
    }
}

void THash_Blake2b::HashFinal(std::span<uint8_t> digest) {
    FT0 += FBuffered;
    if (FT0 < FBuffered) {
        ++FT1;
    }
    std::memset(FBuffer.data() + FBuffered, 0, 128 - FBuffered);
    Compress(FBuffer.data(), true);
    uint8_t out[64];
    for (int i = 0; i < 8; ++i) {
        StoreLE64(out + 8 * i, FState[i]);
    }
    std::memcpy(digest.data(), out, digest.size());
    SecureWipe(out, sizeof(out));
}

}  // namespace halvik
