// The algorithm factory and the TLS tables: every name and OID round-trips, the
// factory builds the right objects, and the edge cases of the lookups.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// Passes only when the action throws an EScError with exactly this code. A normal return is
// recorded as a failure, and an exception of another type leaves the helper and fails the whole
// test. The checks are non-fatal, so the caller goes on to its next line.
void ExpectCode(TScErrorCode code, const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no EScError " << code;
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    }
}

std::string Upper(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        // The cast to unsigned char is required: toupper is undefined for negative values other
        // than EOF, which a signed char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// ---- Factory: names and OIDs round-trip ---------------------------------------------------

TEST(CipherFactoryNames, EveryEntryRoundTrips) {
    // The loops of this test walk the enumerators by number between two named ends, so they rely
    // on contiguous values. An algorithm added after the last named one is not covered until the
    // bound moves, and a reordering changes what is tested.
    for (int a = saAES256_ctr; a <= saTripleDES_cbc; ++a) {
        const auto algorithm = static_cast<TScSymmetricAlgorithm>(a);
        const auto name = CipherFactory::CipherAlgorithmToSSHName(algorithm);
        EXPECT_EQ(CipherFactory::SSHNameToCipherAlgorithm(name), algorithm) << name;
        // Cipher names match in any case; HMAC and compression names do not, as EdgeCases shows.
        EXPECT_EQ(CipherFactory::SSHNameToCipherAlgorithm(Upper(name)), algorithm) << name;
    }
    for (int a = hmacSHA2_256_etm; a <= hmacMD5; ++a) {
        const auto algorithm = static_cast<TScHMACAlgorithm>(a);
        const auto name = CipherFactory::HMACAlgorithmToSSHName(algorithm);
        EXPECT_EQ(CipherFactory::SSHNameToHMACAlgorithm(name), algorithm) << name;
        // The encrypt-then-MAC entries are not one block of the enum: the SHA-2 ones come first,
        // up to hmacSHA2_384_etm, and hmacSHA1_etm stands apart, hence the second condition.
        EXPECT_EQ(name.ends_with("-etm@openssh.com"), a <= hmacSHA2_384_etm || a == hmacSHA1_etm) << name;
    }
    for (int a = keCurve25519Sha256; a <= keDHExchSha1; ++a) {
        const auto algorithm = static_cast<TScKeyExchangeAlgorithm>(a);
        const std::string names(CipherFactory::KeyExchangeAlgorithmToSSHName(algorithm));
        // Every name of a comma-joined entry finds the value.
        size_t start = 0;
        // The bound is <= and find's npos is clamped to the size, so that the last name is looked
        // up too. For "a,bc" (size 4) the pairs of start and comma are 0,1 and 2,4; start then
        // becomes 5 and the loop ends.
        while (start <= names.size()) {
            const size_t comma = std::min(names.find(',', start), names.size());
            EXPECT_EQ(CipherFactory::SSHNameToKeyExchangeAlgorithm(names.substr(start, comma - start)), algorithm)
                << names;
            start = comma + 1;
        }
    }
    for (int a = csaNone; a <= csaZLibOpenSSH; ++a) {
        const auto algorithm = static_cast<TScCompressionAlgorithm>(a);
        EXPECT_EQ(CipherFactory::SSHNameToCompressionAlgorithm(CipherFactory::CompressionAlgorithmToSSHName(algorithm)),
                  algorithm);
    }
    for (int a = haSHA1; a <= haMD2; ++a) {
        const auto algorithm = static_cast<TScHashAlgorithm>(a);
        const auto oid = CipherFactory::HashAlgorithmToOID(algorithm);
        EXPECT_EQ(CipherFactory::OIDToHashAlgorithm(oid), algorithm) << oid;
        // The size is available both from the table and from the object, and the two must not
        // drift apart.
        EXPECT_EQ(CipherFactory::GetHashSize(algorithm), CipherFactory::CreateHash(algorithm)->GetHashSize());
        // GetHashClass returns something callable that makes the hash, hence the extra pair of
        // parentheses; it has to make the same class as CreateHash.
        EXPECT_EQ(CipherFactory::GetHashClass(algorithm)()->ClassName(), CipherFactory::CreateHash(algorithm)->ClassName());
    }
    for (int a = saRSA_Encryption; a <= saDSA_SHA224; ++a) {
        const auto algorithm = static_cast<TScSignatureAlgorithm>(a);
        EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(CipherFactory::SignatureAlgorithmToOID(algorithm)), algorithm);
    }
    // Only the CBC ciphers are taken through their OIDs here, so the list is written out instead
    // of walking the enum.
    for (auto algorithm : {saAES256_cbc, saAES192_cbc, saAES128_cbc, saTripleDES_cbc}) {
        EXPECT_EQ(CipherFactory::OIDToSymmetricAlgorithm(CipherFactory::SymmetricAlgorithmToOID(algorithm)), algorithm);
    }
}

