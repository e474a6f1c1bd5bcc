// DES (FIPS 46-3) and triple DES (NIST SP 800-67, keying options 1 and 2). The S-boxes
// are folded with the P permutation into eight 64-entry tables built at compile time,
// and the initial and final permutations into byte-indexed tables; the lookups are
// indexed by secret data, as in every table-driven DES. DES serves legacy formats only.
#include "crypto/cipher/ScCipher.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace halvik {

namespace {

// Bit positions count from 1 at the most significant bit, as the standard numbers them.
constexpr uint8_t IP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7,
};
// MakeDesTables runs each S-box entry through this table, so the round loop in Crypt has no
// separate P step.
constexpr uint8_t P[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};
// Positions 8, 16, 24 and so on up to 64 do not occur here, so the low bit of each key byte (its
// parity bit) has no effect on the schedule. The first 28 entries fill C, the last 28 fill D.
constexpr uint8_t PC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// The first 24 entries draw on C and the other 24 on D. Eight of the 56 positions (9, 18, 22, 25,
// 35, 38, 43 and 54) are left out, which gives 48-bit subkeys.
constexpr uint8_t PC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// Left rotations of C and D before each subkey is taken. They add up to 28, the width of a half,
// so both halves end where they began.
constexpr uint8_t Shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box holds its four rows of 16 end to end, so an entry sits at row * 16 + column.
constexpr uint8_t SBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Applies a permutation given as 1-based source positions of an inWidth-bit value.
constexpr uint64_t Permute(uint64_t value, const uint8_t* table, int outWidth, int inWidth) {
    uint64_t out = 0;
    for (int i = 0; i < outWidth; ++i) {
        // Output bits are appended from the most significant down. With inWidth 64, position 1
        // shifts by 63 and picks the top bit. The result is right-aligned in outWidth bits.
        out = (out << 1) | ((value >> (inWidth - table[i])) & 1);
    }
    return out;
}

struct TDesTables {
    uint32_t SP[8][64];       // S-box i of a 6-bit group, already through P
    uint64_t IPByte[8][256];  // IP of byte k of the block (k = 0 most significant)
    uint64_t FPByte[8][256];  // final permutation, likewise
};

constexpr TDesTables MakeDesTables() {
    TDesTables t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // Outer bits pick the row, the middle four the column.
            const int row = ((v >> 4) & 2) | (v & 1);
            // For v = 37 (100101 in binary) the row is 3 and the column 2, which is entry 50 of
            // the box; in the first box that is 8.
            const int column = (v >> 1) & 15;
            const uint64_t sOut = static_cast<uint64_t>(SBoxes[box][row * 16 + column]) << (28 - 4 * box);
            // P only moves bits and the eight nibbles do not overlap, so ORing one entry per box
            // gives the same word as applying P to the joined S-box output.
            t.SP[box][v] = static_cast<uint32_t>(Permute(sOut, P, 32, 32));
        }
    }
    uint8_t fp[64] = {};
    for (int i = 0; i < 64; ++i) {
        // Inverts IP by swapping index and value: IP[0] is 58, so fp[57] becomes 1 and output bit
        // 58 is taken from input bit 1.
        fp[IP[i] - 1] = static_cast<uint8_t>(i + 1);
    }
    for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 256; ++v) {
            const uint64_t block = static_cast<uint64_t>(v) << (56 - 8 * k);
            t.IPByte[k][v] = Permute(block, IP, 64, 64);
            t.FPByte[k][v] = Permute(block, fp, 64, 64);
        }
    }
    return t;
}

constexpr TDesTables Des = MakeDesTables();

// A permutation of a block is the OR of the permutations of its single bytes, so eight lookups
// replace 64 bit moves.
inline uint64_t ByteTablePermute(const uint64_t (&table)[8][256], uint64_t block) {
    uint64_t out = 0;
    for (int k = 0; k < 8; ++k) {
        out |= table[k][(block >> (56 - 8 * k)) & 0xff];
    }
    return out;
}

inline uint32_t Rotr32(uint32_t v, int n) {
    // The mask turns a left shift by 32, which is undefined, into a shift by 0 when n is 0; the
    // result is then v itself.
    return (v >> n) | (v << ((32 - n) & 31));
}

}  // namespace

// Reads exactly 8 bytes from key8. Subkeys are stored right-aligned in encryption order, and Crypt
// walks them backwards to decrypt, so one schedule serves both directions.
void TCipher_1DES::MakeSchedule(const uint8_t* key8, TSchedule& schedule) {
    const uint64_t cd = Permute(LoadBE64(key8), PC1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < Shifts[round]; ++s) {
            // Rotation within 28 bits: the top bit re-enters at the bottom, and the mask removes
            // the copy that moved up to bit 28.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        const uint64_t joined = (static_cast<uint64_t>(c) << 28) | d;
        schedule[round] = Permute(joined, PC2, 48, 56);
    }
}

