// Block buffering shared by the iterated hashes, and MD2, MD4 and MD5.
// MD2 needs its 256-byte substitution table (RFC 1319); it is only used to read old
// signatures, never with secret input that a timing channel could reveal.
#include "crypto/hash/ScHash.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConstantTime.h"
#include "crypto/ScConsts.h"
#include "crypto/SecureMemory.h"

namespace halvik {

// ---- TBlockHash -------------------------------------------------------------------

TBlockHash::~TBlockHash() {
    // Derived destructors run before this one and wipe their own chaining state; the unprocessed
    // tail of the message is cleared here.
    SecureWipe(FBuffer);
}

// FByteCount also gives the fill level of FBuffer, so zeroing it drops pending bytes along with
// the message length. The Initialize methods call this before loading their starting state.
void TBlockHash::ResetBuffer() {
    FByteCount = 0;
    SecureWipe(FBuffer);
}

// Tops up a partly filled buffer, compresses whole blocks directly from the caller's memory, then
// keeps the remainder. With 64-byte blocks, 10 bytes buffered and 150 arriving, 54 complete the
// first block, 64 go straight through and 32 stay buffered. The count is then 160, and 160 % 64
// gives that same 32.
void TBlockHash::HashCore(std::span<const uint8_t> data) {
    // An empty span may carry a null pointer, which must not reach memcpy even with a zero length.
    if (data.empty()) {
        return;
    }
    const uint8_t* p = data.data();
    size_t count = data.size();
    // Has to be taken before FByteCount grows, since it is the offset at which the new bytes join
    // the old ones.
    const size_t buffered = static_cast<size_t>(FByteCount % FBlockSize);
    FByteCount += count;
    if (buffered > 0) {
        const size_t room = FBlockSize - buffered;
        // Strictly less: input that exactly fills the block is compressed at once. The buffer is
        // therefore never left full, and PadWithLength can count on one free byte.
        if (count < room) {
            std::memcpy(FBuffer.data() + buffered, p, count);
            return;
        }
        std::memcpy(FBuffer.data() + buffered, p, room);
        CompressBlocks(FBuffer.data(), 1);
        p += room;
        count -= room;
    }
    const size_t blocks = count / FBlockSize;
    if (blocks > 0) {
        CompressBlocks(p, blocks);
        p += blocks * FBlockSize;
        count -= blocks * FBlockSize;
    }
    if (count > 0) {
        // Either the buffer was empty or its block has just been compressed, so the remainder
        // starts at offset 0.
        std::memcpy(FBuffer.data(), p, count);
    }
}

// Ends the message with 0x80, zeros and the bit count, compressing one or two blocks. FByteCount
// and the chaining state are not reset, so a hash needs Initialize before it takes another
// message.
void TBlockHash::PadWithLength(bool bigEndian, size_t lengthFieldSize) {
    const size_t buffered = static_cast<size_t>(FByteCount % FBlockSize);
    const uint64_t bitCountLow = FByteCount << 3;
    // The three bits that the shift by 3 pushes out of the low word: 2^61 bytes give a low word of
    // 0 and a high word of 1.
    const uint64_t bitCountHigh = FByteCount >> 61;
    FBuffer[buffered] = 0x80;
    // Clears what an earlier block left behind the marker; the length is zero when the marker took
    // the last byte.
    std::memset(FBuffer.data() + buffered + 1, 0, FBlockSize - buffered - 1);
    // With 64-byte blocks and an 8-byte field, 55 buffered bytes still fit (56 > 56 is false),
    // while 56 do not: that block goes out without a length and a zeroed one follows.
    if (buffered + 1 > FBlockSize - lengthFieldSize) {
        CompressBlocks(FBuffer.data(), 1);
        std::memset(FBuffer.data(), 0, FBlockSize);
    }
    uint8_t* tail = FBuffer.data() + FBlockSize - 8;
    if (bigEndian) {
        StoreBE64(tail, bitCountLow);
        // A 16-byte field puts the high word first, directly below the low one. With 8 bytes the
        // high bits are dropped.
        if (lengthFieldSize == 16) {
            StoreBE64(tail - 8, bitCountHigh);
        }
    } else {
        StoreLE64(tail, bitCountLow);
    }
    CompressBlocks(FBuffer.data(), 1);
}

// Finishes a message whose true length is hidden. It compresses as many blocks as the longest
// possible message needs, captures the state after the block where the real message would end, and
// writes the digest from that copy. Memory accesses and loop counts depend on public sizes alone.
void TBlockHash::FinalSecretLength(std::span<const uint8_t> data, size_t length, std::span<uint8_t> digest) {
    const TStateLayout layout = StateLayout();
    // length is secret and only ever enters masks: a value above data.size() gives a
    // meaningless digest but reads nothing outside data.
    if (layout.Bytes.empty() || digest.size() < GetDigestLength()) {
        // An empty layout is refused because the intermediate states could not be captured without
        // access to the state's bytes.
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    // Bytes already compressed and bytes waiting in the buffer are public; the message goes
    // on with length bytes of data, then 0x80, zeros and the bit count in the last
    // lengthField bytes of the block where it fits.
    const size_t block = FBlockSize;
    // 128-byte blocks carry a 16-byte length field, the others handled here an 8-byte one, as in
    // PadWithLength.
    const size_t lengthField = block == 128 ? 16 : 8;
    const size_t buffered = static_cast<size_t>(FByteCount % block);
    const size_t maxLength = data.size();
    // Rounds up for the longest message: with nothing buffered and 64-byte blocks, 55 bytes of
    // data need (55 + 1 + 8 + 63) / 64 = 1 block and 56 need 2.
    const size_t blocks = (buffered + maxLength + 1 + lengthField + block - 1) / block;
    const size_t blockShift = block == 128 ? 7 : 6;
    // Index of the block that ends in the length field: 55 bytes give 63 >> 6 = 0, and 56 give 64
    // >> 6 = 1, the same boundary that PadWithLength uses.
    const size_t lastBlock = (buffered + length + lengthField) >> blockShift;  // secret; no division
    const uint64_t bitCount = (FByteCount + length) << 3;                // secret
    std::array<uint8_t, 16> lengthBytes{};
    if (layout.BigEndian) {
        // Right-aligned in the field, so the upper half of a 16-byte field stays zero.
        StoreBE64(lengthBytes.data() + lengthField - 8, bitCount);
    } else {
        StoreLE64(lengthBytes.data(), bitCount);
    }
    std::array<uint8_t, 128> work{};
    std::array<uint8_t, 64> chosen{};
    const size_t stateSize = layout.Bytes.size();
    for (size_t j = 0; j < blocks; ++j) {
        for (size_t i = 0; i < block; ++i) {
            const size_t p = j * block + i;
            uint8_t b;
            // Buffered bytes number less than a block, so this branch is taken in the first block
            // only, and its condition is public.
            if (p < buffered) {
                b = FBuffer[p];
            } else {
                const size_t q = p - buffered;
                // This bound is public too. Positions past the data read as zero, and the masks
                // below decide what is kept without a branch on length.
                const uint8_t d = q < maxLength ? data[q] : 0;
                b = static_cast<uint8_t>((d & CtLessMask(q, length)) | (0x80 & CtEqualMask(q, length)));
            }
            // The position test is public, but whether the length bytes replace the message bytes
            // is secret, hence the select. In other blocks these positions keep their message
            // bytes.
            if (i >= block - lengthField) {
                b = CtSelect(CtEqualMask(j, lastBlock), lengthBytes[i - (block - lengthField)], b);
            }
            work[i] = b;
        }
        // Runs for the blocks after the real end as well. They spoil the live state, which is why
        // the wanted one is copied out.
        CompressBlocks(work.data(), 1);
        const uint8_t take = CtEqualMask(j, lastBlock);
        // Touches the whole state after each block, whether or not it is taken, so the access
        // pattern does not show which block was last.
        for (size_t k = 0; k < stateSize; ++k) {
            chosen[k] = CtSelect(take, layout.Bytes[k], chosen[k]);
        }
    }
    // The digest is the chosen state's words in the hash's byte order.
    const size_t digestLength = GetDigestLength();
    // The state is held as native integers, so bytes are extracted by shifting rather than copied.
    // For big-endian 4-byte words, digest byte 5 is in word 1 at index 1, giving a shift of 8 * (4
    // - 1 - 1) = 16.
    for (size_t k = 0; k < digestLength; ++k) {
        const size_t word = k / layout.WordSize;
        const size_t index = k % layout.WordSize;
        uint64_t value = 0;
        if (layout.WordSize == 4) {
            uint32_t w;
            std::memcpy(&w, chosen.data() + 4 * word, 4);
            value = w;
        } else {
            std::memcpy(&value, chosen.data() + 8 * word, 8);
        }
        const size_t shift = layout.BigEndian ? 8 * (layout.WordSize - 1 - index) : 8 * index;
        digest[k] = static_cast<uint8_t>(value >> shift);
    }
    SecureWipe(work);
    SecureWipe(chosen);
    // The buffer is gone and the live state has run past the message, so Initialize must come
    // before further use.
    SecureWipe(FBuffer);
}

// ---- MD2 --------------------------------------------------------------------------

namespace {

// RFC 1319: permutation of 0..255 built from the digits of pi.
constexpr uint8_t Md2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243,
    192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,
    103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142,
    187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179,
    72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184, 56,  210, 150, 164, 125, 182,
    118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101,
    230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,  44,  83,  13,  110,
    133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193, 171, 250,
    36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

}  // namespace

THash_MD2::THash_MD2() : TBlockHash(16) {
    Initialize();
}

THash_MD2::~THash_MD2() {
    SecureWipe(FX);
    SecureWipe(FChecksum);
}

// MD2 starts from an all-zero state and checksum; both must be cleared, since both feed the
// digest.
void THash_MD2::Initialize() {
    ResetBuffer();
    FX.fill(0);
    FChecksum.fill(0);
}

std::unique_ptr<THashAlgorithm> THash_MD2::CreateNew() const {
    return std::make_unique<THash_MD2>();
}
// Copies the object in its current condition, so a hash stopped in mid-message can be continued
// separately. CreateNew starts from nothing instead.
std::unique_ptr<THashAlgorithm> THash_MD2::Clone() const {
    return std::make_unique<THash_MD2>(*this);
}

void THash_MD2::CompressBlocks(const uint8_t* data, size_t count) {
    for (size_t b = 0; b < count; ++b, data += 16) {
        // The checksum chains through L; RFC 1319 erratum: C[j] ^= S[M[j] ^ L].
        uint8_t l = FChecksum[15];
        for (size_t j = 0; j < 16; ++j) {
            FChecksum[j] ^= Md2S[data[j] ^ l];
            l = FChecksum[j];
        }
        // FX is three 16-byte parts: the running state, the message block, and the XOR of the two.
        // The first part is read here before the rounds change it.
        for (size_t j = 0; j < 16; ++j) {
            FX[16 + j] = data[j];
            FX[32 + j] = static_cast<uint8_t>(FX[16 + j] ^ FX[j]);
        }
        uint8_t t = 0;
        // t carries from byte to byte and from round to round, so the bytes have to be processed
        // strictly in sequence.
        for (size_t round = 0; round < 18; ++round) {
            for (size_t k = 0; k < 48; ++k) {
                FX[k] ^= Md2S[t];
                t = FX[k];
            }
            // The cast keeps the sum modulo 256, so t remains a valid index into the table.
            t = static_cast<uint8_t>(t + round);
        }
    }
}

void THash_MD2::HashFinal(std::span<uint8_t> digest) {
    const size_t buffered = static_cast<size_t>(FByteCount % 16);
    // The pad value equals the pad length: 13 buffered bytes get three bytes of 3, and an exact
    // multiple of 16 gets a full block of 16s. Some padding is therefore always added.
    const uint8_t pad = static_cast<uint8_t>(16 - buffered);
    std::memset(FBuffer.data() + buffered, pad, pad);
    CompressBlocks(FBuffer.data(), 1);
    // The checksum block is compressed as message data, which also updates the checksum;
    // that no longer matters once the digest is taken.
    const std::array<uint8_t, 16> checksum = FChecksum;
    // The copy matters: CompressBlocks rewrites FChecksum before it has finished reading its
    // input, so passing the member itself would feed altered bytes into FX.
    CompressBlocks(checksum.data(), 1);
    // The digest is the first 16 bytes of FX, so the span must not be longer than that.
    std::memcpy(digest.data(), FX.data(), digest.size());
}

// ---- MD4 and MD5 ------------------------------------------------------------------

THash_MD4::THash_MD4() : TBlockHash(64) {
    Initialize();
}

THash_MD4::~THash_MD4() {
    SecureWipe(FState.data(), sizeof(FState));
}

void THash_MD4::Initialize() {
    ResetBuffer();
    FState = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
}

std::unique_ptr<THashAlgorithm> THash_MD4::CreateNew() const {
    return std::make_unique<THash_MD4>();
}
std::unique_ptr<THashAlgorithm> THash_MD4::Clone() const {
    return std::make_unique<THash_MD4>(*this);
}
std::unique_ptr<THashAlgorithm> THash_MD5::CreateNew() const {
    return std::make_unique<THash_MD5>();
}
std::unique_ptr<THashAlgorithm> THash_MD5::Clone() const {
    return std::make_unique<THash_MD5>(*this);
}

// PadWithLength must run first, as it compresses the final block or two into FState. The words
// then go out in little-endian order, and a span shorter than 16 bytes receives a truncated
// digest.
void THash_MD4::HashFinal(std::span<uint8_t> digest) {
    PadWithLength(false, 8);
    uint8_t out[16];
    for (size_t i = 0; i < 4; ++i) {
        StoreLE32(out + 4 * i, FState[i]);
    }
    std::memcpy(digest.data(), out, digest.size());
}

namespace {

inline uint32_t Rotl(uint32_t v, int n) {
    return std::rotl(v, n);
}

}  // namespace

namespace {

// Bitwise choice: where a bit of x is set the result takes y, elsewhere z.
inline uint32_t Md4F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
// Bitwise majority: a result bit is set when at least two of the inputs have it set.
inline uint32_t Md4G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}
inline uint32_t Md4H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}

}  // namespace