TEST(CipherFactoryNames, EdgeCases) {
    EXPECT_EQ(CipherFactory::SSHNameToCipherAlgorithm("AES128-CTR"), saAES128_ctr);
    // The upper-case form of a name is refused, unlike the cipher name above.
    ExpectCode(seInvalidHashAlgorithm, [] { CipherFactory::SSHNameToHMACAlgorithm("HMAC-SHA1"); });
    // This entry must stay comma-joined: it is what makes the splitting loop of
    // EveryEntryRoundTrips run more than once.
    EXPECT_NE(CipherFactory::KeyExchangeAlgorithmToSSHName(keCurve25519Sha256).find(','), std::string_view::npos);
    // Written out instead of using ExpectCode because the message text is checked as well as the
    // code.
    try {
        CipherFactory::SSHNameToKeyExchangeAlgorithm("curve448-sha512");
        ADD_FAILURE();
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidKeyExchangeAlgorithm);
        EXPECT_EQ(e.Message(), "Invalid key exchange algorithm");
    }
    ExpectCode(seInvalidCompressionAlgorithm, [] { CipherFactory::SSHNameToCompressionAlgorithm("ZLIB"); });
    EXPECT_EQ(CipherFactory::OIDToHashAlgorithm(""), haNone);
    ExpectCode(seUnknownHashAlgorithm, [] { CipherFactory::HashAlgorithmToOID(haNone); });
    ExpectCode(seUnknownHashAlgorithm, [] { CipherFactory::OIDToHashAlgorithm("1.2.3"); });
    EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(""), saUnknown);
    EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm("1.2.840.10045.4.3.2"), saEC_SHA256);
    // The mapping goes one way: the OID above gives saEC_SHA256, but asking for the OID of that
    // value throws. The value therefore has to stay outside the range that the round-trip loop
    // walks.
    ExpectCode(seUnknownSignatureAlgorithm, [] { CipherFactory::SignatureAlgorithmToOID(saEC_SHA256); });
    ExpectCode(seUnknownSignatureAlgorithm, [] { CipherFactory::SignatureAlgorithmToOID(saUnknown); });
    ExpectCode(seCipherNotSupported, [] { CipherFactory::OIDToSymmetricAlgorithm("2.16.840.1.101.3.4.1.6"); });
    EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(saDSA_SHA224), haSHA2_224);
    // RSA-PSS carries its hash in the signature parameters, so the algorithm alone does not
    // determine one.
    EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(saRSA_PSS_Encryption), haNone);
    EXPECT_EQ(CipherFactory::HashAlgorithmToName(haSHA2_384), "SHA384");
    EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToName(aaEC), "EC");
}

