/*
 * Checks the TLS value types and buffers in memory, without sockets or threads: code mappings,
 * session copies, the handshake and record buffers, the paired MD5 and SHA-1 digest, and host name
 * matching. The handshake message tests go in both directions, building a message with the write
 * calls and then reading it back from raw bytes at a given position. Refusals are compared as
 * error codes, with ErrorOf running the failing call. Each test builds its own objects, so they
 * can run in any order; only the constant host table is shared by the cases that run over it.
 */
#include <gtest/gtest.h>

#include "crypto/ScError.h"
#include "crypto/bigint/ScBigInteger.h"
#include "crypto/hash/ScHash.h"
#include "security/tls/ScSSLMessages.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/TlsRecordTestUtil.h"

using namespace halvik;
using namespace halvik::test;

// Versions outside the known range are clamped: 3,4 reads as TLS 1.2 and 2,0 as SSL 3.0.
TEST(SSLTypes, VersionHelper) {
    EXPECT_EQ(TScSSLVersionHelper::FromCode(3, 4), spTls12);
    EXPECT_EQ(TScSSLVersionHelper::FromCode(3, 3), spTls12);
    EXPECT_EQ(TScSSLVersionHelper::FromCode(3, 2), spTls11);
    EXPECT_EQ(TScSSLVersionHelper::FromCode(3, 1), spTls1);
    EXPECT_EQ(TScSSLVersionHelper::FromCode(3, 0), spSsl3);
    EXPECT_EQ(TScSSLVersionHelper::FromCode(2, 0), spSsl3);
    // TLS 1.3 keeps 3,3 in the legacy version fields, so the two mappings are not inverses:
    // spTls13 becomes 3,3, which FromCode reads as spTls12.
    EXPECT_EQ((TScSSLVersionHelper::ToCode(spTls13)), (std::array<uint8_t, 2>{3, 3}));
    EXPECT_EQ((TScSSLVersionHelper::ToCode(spTls1)), (std::array<uint8_t, 2>{3, 1}));

    TScSSLProtocol result = spSsl3;
    // The pick is the highest enabled version not above the peer's. With TLS 1.0 and 1.2 enabled
    // and a limit of 1.1, 1.2 is too high and 1.0 is left. The result starts as spSsl3, so the
    // next check shows it was written.
    EXPECT_TRUE(TScSSLVersionHelper::TryNegotiate({spTls1, spTls12}, spTls11, result));
    EXPECT_EQ(result, spTls1);
    // The only enabled version lies above the limit. TryNegotiate reports this by its return
    // value, Negotiate by an error.
    EXPECT_FALSE(TScSSLVersionHelper::TryNegotiate({spTls12}, spTls1, result));
    EXPECT_EQ(ErrorOf([] { TScSSLVersionHelper::Negotiate({spTls12}, spTls1); }), seNotAgreeOnProtocol);
    EXPECT_EQ(TScSSLVersionHelper::Highest({spTls11, spTls12}), spTls12);
    EXPECT_EQ(TScSSLVersionHelper::Lowest({spTls11, spTls12}), spTls11);
    EXPECT_EQ(TScSSLVersionHelper::Lowest({}), spSsl3);
}

TEST(SSLTypes, CodeMappings) {
    EXPECT_EQ(TScCompressionHelper::FromCode(0), csNone);
    // An unknown compression code raises an error, while unknown content and handshake bytes below
    // map to ctUnknown and htNothing, leaving the caller to test for them.
    EXPECT_EQ(ErrorOf([] { TScCompressionHelper::FromCode(64); }), seInvalidCompressionAlgorithm);
    EXPECT_EQ(TScLayersHelper::ContentTypeFromByte(23), ctApplicationData);
    EXPECT_EQ(TScLayersHelper::ContentTypeFromByte(25), ctUnknown);
    EXPECT_EQ(TScLayersHelper::ContentTypeFromByte(0), ctUnknown);
    EXPECT_EQ(TScLayersHelper::HandshakeTypeFromByte(20), htFinished);
    EXPECT_EQ(TScLayersHelper::HandshakeTypeFromByte(3), htNothing);
    EXPECT_EQ(TScLayersHelper::HandshakeTypeFromByte(201), htNothing);  // a state, not a code
}

