// Constant-time check of the CBC record check (padding, MAC and the extraction of the
// received MAC), of the server's RSA premaster (the PKCS #1 v1.5 decoding of the decrypted
// block, then the length and client_version checks and the choice between message and
// stand-in), and of the compare that judges Finished values, PSK binders and session
// ticket MACs (ConstantTimeEquals over a received value of 12, 32 or 48 bytes), run under
// valgrind memcheck: the decrypted record is marked undefined
// ("secret"), so any branch or memory index that depends on its padding or MAC is reported
// as a use of an uninitialised value. Only the verdict and the data length are
// declassified, after the check returns.
//
// Exit status 0 when every record got the expected verdict; valgrind's own exit code
// (--error-exitcode) reports a secret-dependent branch or index.

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "security/keys/ScRSAPadding.h"
#include "security/tls/ScTlsCbc.h"
#include "security/tls/ScTlsRsaPremaster.h"

using namespace halvik;

namespace {

// A record's plaintext: data, its MAC under prefix, and pad + 1 bytes of value pad.
std::vector<uint8_t> Plaintext(THMAC& mac, std::span<const uint8_t, 11> prefix, size_t dataLength, size_t pad) {
    std::vector<uint8_t> data(dataLength);
    for (size_t i = 0; i < dataLength; ++i) {
        data[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    std::array<uint8_t, 13> header{};
    std::copy(prefix.begin(), prefix.end(), header.begin());
    header[11] = static_cast<uint8_t>(dataLength >> 8);
    header[12] = static_cast<uint8_t>(dataLength);
    mac.Initialize();
    mac.TransformBlock(header);
    mac.TransformBlock(data);
    std::vector<uint8_t> digest(mac.GetHashSize());
    mac.Final(digest);
    data.insert(data.end(), digest.begin(), digest.end());
    data.insert(data.end(), pad + 1, static_cast<uint8_t>(pad));
    return data;
}

bool Check(THMAC& mac, std::span<const uint8_t, 11> prefix, std::vector<uint8_t> plain, bool expected,
           size_t expectedLength) {
    VALGRIND_MAKE_MEM_UNDEFINED(plain.data(), plain.size());
    size_t length = 0;
    uint8_t good = tlscbc::CheckRecord(mac, prefix, plain, mac.GetHashSize(), length);
    VALGRIND_MAKE_MEM_DEFINED(&good, sizeof good);
    VALGRIND_MAKE_MEM_DEFINED(&length, sizeof length);
    const bool ok = (good == 0xFF) == expected && (!expected || length == expectedLength);
    if (!ok) {
        std::fprintf(stderr, "mac %zu, %zu bytes: verdict %02x length %zu, expected %d %zu\n", mac.GetHashSize(),
                     plain.size(), good, length, expected, expectedLength);
    }
    return ok;
}

// A received verifier (Finished, binder, ticket MAC) against the one we computed: the
// received bytes are secret until the verdict is out.
bool CheckCompare(THMAC& mac, size_t length, int flipAt) {
    std::vector<uint8_t> ticket(160, 0x42);
    std::vector<uint8_t> expected = mac.ComputeHash(ticket);
    expected.resize(length);
    std::vector<uint8_t> received = expected;
    if (flipAt >= 0) {
        received[static_cast<size_t>(flipAt)] ^= 0x01;
    }
    VALGRIND_MAKE_MEM_UNDEFINED(received.data(), received.size());
    bool same = ConstantTimeEquals(expected, received);
    VALGRIND_MAKE_MEM_DEFINED(&same, sizeof same);
    if (same != (flipAt < 0)) {
        std::fprintf(stderr, "compare of %zu bytes, flipped at %d: %d\n", length, flipAt, same);
        return false;
    }
    return true;
}

// A decrypted RSA block (k = 256) of a ClientKeyExchange: type 2 padding and a message of
// messageLength bytes starting with {major, minor}; badPadding breaks the block type. The
// whole block is secret; only the premaster's verdict is declassified, after the choice.
bool CheckPremaster(size_t messageLength, uint8_t major, uint8_t minor, bool badPadding, bool expected) {
    std::vector<uint8_t> em(256, 0x77);
    em[0] = 0;
    em[1] = badPadding ? 1 : 2;
    const size_t start = em.size() - messageLength;
    em[start - 1] = 0;
    em[start] = major;
    em[start + 1] = minor;
    std::array<uint8_t, tlsrsa::PremasterSize> standIn{};
    standIn.fill(0xA5);
    VALGRIND_MAKE_MEM_UNDEFINED(em.data(), em.size());
    const auto decoded = rsa::UnpadPKCS2(em);
    std::array<uint8_t, tlsrsa::PremasterSize> premaster{};
    uint8_t chosen =
        tlsrsa::SelectPremaster(decoded.Block, decoded.Length, decoded.Valid, 3, 3, standIn, premaster);
    VALGRIND_MAKE_MEM_DEFINED(&chosen, sizeof chosen);
    VALGRIND_MAKE_MEM_DEFINED(premaster.data(), premaster.size());
    const bool message = chosen == 0xFF;
    const bool ok = message == expected && (message ? premaster[0] == 3 && premaster[47] == 0x77 : premaster == standIn);
    if (!ok) {
        std::fprintf(stderr, "premaster of %zu bytes, version %u.%u, bad padding %d: chosen %02x\n", messageLength,
                     major, minor, badPadding, chosen);
    }
    return ok;
}

}  // namespace

int main() {
    const std::vector<uint8_t> key(32, 0x5c);
    std::vector<std::unique_ptr<THMAC>> macs;
    macs.push_back(THMAC::Create<THash_SHA1>(key));
    macs.push_back(THMAC::Create<THash_SHA2_256>(key));
    macs.push_back(THMAC::Create<THash_SHA2_384>(key));
    const std::array<uint8_t, 11> prefix{0, 0, 0, 0, 0, 0, 0, 7, 23, 3, 3};
    bool ok = true;
    for (auto& mac : macs) {
        for (size_t dataLength : {size_t{0}, size_t{1}, size_t{100}, size_t{1000}}) {
            for (size_t pad : {size_t{0}, size_t{15}, size_t{255}}) {
                const auto good = Plaintext(*mac, prefix, dataLength, pad);
                ok &= Check(*mac, prefix, good, true, dataLength);
                auto badMac = good;
                badMac[dataLength] ^= 0x80;  // first MAC byte
                ok &= Check(*mac, prefix, badMac, false, 0);
                if (pad > 0) {
                    auto badPad = good;
                    badPad[badPad.size() - 2] ^= 0x01;  // a padding byte
                    ok &= Check(*mac, prefix, badPad, false, 0);
                }
                auto wrongLength = good;  // a padding length the bytes before do not match
                wrongLength.pop_back();
                wrongLength.push_back(static_cast<uint8_t>(pad == 255 ? 254 : 255));
                ok &= Check(*mac, prefix, wrongLength, false, 0);
            }
        }
    }
    for (auto& mac : macs) {
        for (size_t length : {size_t{12}, mac->GetHashSize()}) {
            for (int flipAt : {-1, 0, static_cast<int>(length) - 1}) {
                ok &= CheckCompare(*mac, length, flipAt);
            }
        }
    }
    ok &= CheckPremaster(48, 3, 3, false, true);
    ok &= CheckPremaster(48, 3, 3, true, false);
    ok &= CheckPremaster(47, 3, 3, false, false);
    ok &= CheckPremaster(49, 3, 3, false, false);
    ok &= CheckPremaster(48, 3, 1, false, false);
    std::printf("%s\n", ok ? "all verdicts as expected" : "verdict mismatch");
    return ok ? 0 : 1;
}