uint64_t TCipher_1DES::Crypt(uint64_t block, const TSchedule& schedule, bool decrypt) {
    const uint64_t permuted = ByteTablePermute(Des.IPByte, block);
    uint32_t l = static_cast<uint32_t>(permuted >> 32);
    uint32_t r = static_cast<uint32_t>(permuted);
    for (int round = 0; round < 16; ++round) {
        // Decryption is the same Feistel network with the subkeys in reverse order; nothing else
        // in Crypt depends on the direction.
        const uint64_t k = schedule[decrypt ? 15 - round : round];
        uint32_t f = 0;
        for (int box = 0; box < 8; ++box) {
            // Expansion E: group i is bits 4i .. 4i+5 of R (1-based, wrapping at 32).
            const uint32_t group = Rotr32(r, (27 - 4 * box) & 31) & 0x3f;
            // Box 0 uses the top six bits of the 48-bit subkey and box 7 the lowest six. Box 0
            // rotates R right by 27, which yields bits 32, 1, 2, 3, 4 and 5.
            f |= Des.SP[box][group ^ ((k >> (42 - 6 * box)) & 0x3f)];
        }
        const uint32_t next = l ^ f;
        l = r;
        r = next;
    }
    // The halves are joined with R first, which cancels the swap of the last round. Without this,
    // running the rounds with reversed subkeys would not undo an encryption.
    const uint64_t preOutput = (static_cast<uint64_t>(r) << 32) | l;
    return ByteTablePermute(Des.FPByte, preOutput);
}

TCipher_1DES::TCipher_1DES() : TCipher_1DES(TKeySizes{64, 64, 0}) {}

TCipher_1DES::TCipher_1DES(TKeySizes keySizes) : TSymmetricAlgorithm(8, keySizes) {}

// The schedules must be wiped here, because the derived part of the object no longer exists when
// the base destructor runs.
TCipher_1DES::~TCipher_1DES() {
    TCipher_1DES::WipeContext();
}

void TCipher_1DES::WipeContext() {
    // Covers FSchedules as a whole, including the second and third schedules that TCipher_3DES
    // fills.
    SecureWipe(FSchedules.data(), sizeof(FSchedules));
}

void TCipher_1DES::ExpandKey(std::span<const uint8_t> key) {
    MakeSchedule(key.data(), FSchedules[0]);
}

// Each block is loaded in full before its result is stored, so in and out may be the same buffer,
// as CbcEncrypt passes them.
void TCipher_1DES::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        StoreBE64(out + 8 * b, Crypt(LoadBE64(in + 8 * b), FSchedules[0], false));
    }
}

void TCipher_1DES::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        StoreBE64(out + 8 * b, Crypt(LoadBE64(in + 8 * b), FSchedules[0], true));
    }
}

// Sizes run from 128 to 192 bits in steps of 64, so SetKey accepts 16 or 24 bytes and nothing
// between.
TCipher_3DES::TCipher_3DES() : TCipher_1DES(TKeySizes{192, 128, 64}) {}

void TCipher_3DES::ExpandKey(std::span<const uint8_t> key) {
    MakeSchedule(key.data(), FSchedules[0]);
    MakeSchedule(key.data() + 8, FSchedules[1]);
    // A 16-byte key reuses its first half as the third key, so EncryptBlocks and DecryptBlocks
    // need no case for the key length.
    MakeSchedule(key.size() == 24 ? key.data() + 16 : key.data(), FSchedules[2]);
}

void TCipher_3DES::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t x = LoadBE64(in + 8 * b);
        x = Crypt(x, FSchedules[0], false);
        // The middle pass runs in reverse. If all three keys are equal, the first two passes
        // cancel and the result is that of single DES.
        x = Crypt(x, FSchedules[1], true);
        x = Crypt(x, FSchedules[2], false);
        StoreBE64(out + 8 * b, x);
    }
}

void TCipher_3DES::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t x = LoadBE64(in + 8 * b);
        // Undoes EncryptBlocks from the outside in: the schedule used last there comes first here,
        // and each pass runs in the opposite direction.
        x = Crypt(x, FSchedules[2], true);
        x = Crypt(x, FSchedules[1], false);
        x = Crypt(x, FSchedules[0], true);
        StoreBE64(out + 8 * b, x);
    }
}

}  // namespace halvik