TEST(SSLTypes, CipherSuiteListKeepsOrderAndNames) {
    TScSSLCipherSuites suites;
    suites.Add(caAES_128_GCM_SHA256);
    TScSSLCipherSuiteItem item;
    // The lookup takes the full registered name, including TLS_ and WITH, although the enumerator
    // is spelled without them.
    item.SetAsString("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    suites.Add(item.CipherAlgorithm);
    EXPECT_EQ(suites.GetCipherSuites(),
              (std::vector<TScSSLCipherAlgorithm>{caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}));
    EXPECT_EQ(ErrorOf([&] { item.SetAsString("NO_SUCH_SUITE"); }), seInvalidCipherAlgorithm);
}

// A session taken from a connection outlives it: the copy shares the peer certificate.
TEST(SSLTypes, SessionCopyOutlivesItsSource) {
    // Declared outside the block so that it is still alive when the source session is destroyed at
    // the closing brace.
    TScSSLSessionInfo copy;
    {
        auto source = std::make_unique<TScSSLSessionInfo>();
        source->RemoteCertificate = TScCertificate::Create();
        const std::vector<uint8_t> secret(48, 0x5A);
        source->SetMasterSecret(secret);
        source->Valid = true;
        auto ticket = std::make_unique<TScNewSessionTicket>();
        ticket->Ticket = {1, 2, 3};
        source->Tickets.push_back(std::move(ticket));
        copy = *source;
    }
    ASSERT_NE(copy.RemoteCertificate, nullptr);
    // A certificate fresh from Create has no raw data. The call matters more than the value: it
    // reads the object after its first owner is gone.
    EXPECT_TRUE(copy.RemoteCertificate->GetRawData().empty());
    TScSSLSessionInfo second(copy);
    ASSERT_EQ(second.Tickets.size(), 1u);
    EXPECT_EQ(second.Tickets[0]->Ticket, (std::vector<uint8_t>{1, 2, 3}));
    // Tickets are cloned, unlike the shared certificate: equal bytes at different addresses.
    EXPECT_NE(second.Tickets[0].get(), copy.Tickets[0].get());
    // Invalidating a session wipes its secret and tickets. The 48 bytes still in copy show that
    // the two sessions do not share them.
    second.SetValid(false);
    EXPECT_TRUE(second.MasterSecret.empty());
    EXPECT_TRUE(second.Tickets.empty());
    EXPECT_EQ(copy.MasterSecret.size(), 48u);
}

TEST(SSLTypes, FiniteFieldGroupsHaveTheirSizes) {
    const std::pair<TScFiniteFieldGroupType, int> groups[] = {
        {ffDHE2048, 2048}, {ffDHE3072, 3072}, {ffDHE4096, 4096}, {ffDHE6144, 6144}, {ffDHE8192, 8192}};
    for (const auto& [group, bits] : groups) {
        const auto bytes = TScLayersHelper::GetGroupPrime(group).GetBytes();
        // The byte form must have no leading sign or padding byte: 2048 bits are exactly 256
        // bytes. The assertion also stops the test before the loop could index a shorter array.
        ASSERT_EQ(bytes.size() * 8, static_cast<size_t>(bits));
        // RFC 7919: the top and bottom 64 bits are all ones.
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(bytes[i], 0xFF);
            EXPECT_EQ(bytes[bytes.size() - 1 - i], 0xFF);
        }
    }
    EXPECT_EQ(TScLayersHelper::GetGroupGenerator().ToString(), "2");
}

// Capacity includes the 4 header bytes. A body of 20000 needs 20004 and gets spare room up to
// 26624; a body of 30000 gets exactly the 30004 it needs.
TEST(HandshakeMessage, GrowsByShortfallOrStep) {
    THandshakeMessage message;
    message.WriteBytes(std::vector<uint8_t>(20000));
    EXPECT_EQ(message.Capacity(), 26624u);
    THandshakeMessage large;
    large.WriteBytes(std::vector<uint8_t>(30000));
    EXPECT_EQ(large.Capacity(), 30004u);
}

