// RC2 (RFC 2268) and RC4. Both index tables by key-dependent data; they serve legacy
// key formats (PKCS#12) and legacy TLS suites only.
#include "crypto/cipher/ScCipher.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace halvik {

namespace {

// PITABLE of RFC 2268 section 2: a permutation of 0..255 from the digits of pi.
constexpr uint8_t Rc2Pi[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

inline uint16_t Rotl16(uint16_t v, int n) {
    // The shift is done in int after promotion, and the cast drops the bits above 16. Callers pass
    // the rotations 1, 2, 3 and 5.
    return static_cast<uint16_t>((v << n) | (v >> (16 - n)));
}
inline uint16_t Rotr16(uint16_t v, int n) {
    return static_cast<uint16_t>((v >> n) | (v << (16 - n)));
}

// Rotation for each of the four words, indexed by word position; the mix and unmix steps must use
// the same entry.
constexpr int Rc2Shifts[4] = {1, 2, 3, 5};

}  // namespace

// Keys of 1 to 128 bytes in whole bytes, so the 128-byte buffer in ExpandKey holds the longest
// key.
TCipher_RC2::TCipher_RC2() : TSymmetricAlgorithm(8, TKeySizes{1024, 8, 8}) {}

TCipher_RC2::~TCipher_RC2() {
    TCipher_RC2::WipeContext();
}

void TCipher_RC2::WipeContext() {
    SecureWipe(FK.data(), sizeof(FK));
}

void TCipher_RC2::ExpandKey(std::span<const uint8_t> key) {
    if (FEffectiveBits == 0) {
        FEffectiveBits = static_cast<int>(key.size() * 8);
    }
    uint8_t l[128] = {};
    const size_t t = key.size();
    std::memcpy(l, key.data(), t);
    for (size_t i = t; i < 128; ++i) {
        // Stretches the key to 128 bytes, each new byte depending on the one before and the one t
        // places back; the cast makes the sum wrap at 256. With an 8-byte key, l[8] comes from
        // l[7] + l[0]. A 128-byte key skips the loop.
        l[i] = Rc2Pi[static_cast<uint8_t>(l[i - 1] + l[i - t])];
    }
    const int t8 = (FEffectiveBits + 7) / 8;
    // Keeps only the effective bits of the top byte. For 64 effective bits t8 is 8 and tm is 255;
    // for 63 bits t8 is still 8 but tm is 255 % 128 = 127.
    const uint8_t tm = static_cast<uint8_t>(255 % (1 << (8 + FEffectiveBits - 8 * t8)));
    l[128 - t8] = Rc2Pi[l[128 - t8] & tm];
    // Rewrites the lower bytes from the last t8 bytes, so the whole schedule depends on no more
    // than the effective bits. With t8 = 8 it starts at l[119], made from l[120] and l[127], and
    // must run downwards.
    for (int i = 127 - t8; i >= 0; --i) {
        l[i] = Rc2Pi[l[i + 1] ^ l[i + t8]];
    }
    for (size_t i = 0; i < 64; ++i) {
        FK[i] = static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
    }
    SecureWipe(l, sizeof(l));
}

// Sixteen mixing rounds use four key words each, so j passes through all 64 entries of FK once. A
// mashing round follows the fifth and the eleventh.
void TCipher_RC2::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, in += 8, out += 8) {
        uint16_t r[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = LoadLE16(in + 2 * i);
        }
        int j = 0;
        auto mix = [&] {
            for (int i = 0; i < 4; ++i) {
                // Indexes wrap modulo 4, so (i + 3) & 3 is the previous word. Its bits select
                // between the other two words: for i = 0, r[3] takes bits from r[2] where it is 1
                // and from r[1] where it is 0.
                const uint16_t sum = static_cast<uint16_t>(r[i] + FK[j] + (r[(i + 3) & 3] & r[(i + 2) & 3]) +
                                                           (~r[(i + 3) & 3] & r[(i + 1) & 3]));
                r[i] = Rotl16(sum, Rc2Shifts[i]);
                ++j;
            }
        };
        auto mash = [&] {
            for (int i = 0; i < 4; ++i) {
                // The low six bits of the previous word choose the key word, so mashing leaves j
                // alone.
                r[i] = static_cast<uint16_t>(r[i] + FK[r[(i + 3) & 3] & 63]);
            }
        };
        for (int k = 0; k < 5; ++k) {
            mix();
        }
        mash();
        for (int k = 0; k < 6; ++k) {
            mix();
        }
        mash();
        for (int k = 0; k < 5; ++k) {
            mix();
        }
        for (int i = 0; i < 4; ++i) {
            StoreLE16(out + 2 * i, r[i]);
        }
    }
}

