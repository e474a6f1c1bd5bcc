#include <gtest/gtest.h>

#include "crypto/ScECPrime.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/tls/ScSSLExtensions.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// A handshake message whose body is body.
std::vector<uint8_t> Framed(std::span<const uint8_t> body) {
    std::vector<uint8_t> bytes{htClientHello, 0, static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The extensions block with these extensions, each {code, data}.
std::vector<uint8_t> Block(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& extensions) {
    std::vector<uint8_t> inner;
    for (const auto& [code, data] : extensions) {
        inner.insert(inner.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
        inner.insert(inner.end(), data.begin(), data.end());
    }
    std::vector<uint8_t> block{static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())};
    block.insert(block.end(), inner.begin(), inner.end());
    return block;
}

struct TParseOutcome {
    bool Failed = false;
    TScAlertDescription Alert = adCloseNotify;
};

TParseOutcome Parse(const std::vector<uint8_t>& block, bool isServer, TTLSHelloExtensions& list) {
    const auto bytes = Framed(block);
    auto message = THandshakeMessage::CreateFrom(bytes, 0);
    try {
        list.ParseFromMessage(message, isServer);
    } catch (const EScProtocolError& e) {
        return {true, e.Alert()};
    }
    return {};
}

std::vector<uint8_t> FfdheShare(int64_t offsetFromTop, bool fromOne) {
    const TBigInteger& p = TScLayersHelper::GetGroupPrime(ffDHE2048);
    const TBigInteger y = fromOne ? TBigInteger::CreateFromInt64(offsetFromTop) : p.SubtractInt(offsetFromTop);
    return y.GetBytesPadded(256);
}

std::vector<uint8_t> Share(uint16_t group, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group),
                               static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
    bytes.insert(bytes.end(), key.begin(), key.end());
    return bytes;
}

std::vector<uint8_t> Vector16(const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())};
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    return bytes;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

std::vector<uint8_t> P256Point(bool onCurve) {
    // The generator of P-256, uncompressed; its y changed is off the curve.
    auto point = Hex(
        "04 6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    if (!onCurve) {
        point.back() ^= 1;
    }
    return point;
}

struct TMalformedCase {
    std::string_view Name;
    std::vector<uint8_t> Block;
    bool IsServer;  // the local end that parses
    TScAlertDescription Alert;
};

const std::vector<uint8_t> kIdentity = Cat({Vector16({1, 2, 3}), {0, 0, 0, 9}});  // identity, age
const std::vector<uint8_t> kBinder = {4, 7, 7, 7, 7};

std::vector<TMalformedCase> MalformedCases() {
    auto overrun = Block({{23, {}}});
    overrun[0] = 0;
    overrun[1] = 3;  // the block says 3 bytes, the extension header is 4
    auto trailing = Block({{23, {}}});
    trailing.push_back(0);
    return {
        {"ExtensionOverrunsBlock", Cat({{0, 8}, {0, 23, 0, 9}, {1, 2, 3, 4}}), true, adDecodeError},
        {"BlockOverrunsMessage", overrun, true, adDecodeError},
        {"BytesAfterBlock", trailing, true, adDecodeError},
        {"DataLeftByParse", Block({{28, {0x40, 0x00, 0x00}}}), true, adDecodeError},
        {"DataOnEmptyExtension", Block({{23, {0}}}), true, adDecodeError},
        {"OddCodeList", Block({{10, {0, 3, 0, 29, 0}}}), true, adDecodeError},
        {"DuplicateExtension", Block({{23, {}}, {23, {}}}), true, adIllegalParameter},
        {"DuplicateUnknownCode", Block({{0x1234, {}}, {0x1234, {1}}}), true, adIllegalParameter},
        {"PskMoreBinders", Block({{41, Cat({Vector16(kIdentity), Vector16(Cat({kBinder, kBinder}))})}}), true,
         adDecodeError},
        {"PskFewerBinders", Block({{41, Cat({Vector16(Cat({kIdentity, kIdentity})), Vector16(kBinder)})}}), true,
         adDecodeError},
        {"PskIdentityOverruns", Block({{41, Cat({Vector16({0, 9, 1, 2}), Vector16(kBinder)})}}), true,
         adDecodeError},
        {"PskBinderOverruns", Block({{41, Cat({Vector16(kIdentity), Vector16({9, 1})})}}), true, adDecodeError},
        {"PskSelectedOther", Block({{41, {0, 1}}}), false, adIllegalParameter},
        {"FfdheShareOne", Block({{51, Vector16(Share(0x0100, FfdheShare(1, true)))}}), true, adIllegalParameter},
        {"FfdheSharePMinusOne", Block({{51, Vector16(Share(0x0100, FfdheShare(1, false)))}}), true,
         adIllegalParameter},
        {"FfdheShareShort", Block({{51, Vector16(Share(0x0100, {5}))}}), true, adIllegalParameter},
        {"P256OffCurve", Block({{51, Vector16(Share(23, P256Point(false)))}}), true, adIllegalParameter},
        {"X25519Short", Block({{51, Vector16(Share(29, std::vector<uint8_t>(31, 9)))}}), true, adIllegalParameter},
        {"DuplicateShare", Block({{51, Vector16(Cat({Share(29, std::vector<uint8_t>(32, 9)),
                                                     Share(29, std::vector<uint8_t>(32, 9))}))}}),
         true, adIllegalParameter},
        {"ServerSelectsTls12", Block({{43, {3, 3}}}), false, adIllegalParameter},
        {"RecordSizeLimitTooSmall", Block({{28, {0, 63}}}), true, adIllegalParameter},
    };
}