void THash_MD4::CompressBlocks(const uint8_t* data, size_t count) {
    // RFC 1320 section 3.4, with the four words kept in locals.
    for (size_t b = 0; b < count; ++b, data += 64) {
        uint32_t x[16];
        for (size_t i = 0; i < 16; ++i) {
            x[i] = LoadLE32(data + 4 * i);
        }
        uint32_t a = FState[0], bb = FState[1], c = FState[2], d = FState[3];
        // Four steps per pass, with the word being updated moving through a, d, c, bb. After four
        // steps the roles are back in place, so no values need shuffling.
        for (int i = 0; i < 16; i += 4) {
            a = Rotl(a + Md4F(bb, c, d) + x[i], 3);
            d = Rotl(d + Md4F(a, bb, c) + x[i + 1], 7);
            c = Rotl(c + Md4F(d, a, bb) + x[i + 2], 11);
            bb = Rotl(bb + Md4F(c, d, a) + x[i + 3], 19);
        }
        // The second round walks the message by columns: i = 1 uses words 1, 5, 9 and 13.
        for (int i = 0; i < 4; ++i) {
            a = Rotl(a + Md4G(bb, c, d) + x[i] + 0x5a827999u, 3);
            d = Rotl(d + Md4G(a, bb, c) + x[i + 4] + 0x5a827999u, 5);
            c = Rotl(c + Md4G(d, a, bb) + x[i + 8] + 0x5a827999u, 9);
            bb = Rotl(bb + Md4G(c, d, a) + x[i + 12] + 0x5a827999u, 13);
        }
        // Third-round word order: with the offsets 0, 8, 4, 12 below, k = 2 uses words 2, 10, 6
        // and 14.
        constexpr int Order3[4] = {0, 2, 1, 3};
        for (int k : Order3) {
            a = Rotl(a + Md4H(bb, c, d) + x[k] + 0x6ed9eba1u, 3);
            d = Rotl(d + Md4H(a, bb, c) + x[k + 8] + 0x6ed9eba1u, 9);
            c = Rotl(c + Md4H(d, a, bb) + x[k + 4] + 0x6ed9eba1u, 11);
            bb = Rotl(bb + Md4H(c, d, a) + x[k + 12] + 0x6ed9eba1u, 15);
        }
        // Adding the block's result to the previous state chains the blocks together.
        FState[0] += a;
        FState[1] += bb;
        FState[2] += c;
        FState[3] += d;
    }
}