void TCipher_RC2::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, in += 8, out += 8) {
        uint16_t r[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = LoadLE16(in + 2 * i);
        }
        // Starts at the last key word and counts down, taking the words in the reverse of the
        // order EncryptBlocks used.
        int j = 63;
        auto unmix = [&] {
            // Words are undone from 3 to 0, so the neighbours read in each step hold the values
            // they had when that word was mixed. The rotation is reversed before the subtraction
            // because it was applied last.
            for (int i = 3; i >= 0; --i) {
                const uint16_t rotated = Rotr16(r[i], Rc2Shifts[i]);
                r[i] = static_cast<uint16_t>(rotated - FK[j] - (r[(i + 3) & 3] & r[(i + 2) & 3]) -
                                             (~r[(i + 3) & 3] & r[(i + 1) & 3]));
                --j;
            }
        };
        auto unmash = [&] {
            for (int i = 3; i >= 0; --i) {
                r[i] = static_cast<uint16_t>(r[i] - FK[r[(i + 3) & 3] & 63]);
            }
        };
        for (int k = 0; k < 5; ++k) {
            unmix();
        }
        unmash();
        for (int k = 0; k < 6; ++k) {
            unmix();
        }
        unmash();
        for (int k = 0; k < 5; ++k) {
            unmix();
        }
        for (int i = 0; i < 4; ++i) {
            StoreLE16(out + 2 * i, r[i]);
        }
    }
}

// ---- RC4 --------------------------------------------------------------------------

TCipher_RC4::TCipher_RC4() : TSymmetricAlgorithm(32, TKeySizes{2048, 40, 8}) {}

TCipher_RC4::~TCipher_RC4() {
    TCipher_RC4::WipeContext();
}

void TCipher_RC4::WipeContext() {
    SecureWipe(FS);
    // FSavedS is the state right after key setup and can reproduce the key stream, so it is wiped
    // along with FS.
    SecureWipe(FSavedS);
    FI = 0;
    FJ = 0;
}

void TCipher_RC4::ExpandKey(std::span<const uint8_t> key) {
    for (int i = 0; i < 256; ++i) {
        FS[i] = static_cast<uint8_t>(i);
    }
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // A short key is repeated over the 256 steps. The modulus needs a non-empty key, which the
        // 40-bit minimum checked in SetKey guarantees.
        j = static_cast<uint8_t>(j + FS[i] + key[i % key.size()]);
        std::swap(FS[i], FS[j]);
    }
    // Kept so that Reset can go back to the start of the key stream without the key.
    FSavedS = FS;
    FI = 0;
    FJ = 0;
}

void TCipher_RC4::Reset() {
    TSymmetricAlgorithm::Reset();
    FS = FSavedS;
    FI = 0;
    FJ = 0;
}

// Position is carried in FI, FJ and FS from call to call, so 3 bytes followed by 5 give the same
// output as 8 at once.
void TCipher_RC4::XorKeyStream(uint8_t* data, size_t length) {
    uint8_t i = FI, j = FJ;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + FS[i]);
        std::swap(FS[i], FS[j]);
        data[n] ^= FS[static_cast<uint8_t>(FS[i] + FS[j])];
    }
    FI = i;
    FJ = j;
}

void TCipher_RC4::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    // The input is copied first and then changed in place; memmove allows the two ranges to
    // overlap.
    if (in != out) {
        std::memmove(out, in, blocks * FBlockSize);
    }
    XorKeyStream(out, blocks * FBlockSize);
}

void TCipher_RC4::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    // XOR with the same key stream undoes itself, provided the state stands where it stood for the
    // encryption.
    EncryptBlocks(in, out, blocks);
}

}  // namespace halvik
