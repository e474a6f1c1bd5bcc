// sccrypt: reads standard input, runs one primitive of the secure stack over it and
// writes the result as lower-case hex and a newline. Used by the tests to compare the
// primitives with independent implementations (coreutils, openssl).
//
//   sccrypt hash ALG
//   sccrypt hmac ALG KEYHEX
//   sccrypt enc|dec CIPHER-MODE KEYHEX [IVHEX]     (no padding; names as openssl enc)
//   sccrypt aead aes-128-gcm|aes-256-gcm|chacha20-poly1305 KEYHEX IVHEX AADHEX
//
// Exit status: 0 on success, 2 on a bad argument, 1 on any other failure.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"

using namespace halvik;

namespace {

// Parses the command line, looks the requested algorithm up in a constant table, reads all of
// standard input, runs the primitive and prints one line of hex. The three tables pair a
// command-line name with a factory function, so an object is built only for the entry chosen.
// Problems with the arguments travel as this type up to main, which turns them into exit status 2,
// while a std::exception gives 1. Arguments are checked before input is read, and output is
// written only once the whole result exists, so a failed computation leaves standard output empty.
struct TBadArgument {
    std::string Message;
};

// Create is a plain function pointer, which lets the table be constexpr; each call returns a new
// object owned by the caller.
struct THashEntry {
    std::string_view Name;
    std::unique_ptr<THashAlgorithm> (*Create)();
};

template <typename H>
std::unique_ptr<THashAlgorithm> Make() {
    return std::make_unique<H>();
}

// The two blake2b names build the same class and so give the same digest.
constexpr THashEntry Hashes[] = {
    {"md2", Make<THash_MD2>},         {"md4", Make<THash_MD4>},         {"md5", Make<THash_MD5>},
    {"sha1", Make<THash_SHA1>},       {"sha224", Make<THash_SHA2_224>}, {"sha256", Make<THash_SHA2_256>},
    {"sha384", Make<THash_SHA2_384>}, {"sha512", Make<THash_SHA2_512>}, {"blake2b512", Make<THash_Blake2b>},
    {"blake2b", Make<THash_Blake2b>},
};

// One class serves several names, so the mode and the key length in the row are what tell, say,
// aes-128-cbc from aes-256-ctr.
struct TCipherEntry {
    std::string_view Name;
    std::unique_ptr<TSymmetricAlgorithm> (*Create)();
    TCipherMode Mode;
    size_t KeyLength;  // 0: any legal length of the class
};

template <typename C>
std::unique_ptr<TSymmetricAlgorithm> MakeCipher() {
    return std::make_unique<C>();
}

// Key lengths are in bytes: rc2-40-cbc takes 5 bytes (40 bits), while rc2-cbc, with 0, leaves the
// length to the class. The rc4 row carries cmECB, and so its branch in Run sets no IV.
constexpr TCipherEntry Ciphers[] = {
    {"aes-128-ecb", MakeCipher<TCipher_Rijndael>, cmECB, 16},
    {"aes-192-ecb", MakeCipher<TCipher_Rijndael>, cmECB, 24},
    {"aes-256-ecb", MakeCipher<TCipher_Rijndael>, cmECB, 32},
    {"aes-128-cbc", MakeCipher<TCipher_Rijndael>, cmCBC, 16},
    {"aes-192-cbc", MakeCipher<TCipher_Rijndael>, cmCBC, 24},
    {"aes-256-cbc", MakeCipher<TCipher_Rijndael>, cmCBC, 32},
    {"aes-128-ctr", MakeCipher<TCipher_Rijndael>, cmCTR, 16},
    {"aes-192-ctr", MakeCipher<TCipher_Rijndael>, cmCTR, 24},
    {"aes-256-ctr", MakeCipher<TCipher_Rijndael>, cmCTR, 32},
    {"des-ecb", MakeCipher<TCipher_1DES>, cmECB, 8},
    {"des-cbc", MakeCipher<TCipher_1DES>, cmCBC, 8},
    {"des-ede-ecb", MakeCipher<TCipher_3DES>, cmECB, 16},
    {"des-ede-cbc", MakeCipher<TCipher_3DES>, cmCBC, 16},
    {"des-ede3-ecb", MakeCipher<TCipher_3DES>, cmECB, 24},
    {"des-ede3-cbc", MakeCipher<TCipher_3DES>, cmCBC, 24},
    {"bf-ecb", MakeCipher<TCipher_Blowfish>, cmECB, 0},
    {"bf-cbc", MakeCipher<TCipher_Blowfish>, cmCBC, 0},
    {"cast5-ecb", MakeCipher<TCipher_Cast128>, cmECB, 0},
    {"cast5-cbc", MakeCipher<TCipher_Cast128>, cmCBC, 0},
    {"rc2-ecb", MakeCipher<TCipher_RC2>, cmECB, 0},
    {"rc2-cbc", MakeCipher<TCipher_RC2>, cmCBC, 0},
    {"rc2-40-cbc", MakeCipher<TCipher_RC2>, cmCBC, 5},
    {"rc2-64-cbc", MakeCipher<TCipher_RC2>, cmCBC, 8},
    {"rc4", MakeCipher<TCipher_RC4>, cmECB, 0},
};

struct TAeadEntry {
    std::string_view Name;
    std::unique_ptr<TSymmetricAlgorithm> (*Create)();
    size_t KeyLength;
};

constexpr TAeadEntry Aeads[] = {
    {"aes-128-gcm", MakeCipher<TCipher_Rijndael>, 16},
    {"aes-192-gcm", MakeCipher<TCipher_Rijndael>, 24},
    {"aes-256-gcm", MakeCipher<TCipher_Rijndael>, 32},
    {"chacha20-poly1305", MakeCipher<TCipher_Chacha20Poly1305>, 32},
};

// Linear search, where the first exact, case-sensitive match wins. The result refers into the
// table itself, so the table must outlive it, as the constexpr arrays here do. `what` only words
// the error.
template <typename Table>
const auto& Find(const Table& table, std::string_view name, std::string_view what) {
    for (const auto& entry : table) {
        if (entry.Name == name) {
            return entry;
        }
    }
    throw TBadArgument{"unknown " + std::string(what) + ": " + std::string(name)};
}

// Two digits make one byte, high half first: "1f" gives (1 << 4) | 15 = 31. Either letter case is
// accepted, a "0x" prefix is refused at the x, and empty text gives an empty vector.
std::vector<uint8_t> ParseHex(std::string_view text, std::string_view what) {
    if (text.size() % 2 != 0) {
        throw TBadArgument{std::string(what) + " must have an even number of hex digits"};
    }
    auto nibble = [&](char c) -> uint8_t {
        if (c >= '0' && c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<uint8_t>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<uint8_t>(c - 'A' + 10);
        }
        throw TBadArgument{std::string(what) + " is not hexadecimal"};
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
    }
    return out;
}

// Collects the input up to its end, since the primitives are called once on the whole data. The
// last chunk may be partly filled, so only `got` bytes of it are appended.
std::vector<uint8_t> ReadInput() {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    return data;
}

// The extra byte reserved is for the newline; empty input prints just that newline.
void WriteHex(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2 + 1);
    for (uint8_t b : bytes) {
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 15]);
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Always throws, so callers need no return after it for correctness.
void Usage() {
    throw TBadArgument{
        "usage: sccrypt hash ALG | hmac ALG KEYHEX | enc|dec CIPHER-MODE KEYHEX [IVHEX] | "
        "aead CIPHER KEYHEX IVHEX AADHEX"};
}

