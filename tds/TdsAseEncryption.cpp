/*
 * Turns a password into 32 encrypted bytes. EncryptPassword spreads it over a block and hands each
 * 8-byte quarter to EncryptPart, which encrypts it nine times in a row, each time with a key from
 * KeyTableEntry expanded by MakeSubkeys. The only shared state is a constant table, built once on
 * first use and not changed afterwards. DecryptBlock reverses a single EncryptBlock and takes no
 * part in the password path.
 */
#include "tds/TdsAseEncryption.h"

#include <algorithm>

#include "crypto/SecureMemory.h"

namespace halvik::aseencryption {

namespace {

uint8_t Rot2(uint8_t x) {
    // The arithmetic runs in int, so the cast is what drops the bits above the byte: 0x81 gives
    // 0x206 and then 0x06.
    return static_cast<uint8_t>((x << 2) | (x >> 6));
}
uint8_t S0(uint8_t a, uint8_t b) {
    return Rot2(static_cast<uint8_t>(a + b));
}
uint8_t S1(uint8_t a, uint8_t b) {
    return Rot2(static_cast<uint8_t>(a + b + 1));
}

// The middle bytes come first because each later step uses finished ones: f2 needs the new f1, f0
// needs f1 and f3 needs f2.
std::array<uint8_t, 4> F(const uint8_t* a, const std::array<uint8_t, 2>& b) {
    uint8_t f1 = static_cast<uint8_t>(a[1] ^ b[0] ^ a[0]);
    uint8_t f2 = static_cast<uint8_t>(a[2] ^ b[1] ^ a[3]);
    f1 = S1(f1, f2);
    f2 = S0(f2, f1);
    const uint8_t f0 = S0(a[0], f1);
    const uint8_t f3 = S1(a[3], f2);
    return {f0, f1, f2, f3};
}

// The constant table the key table is derived from: 256 rows of 4 FEAL keys, filled from a
// fixed 64-bit generator (splitmix64) so that both sides of the exchange build the same one.
struct TConstantTable {
    std::array<std::array<TFealBlock, 4>, 256> Rows{};
    TConstantTable() {
        uint64_t state = 0x5A5E0E11C0DE1A5EULL;
        for (auto& row : Rows) {
            for (auto& entry : row) {
                state += 0x9E3779B97F4A7C15ULL;
                uint64_t z = state;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
                z ^= z >> 31;
                for (size_t i = 0; i < 8; ++i) {
                    // Taking bytes by shifting, lowest first, gives the same table whatever the
                    // byte order of the machine.
                    entry[i] = static_cast<uint8_t>(z >> (8 * i));
                }
            }
        }
    }
};

const TConstantTable& Constants() {
    static const TConstantTable table;
    return table;
}

// Needs a key of at least 8 bytes, which EncryptPassword has checked. The `% 254 + 2` keeps rows
// within 2..255: for i = 7 and a key byte of 200, 207 * 3 = 621, which leaves 113 and picks row
// 115.
TFealBlock EncryptPart(const uint8_t* part, std::span<const uint8_t> key, int column) {
    TFealBlock x;
    std::copy(part, part + 8, x.begin());
    TFealBlock k = KeyTableEntry(key[0] % 254 + 2, column);
    TFealSubkeys subkeys = MakeSubkeys(k);
    x = EncryptBlock(x, subkeys);
    for (int i = 0; i < 8; ++i) {
        k = KeyTableEntry((key[static_cast<size_t>(i)] + i) * 3 % 254 + 2, column);
        subkeys = MakeSubkeys(k);
        x = EncryptBlock(x, subkeys);
    }
    SecureWipe(subkeys.data(), sizeof(subkeys));
    return x;
}

}  // namespace

std::array<uint8_t, 4> FK(std::span<const uint8_t, 4> a, std::span<const uint8_t, 4> b) {
    const uint8_t k1 = S1(static_cast<uint8_t>(a[0] ^ a[1]), static_cast<uint8_t>(a[2] ^ a[3] ^ b[0]));
    const uint8_t k2 = S0(static_cast<uint8_t>(a[2] ^ a[3]), static_cast<uint8_t>(k1 ^ b[1]));
    const uint8_t k0 = S0(a[0], static_cast<uint8_t>(k1 ^ b[2]));
    const uint8_t k3 = S1(a[3], static_cast<uint8_t>(k2 ^ b[3]));
    return {k0, k1, k2, k3};
}

// Each round makes 4 bytes, that is two subkeys. EncryptBlock uses subkeys 0-7 in its rounds, 8-11
// on the input and 12-15 on the output.
TFealSubkeys MakeSubkeys(std::span<const uint8_t, 8> key) {
    std::array<uint8_t, 4> a{key[0], key[1], key[2], key[3]};
    std::array<uint8_t, 4> b{key[4], key[5], key[6], key[7]};
    TFealSubkeys out{};
    for (size_t r = 0; r < 8; ++r) {
        const std::array<uint8_t, 4> t = a;
        a = b;
        b = FK(t, b);
        out[2 * r] = {b[0], b[1]};
        out[2 * r + 1] = {b[2], b[3]};
    }
    return out;
}

TFealBlock EncryptBlock(const TFealBlock& block, const TFealSubkeys& k) {
    uint8_t l[4], r[4];
    for (size_t i = 0; i < 4; ++i) {
        // `i / 2` picks the subkey and `i % 2` its byte, so i = 3 uses k[9][1].
        l[i] = static_cast<uint8_t>(block[i] ^ k[8 + i / 2][i % 2]);
        r[i] = static_cast<uint8_t>(block[4 + i] ^ k[10 + i / 2][i % 2]);
    }
    for (size_t i = 0; i < 4; ++i) {
        r[i] ^= l[i];
    }
    for (size_t round = 0; round < 8; ++round) {
        // F must see all of `r` before the loop below overwrites it.
        const std::array<uint8_t, 4> f = F(r, k[round]);
        for (size_t i = 0; i < 4; ++i) {
            const uint8_t nl = r[i];
            r[i] = static_cast<uint8_t>(l[i] ^ f[i]);
            l[i] = nl;
        }
    }
    TFealBlock out;
    for (size_t i = 0; i < 4; ++i) {
        // The right half is written first, and the left half is masked with `r` before its subkey
        // is applied.
        out[i] = static_cast<uint8_t>(r[i] ^ k[12 + i / 2][i % 2]);
        out[4 + i] = static_cast<uint8_t>(l[i] ^ r[i] ^ k[14 + i / 2][i % 2]);
    }
    return out;
}

// Takes the same subkeys as EncryptBlock, in the same layout. `r` is recovered first because `l`
// was masked with it; F is only run forwards, so it needs no inverse.
TFealBlock DecryptBlock(const TFealBlock& block, const TFealSubkeys& k) {
    uint8_t l[4], r[4];
    for (size_t i = 0; i < 4; ++i) {
        r[i] = static_cast<uint8_t>(block[i] ^ k[12 + i / 2][i % 2]);
        l[i] = static_cast<uint8_t>(block[4 + i] ^ k[14 + i / 2][i % 2] ^ r[i]);
    }
    // Runs from 7 down to 0; the test comes before the decrement takes effect, so the unsigned
    // counter is not used after wrapping.
    for (size_t round = 8; round-- > 0;) {
        // (l, r) was (r0, l0 ^ F(r0)): r0 = l, l0 = r ^ F(l).
        const std::array<uint8_t, 4> f = F(l, k[round]);
        for (size_t i = 0; i < 4; ++i) {
            const uint8_t pr = l[i];
            l[i] = static_cast<uint8_t>(r[i] ^ f[i]);
            r[i] = pr;
        }
    }
    TFealBlock out;
    for (size_t i = 0; i < 4; ++i) {
        r[i] ^= l[i];
        out[i] = static_cast<uint8_t>(l[i] ^ k[8 + i / 2][i % 2]);
        out[4 + i] = static_cast<uint8_t>(r[i] ^ k[10 + i / 2][i % 2]);
    }
    return out;
}

// Reads rows `row - 1` and `row` without a range check, so `row` must be 1..255 and `column` 0..3.
TFealBlock KeyTableEntry(int row, int column) {
    const auto& c = Constants().Rows;
    TFealBlock out;
    const size_t b = static_cast<size_t>(row);
    const size_t col = static_cast<size_t>(column);
    for (size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(c[b - 1][col][i] ^ c[b][col][i]);
    }
    return out;
}

std::array<uint8_t, BlockSize> SpreadPassword(std::span<const uint8_t> key, std::span<const uint8_t> password) {
    std::array<uint8_t, BlockSize> block;
    block.fill(0x5C);
    const size_t n = std::min(password.size(), MaxPasswordBytes);
    for (size_t j = 0; j < n; ++j) {
        // With key[0] = 250 the start is 26, so a 10-byte password fills positions 26-31 and then
        // 0-3. The key must not be empty.
        block[(j + key[0]) % BlockSize] = password[j];
    }
    return block;
}

int32_t EncryptPassword(std::span<const uint8_t> key, std::span<const uint8_t> password,
                        std::span<uint8_t, BlockSize> output) {
    if (key.size() != 8) {
        return 0;
    }
    std::array<uint8_t, BlockSize> block = SpreadPassword(key, password);
    for (int c = 0; c < 4; ++c) {
        // `c` selects both the quarter and the table column, so equal quarters are encrypted under
        // different columns.
        const TFealBlock x = EncryptPart(block.data() + 8 * c, key, c);
        std::copy(x.begin(), x.end(), output.begin() + 8 * c);
    }
    SecureWipe(block);
    // A 40-byte password returns 40 although only its first 30 bytes were used. An empty one also
    // returns 0, but with the output written.
    return static_cast<int32_t>(password.size());
}

}  // namespace halvik::aseencryption