TEST(CipherFactoryHostKeys, NamesAndHashes) {
    EXPECT_EQ(CipherFactory::GetSSHHostKeyName(aaEC, secp256r1), "ecdsa-sha2-nistp256");
    // Among EC host keys the curve value x25519 selects the Ed25519 name; there is no separate
    // curve value for it in these calls.
    EXPECT_EQ(CipherFactory::GetSSHHostKeyName(aaEC, x25519), "ssh-ed25519");
    // For RSA the curve argument has no influence on the name, so x25519 here does not lead to an
    // Ed25519 key.
    EXPECT_EQ(CipherFactory::GetSSHHostKeyName(aaRSA, x25519), "ssh-rsa");
    EXPECT_EQ(CipherFactory::SSHNameToPublicKeyAlgorithm("ecdsa-sha2-nistp256"), aaEC);
    // The part after the ECDSA prefix is not checked and case does not matter, so a match does not
    // prove that the curve is supported.
    EXPECT_EQ(CipherFactory::SSHNameToPublicKeyAlgorithm("ECDSA-anything"), aaEC);
    EXPECT_EQ(CipherFactory::SSHNameToPublicKeyAlgorithm("rsa-sha2-512"), aaRSA);
    EXPECT_EQ(CipherFactory::SSHNameToPublicKeyAlgorithm("ssh-ed25519"), aaEC);
    ExpectCode(seInvalidPublicKeyAlgorithm, [] { CipherFactory::SSHNameToPublicKeyAlgorithm("ssh-ed448"); });
    EXPECT_EQ(CipherFactory::SSHHostKeyNameToHashAlgorithm("ssh-rsa"), haSHA1);
    EXPECT_EQ(CipherFactory::SSHHostKeyNameToHashAlgorithm("ecdsa-sha2-nistp521"), haSHA2_512);
    // Ed25519 hashes the message inside the signature scheme, so there is no separate hash to
    // choose.
    EXPECT_EQ(CipherFactory::SSHHostKeyNameToHashAlgorithm("ssh-ed25519"), haNone);
    struct TCurveHash {
        TScECName Curve;
        TScHashAlgorithm Hash;
    };
    // The hash grows with the size of the curve: 233 and 256 bits take SHA-256, 283 and 384 bits
    // SHA-384, and 521 bits SHA-512. The two sect curves show that the choice goes by size and not
    // by a list of the NIST prime curves.
    for (const auto& c : {TCurveHash{secp384r1, haSHA2_384}, TCurveHash{secp521r1, haSHA2_512},
                          TCurveHash{sect283k1, haSHA2_384}, TCurveHash{sect233k1, haSHA2_256},
                          TCurveHash{secp256r1, haSHA2_256}, TCurveHash{x25519, haNone}}) {
        EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaEC, c.Curve), c.Hash) << int(c.Curve);
    }
    EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaRSA, x25519), haSHA1);
}

// ---- Factory: objects -----------------------------------------------------------------------