// Each command matches only with its exact argument count; a known command with the wrong count
// falls through to the usage error, as an unknown one does.
int Run(const std::vector<std::string_view>& args) {
    if (args.empty()) {
        Usage();
    }
    const std::string_view command = args[0];
    if (command == "hash" && args.size() == 2) {
        auto hash = Find(Hashes, args[1], "hash").Create();
        const auto input = ReadInput();
        WriteHex(hash->ComputeHash(input));
        return 0;
    }
    if (command == "hmac" && args.size() == 3) {
        auto inner = Find(Hashes, args[1], "hash").Create();
        const auto key = ParseHex(args[2], "KEYHEX");
        // The HMAC takes over the hash object; `inner` must not be used after this.
        THMAC mac(std::move(inner), key);
        const auto input = ReadInput();
        WriteHex(mac.ComputeHash(input));
        return 0;
    }
    if ((command == "enc" || command == "dec") && (args.size() == 3 || args.size() == 4)) {
        const auto& entry = Find(Ciphers, args[1], "cipher");
        const auto key = ParseHex(args[2], "KEYHEX");
        // A missing IVHEX becomes an empty vector, which the modes other than ECB still pass to
        // SetIV.
        const auto iv = args.size() == 4 ? ParseHex(args[3], "IVHEX") : std::vector<uint8_t>{};
        // The class behind a name may accept other lengths: a 24-byte key fits the aes-192-cbc row
        // but is refused here for aes-128-cbc.
        if (entry.KeyLength != 0 && key.size() != entry.KeyLength) {
            throw TBadArgument{"KEYHEX must be " + std::to_string(entry.KeyLength) + " bytes for " +
                               std::string(entry.Name)};
        }
        auto cipher = entry.Create();
        cipher->SetMode(entry.Mode);
        // A key or IV the cipher rejects counts as a bad argument (status 2). Encoding and
        // decoding stay outside this block, so their failures are not reported as such.
        try {
            cipher->SetKey(key);
            // In ECB mode a given IVHEX must still be valid hex, but is otherwise ignored.
            if (entry.Mode != cmECB) {
                cipher->SetIV(iv);
            }
        } catch (const Exception& e) {
            throw TBadArgument{e.Message()};
        }
        auto data = ReadInput();
        if (command == "enc") {
            cipher->EncodeInPlace(data);
        } else {
            cipher->DecodeInPlace(data);
        }
        WriteHex(data);
        return 0;
    }
    if (command == "aead" && args.size() == 5) {
        const auto& entry = Find(Aeads, args[1], "AEAD");
        const auto key = ParseHex(args[2], "KEYHEX");
        const auto iv = ParseHex(args[3], "IVHEX");
        const auto aad = ParseHex(args[4], "AADHEX");
        if (key.size() != entry.KeyLength) {
            throw TBadArgument{"KEYHEX must be " + std::to_string(entry.KeyLength) + " bytes for " +
                               std::string(entry.Name)};
        }
        auto cipher = entry.Create();
        // Both AEAD families, chacha20-poly1305 included, are selected through this one mode
        // value.
        cipher->SetMode(cmGCM);
        try {
            cipher->SetKey(key);
            cipher->SetIV(iv);
        } catch (const Exception& e) {
            throw TBadArgument{e.Message()};
        }
        // The additional data must be in place before encoding, because the tag authenticates it
        // together with the ciphertext.
        cipher->SetAdditionalData(aad);
        auto data = ReadInput();
        cipher->EncodeInPlace(data);
        // The tag is complete only after all data is encoded. It is appended to the ciphertext, so
        // empty input prints the tag alone.
        const auto tag = cipher->GetTag();
        data.insert(data.end(), tag.begin(), tag.end());
        WriteHex(data);
        return 0;
    }
    Usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The views point into argv, which lives as long as the program; the program name is skipped.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        return Run(args);
    } catch (const TBadArgument& e) {
        std::fprintf(stderr, "sccrypt: %s\n", e.Message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sccrypt: %s\n", e.what());
        return 1;
    }
}