namespace {

// RFC 1321: T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t Md5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation amounts by step; each row of four repeats four times within a round, matching the four
// steps Md5Round takes per pass.
constexpr int Md5R[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

// Message word used by step i (RFC 1321 3.4: i, 5i + 1, 3i + 5, 7i, all mod 16).
constexpr int Md5Word(int i) {
    // Step 17 takes word 86 % 16 = 6, step 33 word 104 % 16 = 8, and step 49 word 343 % 16 = 7.
    return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

template <int Round>
inline uint32_t Md5Fn(uint32_t x, uint32_t y, uint32_t z) {
    // Round is a template argument, so the choice is settled at compile time and the step loop has
    // no branch for it.
    if constexpr (Round == 0) {
        return (x & y) | (~x & z);
    } else if constexpr (Round == 1) {
        return (x & z) | (y & ~z);
    } else if constexpr (Round == 2) {
        return x ^ y ^ z;
    } else {
        return y ^ (x | ~z);
    }
}

// The sixteen steps of one round, four at a time with the words rotating in locals.
template <int Round>
inline void Md5Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x) {
    // i runs over the global step number, 16 to 31 for Round 1, because the tables and Md5Word are
    // indexed across all 64 steps. Each line uses the word just computed by the line above, so
    // their order is fixed.
    for (int i = 16 * Round; i < 16 * Round + 16; i += 4) {
        a = b + Rotl(a + Md5Fn<Round>(b, c, d) + x[Md5Word(i)] + Md5T[i], Md5R[i]);
        d = a + Rotl(d + Md5Fn<Round>(a, b, c) + x[Md5Word(i + 1)] + Md5T[i + 1], Md5R[i + 1]);
        c = d + Rotl(c + Md5Fn<Round>(d, a, b) + x[Md5Word(i + 2)] + Md5T[i + 2], Md5R[i + 2]);
        b = c + Rotl(b + Md5Fn<Round>(c, d, a) + x[Md5Word(i + 3)] + Md5T[i + 3], Md5R[i + 3]);
    }
}

}  // namespace

// Works on the same four-word layout and little-endian message words as THash_MD4::CompressBlocks,
// with four rounds in place of three.
void THash_MD5::CompressBlocks(const uint8_t* data, size_t count) {
    for (size_t blk = 0; blk < count; ++blk, data += 64) {
        uint32_t x[16];
        for (size_t i = 0; i < 16; ++i) {
            x[i] = LoadLE32(data + 4 * i);
        }
        uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
        // The rounds update a to d through references, so they must run in this order, each
        // continuing from the last.
        Md5Round<0>(a, b, c, d, x);
        Md5Round<1>(a, b, c, d, x);
        Md5Round<2>(a, b, c, d, x);
        Md5Round<3>(a, b, c, d, x);
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
    }
}

}  // namespace halvik