TEST(CipherFactoryObjects, CiphersHashesAndHMACs) {
    for (int a = saAES256_ctr; a <= saTripleDES_cbc; ++a) {
        const auto algorithm = static_cast<TScSymmetricAlgorithm>(a);
        // Key and IV lengths come from the factory's own size functions, so a wrong entry there
        // shows up as a refused key or as a block size that differs from the cipher's.
        const auto key = TestBytes(CipherFactory::GetKeySize(algorithm), 7);
        const auto iv = TestBytes(CipherFactory::GetBlockSize(algorithm), 8);
        auto cipher = CipherFactory::CreateCipher(algorithm, key, iv);
        EXPECT_TRUE(cipher->IsKeySet());
        EXPECT_EQ(cipher->GetBlockSize(), CipherFactory::GetBlockSize(algorithm));
        // The expected mode is read from the end of the SSH name; anything that does not end in
        // "ctr" has to be CBC, so a cipher of a third mode in this range would need another rule.
        EXPECT_EQ(cipher->Mode(), CipherFactory::CipherAlgorithmToSSHName(algorithm).ends_with("ctr") ? cmCTR : cmCBC);
    }
    // A wrong key length is the cipher's error.
    EXPECT_THROW(CipherFactory::CreateCipher(saAES128_cbc, TestBytes(15, 1), TestBytes(16, 2)), Exception);
    EXPECT_EQ(CipherFactory::CreateCipherEx(sa_RC4, cmECB)->ClassName(), "TCipher_RC4");
    EXPECT_EQ(CipherFactory::CreateCipherEx(sa_AES192, cmGCM)->Mode(), cmGCM);
    ExpectCode(seInvalidHashAlgorithm, [] { CipherFactory::CreateHash(haNone); });
    // Asking for the size of haNone gives 0, whereas creating the hash throws.
    EXPECT_EQ(CipherFactory::GetHashSize(haNone), 0u);

    // HMAC-SHA256 of RFC 4231 test case 2.
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    // The -etm variant changes what an SSH packet layer feeds to the MAC, not the MAC itself, so
    // the plain HMAC-SHA256 vector applies to it.
    auto hmac = CipherFactory::CreateHMAC(hmacSHA2_256_etm, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    EXPECT_EQ(ToHex(hmac->ComputeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The size is that of the full digest, with no truncation: 384 / 8 = 48 bytes, and 128 / 8 =
    // 16 for MD5.
    EXPECT_EQ(CipherFactory::GetHMACSize(hmacSHA2_384), 48u);
    EXPECT_EQ(CipherFactory::GetHMACSize(hmacMD5), 16u);
}

// ---- Cipher-suite, signature-scheme and curve tables ---------------------------------------

TEST(CipherSuites, LookupsAndEdgeCases) {
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0xC02F), caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x1301), caAES_128_GCM_SHA256);
    // A code without a row gives caNone and no exception, so a caller can pass over suites it does
    // not know.
    EXPECT_EQ(TCipherSuites::CodeToCipherSuite(0x00FF), caNone);
    std::vector<uint8_t> two(2);
    TCipherSuites::WriteCipherSuiteCode(caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, two, 0);
    // The code is written high byte first, as TLS sends it.
    EXPECT_EQ(two, (std::vector<uint8_t>{0xCC, 0xA9}));
    std::vector<uint8_t> one(1);
    // Two bytes must fit from the offset on. One byte at offset 0 is too short, and so are two
    // bytes at offset 1. With SIZE_MAX, a check written as offset + 2 <= size would wrap round to
    // 1 and let the write through.
    ExpectCode(seInvalidInputArgs, [&] { TCipherSuites::WriteCipherSuiteCode(caAES_128_GCM_SHA256, one, 0); });
    ExpectCode(seInvalidInputArgs, [&] { TCipherSuites::WriteCipherSuiteCode(caAES_128_GCM_SHA256, two, 1); });
    ExpectCode(seInvalidInputArgs, [&] { TCipherSuites::WriteCipherSuiteCode(caAES_128_GCM_SHA256, two, SIZE_MAX); });
    EXPECT_EQ(TCipherSuites::NameToCipherSuite("NONE"), caNone);
    // Lower case and dashes in place of underscores are accepted.
    EXPECT_EQ(TCipherSuites::NameToCipherSuite("tls-ecdhe-rsa-with-aes-128-gcm-sha256"), caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(TCipherSuites::NameToCipherSuite("TLS_AES_128_GCM_SHA256"), caAES_128_GCM_SHA256);
    EXPECT_EQ(TCipherSuites::NameToCipherSuite("ECDHE_RSA_RC4_128_CBC_SHA"), caECDHE_RSA_RC4_128_SHA);
    // The RC4 suite is found by its CBC name above but not by this one. An unknown name throws,
    // whereas an unknown code gives caNone.
    ExpectCode(seInvalidCipherAlgorithm, [] { TCipherSuites::NameToCipherSuite("TLS_ECDHE_RSA_WITH_RC4_128_SHA"); });
    ExpectCode(seInvalidCipherAlgorithm, [] { TCipherSuites::NameToCipherSuite("TLS_RSA_WITH_3DES_EDE_CBC_SHA"); });
    EXPECT_EQ(TCipherSuites::SignatureSchemeToIndex(0x0807), 12);
    EXPECT_EQ(TCipherSuites::SignatureSchemeToIndex(0x0403), 3);
    // 255 is the answer for a scheme that is not in the table, so no real index may reach it.
    EXPECT_EQ(TCipherSuites::SignatureSchemeToIndex(0x0000), 255);
    EXPECT_EQ(TCipherSuites::GroupCodeToCurve(0x001D), x25519);
    EXPECT_EQ(TCipherSuites::GroupCodeToCurve(0x0017), secp256r1);
    // Unlike an unknown suite code, an unknown group code throws.
    ExpectCode(seInvalidEllipticCurveName, [] { TCipherSuites::GroupCodeToCurve(0x0100); });
    EXPECT_EQ(TCipherSuites::SSHNameToCurve("NISTP256"), secp256r1);
    // A curve can be given by its OID as well, which is how SSH names curves outside the three
    // required NIST ones.
    EXPECT_EQ(TCipherSuites::SSHNameToCurve("1.3.132.0.10"), secp256k1);
    ExpectCode(seUnknownEllipticCurveId, [] { TCipherSuites::OIDToCurve("1.3.132.0.99"); });
    EXPECT_EQ(TCipherSuites::CurveTypeCode(ecdtNamedCurve), 3);
}

TEST(CipherSuites, EveryRowIsConsistent) {
    // The enum value serves as the row number, so a suite added to the enum at one place and to
    // the table at another shows up here as a name that leads to the wrong suite.
    for (size_t i = 0; i < CipherSuiteCount; ++i) {
        const auto suite = static_cast<TScSSLCipherAlgorithm>(i);
        const auto& info = TCipherSuites::Info(suite);
        SCOPED_TRACE(std::string(info.Name));
        EXPECT_EQ(TCipherSuites::NameToCipherSuite(info.Name), suite);
        // Row 0 takes part only in the name and protocol checks; it is not looked up by code and
        // no cipher is made for it.
        if (i > 0) {
            EXPECT_EQ(TCipherSuites::CodeToCipherSuite(info.Code), suite);
            auto cipher = TCipherSuites::CreateCipher(suite);
            // Fatal, because the next line dereferences the pointer.
            ASSERT_NE(cipher, nullptr);
            // The table holds bytes while the cipher's legal sizes are in bits, so a KeyLength of
            // 16 is checked as 128.
            EXPECT_TRUE(cipher->KeySizes().IsLegal(info.KeyLength * 8));
            // The AEAD suites, and only they, run in the authenticated mode.
            EXPECT_EQ(info.Mode == cmGCM, info.Name.find("GCM") != std::string_view::npos ||
                                              info.Name.find("CHACHA20") != std::string_view::npos);
        }
        // TLS 1.3 rows allow only TLS 1.3, and no other row allows it.
        const bool tls13Row = i >= caAES_128_GCM_SHA256;
        // This depends on the TLS 1.3 suites being the last rows: a suite for older versions must
        // go before caAES_128_GCM_SHA256.
        EXPECT_EQ(info.Protocols.Contains(spTls13), tls13Row);
        if (tls13Row) {
            // Contains alone would also accept a row that allows older versions besides TLS 1.3,
            // so the whole set is compared.
            EXPECT_EQ(info.Protocols, TScSSLProtocols{spTls13});
        }
    }
    for (size_t i = 0; i < SignatureSchemeCount; ++i) {
        const auto scheme = static_cast<TScSSLSignatureScheme>(i);
        EXPECT_EQ(TCipherSuites::SignatureSchemeToIndex(TCipherSuites::SignatureSchemeCode(scheme)), i);
    }
    for (size_t i = 0; i < CurveCount; ++i) {
        const auto curve = static_cast<TScECName>(i);
        const auto& info = TCipherSuites::Info(curve);
        // Three separate keys lead back to the same curve, so a group code, OID or SSH name used
        // twice in the table fails for at least one of its rows.
        EXPECT_EQ(TCipherSuites::GroupCodeToCurve(info.GroupCode), curve);
        EXPECT_EQ(TCipherSuites::OIDToCurve(info.OID), curve);
        EXPECT_EQ(TCipherSuites::SSHNameToCurve(TCipherSuites::CurveToSSHName(curve)), curve);
        // The constants must keep their leading zeros: FieldSize counts bytes, so a 32-byte field
        // needs exactly 64 digits.
        for (auto hex : {info.P, info.A, info.B, info.Gx, info.Gy}) {
            EXPECT_EQ(hex.size(), 2 * info.FieldSize) << i;
        }
    }
}

}  // namespace