TEST(HandshakeMessage, BuildsAndParsesBack) {
    THandshakeMessage message;
    message.Init(htCertificateRequest);
    message.WriteByte(7);
    // WriteWord returns the position it wrote at, so a field can be reserved now and filled in by
    // SetWord once its value is known.
    const size_t lengthPos = message.WriteWord(0);
    message.WriteInt24(0x010203);
    message.WriteInt32(0xA0B0C0D0);
    message.WriteInt64(0x1122334455667788ull);
    message.WriteBytes8(std::vector<uint8_t>{9, 9});
    message.WriteBytes16(std::vector<uint8_t>(300, 4));
    message.WriteBytes24(std::vector<uint8_t>{5});
    message.SetWord(0xBEEF, lengthPos);
    // Comes after the whole body, because the header carries its length: here 18 bytes of fixed
    // fields, then 3, 302 and 4 for the prefixed vectors, 327 in all.
    message.WriteHeader();

    const auto bytes = message.WithHeader();
    auto parsed = THandshakeMessage::CreateFrom(bytes, 0);
    EXPECT_EQ(parsed.MessageType(), htCertificateRequest);
    EXPECT_EQ(parsed.ReadByte(), 7);
    EXPECT_EQ(parsed.ReadWord(), 0xBEEF);
    EXPECT_EQ(parsed.ReadInt24(), 0x010203u);
    EXPECT_EQ(parsed.ReadInt32(), 0xA0B0C0D0u);
    EXPECT_EQ(parsed.ReadInt64(), 0x1122334455667788ull);
    EXPECT_EQ(parsed.ReadByte(), 2);
    EXPECT_EQ(parsed.ReadBytes(2), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(parsed.ReadWord(), 300);
    parsed.SkipBytes(300);
    EXPECT_EQ(parsed.ReadInt24(), 1u);
    EXPECT_EQ(parsed.ReadByte(), 5);
    // Nothing left over shows that each length prefix had its proper width of one, two or three
    // bytes.
    EXPECT_EQ(parsed.RestCount(), 0u);
}

TEST(HandshakeMessage, RefusesOverlongVectorsAndShortReads) {
    THandshakeMessage message;
    // Each size is one more than its prefix can hold: 255 for one byte, 65535 for two.
    EXPECT_EQ(ErrorOf([&] { message.WriteBytes8(std::vector<uint8_t>(256)); }), seInvalidInputArgs);
    EXPECT_EQ(ErrorOf([&] { message.WriteBytes16(std::vector<uint8_t>(65536)); }), seInvalidInputArgs);
    EXPECT_EQ(message.EndPos(), 4u);  // nothing written
    // Position 4 is the end of an empty message. SetByte only overwrites bytes already written and
    // never extends the message.
    EXPECT_EQ(ErrorOf([&] { message.SetByte(1, 4); }), seInvalidInputArgs);

    const std::vector<uint8_t> bytes{htFinished, 0, 0, 3, 1, 2, 3};
    auto parsed = THandshakeMessage::CreateFrom(bytes, 0);
    parsed.SkipBytes(2);
    // A failed read consumes nothing. After the header and two skipped bytes the position is 6
    // with one byte left, so a word does not fit, yet the single byte can still be read.
    EXPECT_EQ(ErrorOf([&] { parsed.ReadWord(); }), seInvalidMessage);
    EXPECT_EQ(parsed.ReadPos(), 6u);
    EXPECT_EQ(parsed.ReadByte(), 3);
}

// The length is believed only once the header lies inside the data, and the body must fit.
TEST(HandshakeMessage, CreateFromChecksBounds) {
    // The header announces 3 body bytes but only 2 follow, so position 0 fails on the body. From 3
    // and 5 the 4-byte header itself runs past the end; 6 is the end and 100 lies beyond it, where
    // an unsigned size minus position would wrap around.
    const std::vector<uint8_t> bytes{htFinished, 0, 0, 3, 1, 2};
    for (size_t pos : {size_t{0}, size_t{3}, size_t{5}, size_t{6}, size_t{100}}) {
        EXPECT_EQ(ErrorOf([&] { THandshakeMessage::CreateFrom(bytes, pos); }), seInvalidInputArgs) << pos;
    }
}

TEST(RecordMessage, CompactMovesOnlyPastTheThreshold) {
    TRecordMessage record;
    record.Buffer[20000] = 0xAB;
    record.Offset = 20000;
    // Count is an end position, not a length: the unread bytes are those from Offset to Count, 100
    // here, and they move to the front.
    record.Count = 20100;
    record.Compact();
    EXPECT_EQ(record.Offset, 0u);
    EXPECT_EQ(record.Count, 100u);
    EXPECT_EQ(record.Buffer[0], 0xAB);
    record.Offset = 10000;
    record.Count = 10100;
    record.Compact();
    EXPECT_EQ(record.Offset, 10000u);
    // With Offset equal to Count nothing is unread, so Count falls back to 0, although the same
    // record was left in place a moment ago.
    record.Offset = record.Count;
    record.Compact();
    EXPECT_EQ(record.Count, 0u);
}

TEST(MD5SHA1, EmptyInputIsBothDigests) {
    TMD5SHA1CryptoServiceProvider hash;
    const auto digest = hash.ComputeHash({});
    THash_MD5 md5;
    THash_SHA1 sha1;
    auto expected = md5.ComputeHash({});
    const auto s = sha1.ComputeHash({});
    // The result is the 16 MD5 bytes followed by the 20 SHA-1 bytes, 36 in all.
    expected.insert(expected.end(), s.begin(), s.end());
    EXPECT_EQ(digest, expected);
    hash.Protocol = spSsl3;
    EXPECT_EQ(ErrorOf([&] { hash.ComputeHash({}); }), seInvalidInputArgs);  // no master secret
}

// SSL 3.0: each half wrapped in the handshake hash keyed with the master secret, against
// hashlib: md5(m + pad2 + md5(data + m + pad1)) then the same with SHA-1 (40 pad bytes).
TEST(MD5SHA1, Ssl3KeyedDigest) {
    TMD5SHA1CryptoServiceProvider hash;
    hash.Protocol = spSsl3;
    std::vector<uint8_t> master(48);
    // Distinct bytes 0 to 47 make a shortened or reordered secret change the digest.
    for (size_t i = 0; i < master.size(); ++i) {
        master[i] = static_cast<uint8_t>(i);
    }
    hash.SetMasterSecret(master);
    const std::string data = "abc";
    const auto digest = hash.ComputeHash({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    EXPECT_EQ(ToHex(digest), "b4720288738e1f987c8236dc4bd78a2deaee47eeb1fa56ce465685ca3a5a0189dd5c9951");
    // The next digest starts afresh.
    EXPECT_EQ(hash.ComputeHash({reinterpret_cast<const uint8_t*>(data.data()), data.size()}), digest);
}

namespace {

// Host is the name being connected to and Name the certificate's entry. They are string views
// because some rows contain a NUL: those give their length explicitly, as a plain literal would
// end at the NUL and hide the case.
struct THostCase {
    std::string_view Host, Name;
    bool Match;
};

// RFC 6125 section 6: literal labels without case, '*' only as the whole left-most label
// with two labels after it, no masks, no NUL, no IP hosts.
const THostCase kHostCases[] = {
    {"www.example.com", "www.example.com", true},
    {"WWW.Example.COM", "www.example.com", true},
    {"www.example.com.", "www.example.com", true},
    {"www.example.com", "www.example.org", false},
    {"example.com", "www.example.com", false},
    {"foo.example.com", "*.example.com", true},
    {"a.b.example.com", "*.example.com", false},  // one label only
    {"example.com", "*.example.com", false},
    {"foo.com", "*.com", false},                  // too few labels after the wildcard
    {"www.foo.com", "www.*.com", false},          // not left-most
    {"foo.example.com", "f*.example.com", false}, // partial label: literal
    {"f*.example.com", "f*.example.com", false},  // a host with '*' is no host
    {"www.example.com", "ww?.example.com", false},
    {"www.example.com", "[w]ww.example.com", false},
    {"[w]ww.example.com", "[w]ww.example.com", true},  // literal, not a set
    {std::string_view("www.example.com\0.evil.com", 25), "www.example.com", false},
    {"www.example.com", std::string_view("www.example.com\0x", 17), false},
    {"10.0.0.1", "*.0.0.1", false},
    {"10.0.0.1", "10.0.0.1", false},  // an IP host matches iPAddress entries only
    {"a..example.com", "a..example.com", false},
    {"", "", false},
};

class HostNames : public testing::TestWithParam<THostCase> {};

}  // namespace

TEST_P(HostNames, Rfc6125) {
    const auto& c = GetParam();
    EXPECT_EQ(TScTLSCertificateChain::MatchHostName(c.Host, c.Name), c.Match);
}

// Makes every row a test of its own, so a failing row does not stop the rest, and a new row needs
// no other change.
INSTANTIATE_TEST_SUITE_P(Rfc6125, HostNames, testing::ValuesIn(kHostCases));

// The text is parsed and compared with raw address bytes, 4 for IPv4 and 16 for IPv6. Brackets, as
// in URLs, are accepted around IPv6, and a host that is not an address simply does not match.
TEST(HostNames, IPAddressEntries) {
    const std::vector<uint8_t> v4{10, 0, 0, 1};
    std::vector<uint8_t> v6(16, 0);
    v6[15] = 1;
    EXPECT_TRUE(TScTLSCertificateChain::MatchIPAddress("10.0.0.1", v4));
    EXPECT_FALSE(TScTLSCertificateChain::MatchIPAddress("10.0.0.2", v4));
    EXPECT_TRUE(TScTLSCertificateChain::MatchIPAddress("::1", v6));
    EXPECT_TRUE(TScTLSCertificateChain::MatchIPAddress("[::1]", v6));
    EXPECT_FALSE(TScTLSCertificateChain::MatchIPAddress("localhost", v4));
}