class HelloExtensionsMalformed : public testing::TestWithParam<TMalformedCase> {};

}  // namespace

TEST_P(HelloExtensionsMalformed, RefusedWithItsAlert) {
    const auto& c = GetParam();
    TTLSHelloExtensions list;
    const auto outcome = Parse(c.Block, c.IsServer, list);
    EXPECT_TRUE(outcome.Failed);
    EXPECT_EQ(outcome.Alert, c.Alert);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HelloExtensionsMalformed, testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HelloExtensions, GoodSharesAndPskPass) {
    TTLSHelloExtensions list;
    const auto block = Block({
        {51, Vector16(Cat({Share(0x0100, FfdheShare(2, true)), Share(23, P256Point(true)),
                           Share(29, std::vector<uint8_t>(32, 9)), Share(0x2A2A, {0})}))},
        {41, Cat({Vector16(kIdentity), Vector16(kBinder)})},
    });
    ASSERT_FALSE(Parse(block, true, list).Failed);
    ASSERT_NE(list.Find<TTLSKeyShareExtension>(), nullptr);
    EXPECT_EQ(list.Find<TTLSKeyShareExtension>()->Entries.size(), 4u);
    ASSERT_NE(list.Find<TTLSPreSharedKeyExtension>(), nullptr);
    EXPECT_EQ(list.Find<TTLSPreSharedKeyExtension>()->Identities[0].Binder, std::vector<uint8_t>(4, 7));
}

// Every extension we build is written and read back to the same bytes, in both forms.
TEST(HelloExtensions, RoundTrip) {
    for (bool server : {false, true}) {
        TTLSHelloExtensions list;
        auto name = std::make_unique<TTLSServerNameExtension>();
        name->Names = {"db.example.com"};
        list.Add(std::move(name));
        auto versions = std::make_unique<TTLSSupportedVersionsExtension>();
        versions->Versions = {spTls12, spTls13};
        list.Add(std::move(versions));
        auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
        groups->Codes = {29, 23, 0x0100};
        list.Add(std::move(groups));
        auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        schemes->Codes = {0x0403, 0x0804};
        list.Add(std::move(schemes));
        list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
        list.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());
        list.Add(std::make_unique<TTLSRecordSizeLimitExtension>());
        list.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
        auto share = std::make_unique<TTLSKeyShareExtension>();
        share->Entries = {{29, std::vector<uint8_t>(32, 9)}};
        list.Add(std::move(share));
        auto unknown = std::make_unique<TTLSUnknownExtension>(0x4242);
        unknown->Data = {1, 2};
        list.Add(std::move(unknown));

        THandshakeMessage first;
        first.Init(htClientHello);
        list.WriteToMessage(first, server);
        first.WriteHeader();
        const std::vector<uint8_t> written(first.WithHeader().begin(), first.WithHeader().end());
        auto parsed = THandshakeMessage::CreateFrom(written, 0);
        TTLSHelloExtensions back;
        back.ParseFromMessage(parsed, !server);
        EXPECT_EQ(back.Count(), list.Count()) << server;
        THandshakeMessage second;
        second.Init(htClientHello);
        back.WriteToMessage(second, server);
        second.WriteHeader();
        EXPECT_EQ(ToHex(second.WithHeader()), ToHex(written)) << server;
    }
}

// The hellos openssl and gnutls sent on loopback (tests/data/tls/record-hellos.py) parse,
// with the extensions the peers are known to send.
TEST(HelloExtensions, RecordedPeerHellosParse) {
    const auto cases = ReadVectorFile(SourceDir() + "/tests/data/tls/hellos.vec");
    ASSERT_EQ(cases.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Section);
        const auto bytes = c.Bytes("Message");
        auto message = THandshakeMessage::CreateFrom(bytes, 0);
        const bool clientHello = message.MessageType() == htClientHello;
        message.SkipBytes(2 + 32);
        message.SkipBytes(message.ReadByte());  // session id
        if (clientHello) {
            message.SkipBytes(message.ReadWord());  // cipher suites
            message.SkipBytes(message.ReadByte());  // compression methods
        } else {
            message.SkipBytes(3);  // cipher suite, compression method
        }
        TTLSHelloExtensions list;
        // A client's hello is read by the server end and the other way round.
        ASSERT_NO_THROW(list.ParseFromMessage(message, clientHello));
        const auto* versions = list.Find<TTLSSupportedVersionsExtension>();
        ASSERT_NE(versions, nullptr);
        const auto* share = list.Find<TTLSKeyShareExtension>();
        ASSERT_NE(share, nullptr);
        EXPECT_FALSE(share->Entries.empty());
        if (clientHello) {
            EXPECT_TRUE(versions->Versions.Contains(spTls13));
            ASSERT_NE(list.Find<TTLSServerNameExtension>(), nullptr);
            EXPECT_EQ(list.Find<TTLSServerNameExtension>()->Names, std::vector<std::string>{"db.example.com"});
            EXPECT_NE(list.Find<TTLSSignatureAlgorithmsExtension>(), nullptr);
        } else {
            EXPECT_EQ(versions->Selected, spTls13);
            EXPECT_EQ(share->Entries.size(), 1u);
        }
    }
}
