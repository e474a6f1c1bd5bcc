/*
 * Checks how lists of TLS hello extensions are read from and written to handshake messages, on
 * good, malformed and recorded input. Small builders nest raw bytes from the inside out, a key
 * share inside a length-prefixed vector inside a block, and Parse turns the result into either a
 * filled list or an alert. The writing tests go the other way: a list is written behind a stretch
 * of hello body, framed, and usually read back. The flag passed when reading names the local end
 * that reads, while the flag passed when writing names the end that writes, so a round trip
 * inverts it. Random generators have fixed seeds, so runs repeat.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "crypto/ScECPrime.h"
#include "crypto/ScRNG.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScSSLExtensions.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// A handshake message whose body is body.
std::vector<uint8_t> Framed(std::span<const uint8_t> body) {
    // The length field has three bytes and the top one is fixed at 0, so this holds for bodies up
    // to 65535 bytes.
    std::vector<uint8_t> bytes{htClientHello, 0, static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// The extensions block with these extensions, each {code, data}.
std::vector<uint8_t> Block(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& extensions) {
    // The extensions are collected first because the block opens with their total size. For
    // example, code 23 with the single data byte 0 gives 00 05 00 17 00 01 00: five bytes follow,
    // then the code, a data length of 1 and the data.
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

// What one parse came to. Alert means something only when Failed is true; its default,
// adCloseNotify, is expected by none of the malformed cases, so a block that parses cleanly cannot
// match one of them by chance.
struct TParseOutcome {
    bool Failed = false;
    TScAlertDescription Alert = adCloseNotify;
};

// Turns a protocol error into its alert and fills list as a side effect. Only EScProtocolError is
// caught, so an exception of an unrelated type escapes and fails the calling test instead of
// passing for a refusal.
TParseOutcome Parse(const std::vector<uint8_t>& block, bool isServer, TTLSHelloExtensions& list) {
    // The body is the block alone, without the version, random or cipher suites of a real hello,
    // so reading can start at the block's length with nothing to skip.
    const auto bytes = Framed(block);
    auto message = THandshakeMessage::CreateFrom(bytes, 0);
    try {
        list.ParseFromMessage(message, isServer);
    } catch (const EScProtocolError& e) {
        return {true, e.Alert()};
    }
    return {};
}

// Builds a public value near either end of the ffdhe2048 range: with fromOne the value is the
// offset itself, otherwise it is p minus the offset. So (1, true) gives 1, (1, false) gives p-1
// and (2, true) gives 2. The result is padded to 256 bytes, the size of the prime, so a refusal is
// due to the value and not to the length.
std::vector<uint8_t> FfdheShare(int64_t offsetFromTop, bool fromOne) {
    const TBigInteger& p = TScLayersHelper::GetGroupPrime(ffDHE2048);
    const TBigInteger y = fromOne ? TBigInteger::CreateFromInt64(offsetFromTop) : p.SubtractInt(offsetFromTop);
    return y.GetBytesPadded(256);
}

// One key share entry: the group, a two-byte key length, then the key. The key is not checked
// against the group, which lets the malformed cases pair a group with a key of the wrong size.
std::vector<uint8_t> Share(uint16_t group, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group),
                               static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
    bytes.insert(bytes.end(), key.begin(), key.end());
    return bytes;
}

// Puts a two-byte length before the bytes. The length counts bytes, not entries, and always
// matches the content, so cases that need a wrong outer length have to write their bytes by hand.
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
        // Flipping the lowest bit turns the final byte f5 into f4. The length and the leading 04
        // stay valid, so only the curve equation can reject the point.
        point.back() ^= 1;
    }
    return point;
}

// One malformed block with the end that reads it and the alert it must raise. The end matters
// because some codes have a different form in each direction: pre_shared_key from a client lists
// identities and binders, from a server it is only an index.
struct TMalformedCase {
    // Also becomes the test's name, so it must be unique and hold only letters and digits. The
    // view refers to a string literal, which outlives the parameter.
    std::string_view Name;
    std::vector<uint8_t> Block;
    bool IsServer;  // the local end that parses
    TScAlertDescription Alert;
};

const std::vector<uint8_t> kIdentity = Cat({Vector16({1, 2, 3}), {0, 0, 0, 9}});  // identity, age
// A one-byte length of 4, then four bytes of binder. Together with kIdentity it makes the smallest
// matching pair; the cases repeat one of the two to make the counts differ.
const std::vector<uint8_t> kBinder = {4, 7, 7, 7, 7};

std::vector<TMalformedCase> MalformedCases() {
    auto overrun = Block({{23, {}}});
    overrun[0] = 0;
    overrun[1] = 3;  // the block says 3 bytes, the extension header is 4
    // The block still declares 4 bytes, the size of one empty extension, so the byte added next
    // lies outside it but inside the handshake message.
    auto trailing = Block({{23, {}}});
    trailing.push_back(0);
    // Each entry breaks one rule and keeps the rest valid, so the alert points at that rule. The
    // first block declares 8 bytes and its extension 9, with only 4 present. DataLeftByParse holds
    // a usable limit, 0x4000, and then one byte too many. OddCodeList declares 3 bytes where codes
    // take 2 each. PskIdentityOverruns claims 9 bytes with 2 left. For a server, 63 is one below
    // the lowest record size limit and 0x4002, or 16386, is one above the highest.
    return {
        {"ExtensionOverrunsBlock", Cat({{0, 8}, {0, 23, 0, 9}, {1, 2, 3, 4}}), true, adDecodeError},
        {"BlockOverrunsMessage", overrun, true, adDecodeError},
        {"BytesAfterBlock", trailing, true, adDecodeError},
        {"DataLeftByParse", Block({{28, {0x40, 0x00, 0x00}}}), true, adDecodeError},
        {"DataOnEmptyExtension", Block({{23, {0}}}), true, adDecodeError},
        {"OddCodeList", Block({{10, {0, 3, 0, 29, 0}}}), true, adDecodeError},
        // Lists of at least one entry (RFC 6066 3, RFC 5246 7.4.1.4.1, RFC 8422 5.1.1,
        // RFC 8446 4.2.7): empty, each is decode_error.
        {"EmptyServerNameList", Block({{0, {0, 0}}}), true, adDecodeError},
        {"EmptyServerNameFromClient", Block({{0, {}}}), true, adDecodeError},
        {"EmptyServerNameListFromServer", Block({{0, {0, 0}}}), false, adDecodeError},
        {"EmptySignatureAlgorithms", Block({{13, {0, 0}}}), true, adDecodeError},
        {"EmptySignatureAlgorithmsCert", Block({{50, {0, 0}}}), true, adDecodeError},
        {"EmptySupportedGroups", Block({{10, {0, 0}}}), true, adDecodeError},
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
        {"ServerRecordSizeLimitTooSmall", Block({{28, {0, 63}}}), false, adIllegalParameter},
        {"ServerRecordSizeLimitTooLarge", Block({{28, {0x40, 0x02}}}), false, adIllegalParameter},
    };
}

class HelloExtensionsMalformed : public testing::TestWithParam<TMalformedCase> {};

}  // namespace

TEST_P(HelloExtensionsMalformed, RefusedWithItsAlert) {
    const auto& c = GetParam();
    TTLSHelloExtensions list;
    const auto outcome = Parse(c.Block, c.IsServer, list);
    // Checked apart from the alert so that a block wrongly accepted is reported as such, and not
    // only as a mismatch of alerts.
    EXPECT_TRUE(outcome.Failed);
    EXPECT_EQ(outcome.Alert, c.Alert);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HelloExtensionsMalformed, testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The accepting counterpart of the malformed cases: the ffdhe2048 value 2 is the smallest allowed,
// the P-256 point is on its curve and the X25519 key has its full 32 bytes. The pre_shared_key
// extension stands last in the block, as TLS 1.3 requires of a client.
TEST(HelloExtensions, GoodSharesAndPskPass) {
    TTLSHelloExtensions list;
    const auto block = Block({
        {51, Vector16(Cat({Share(0x0100, FfdheShare(2, true)), Share(23, P256Point(true)),
                           Share(29, std::vector<uint8_t>(32, 9)), Share(0x2A2A, {0})}))},
        {41, Cat({Vector16(kIdentity), Vector16(kBinder)})},
    });
    ASSERT_FALSE(Parse(block, true, list).Failed);
    ASSERT_NE(list.Find<TTLSKeyShareExtension>(), nullptr);
    // The share of the unknown group 0x2A2A counts too: it is kept as an entry, neither dropped
    // nor refused for its one-byte key.
    EXPECT_EQ(list.Find<TTLSKeyShareExtension>()->Entries.size(), 4u);
    ASSERT_NE(list.Find<TTLSPreSharedKeyExtension>(), nullptr);
    // The stored binder is without its length byte, so 4, 7, 7, 7, 7 comes back as four sevens.
    EXPECT_EQ(list.Find<TTLSPreSharedKeyExtension>()->Identities[0].Binder, std::vector<uint8_t>(4, 7));
}

// record_size_limit at its bounds: a server may name 64 to 2^14 + 1; a client's higher
// limit (a version or extension we do not know may allow it) is read as it is.
TEST(HelloExtensions, RecordSizeLimitBounds) {
    const struct {
        uint16_t Limit;
        bool FromServer;
    } rows[] = {{64, true}, {16385, true}, {64, false}, {16386, false}, {0xFFFF, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.Limit) + (row.FromServer ? " from the server" : " from the client"));
        TTLSHelloExtensions list;
        const auto block = Block({{28, {static_cast<uint8_t>(row.Limit >> 8), static_cast<uint8_t>(row.Limit)}}});
        // The reader is the opposite end from the sender, hence the negation. The row with 16386
        // from a client passes here, while the same value from a server is among the malformed
        // cases.
        ASSERT_FALSE(Parse(block, !row.FromServer, list).Failed);
        ASSERT_NE(list.Find<TTLSRecordSizeLimitExtension>(), nullptr);
        EXPECT_EQ(list.Find<TTLSRecordSizeLimitExtension>()->Limit, row.Limit);
    }
}

// Every extension we build is written and read back to the same bytes, in both forms (the
// client's short hello comes back with the padding extension that made it 512 bytes).
TEST(HelloExtensions, RoundTrip) {
    // Both passes use the same list and the same message type, so only the flag given to
    // WriteToMessage selects the client's or the server's form.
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
        // The header carries the body's length, so it is written after the extensions; the bytes
        // are copied out only then.
        first.WriteHeader();
        const std::vector<uint8_t> written(first.WithHeader().begin(), first.WithHeader().end());
        auto parsed = THandshakeMessage::CreateFrom(written, 0);
        TTLSHelloExtensions back;
        back.ParseFromMessage(parsed, !server);
        // In the client pass the parsed list holds one more item, the padding. Writing that list
        // again must size the padding afresh and not add a second one, or the byte comparison
        // below would fail.
        EXPECT_EQ(back.Count(), list.Count() + (server ? 0 : 1)) << server;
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
    // The count is checked first because the loop would pass without testing anything if the file
    // held no sections.
    const auto cases = ReadVectorFile(SourceDir() + "/tests/data/tls/hellos.vec");
    ASSERT_EQ(cases.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Section);
        const auto bytes = c.Bytes("Message");
        auto message = THandshakeMessage::CreateFrom(bytes, 0);
        const bool clientHello = message.MessageType() == htClientHello;
        // Moves past the fixed fields, a two-byte version and a 32-byte random, since
        // ParseFromMessage expects to start at the extensions block.
        message.SkipBytes(2 + 32);
        // The inner read consumes the length byte before the outer call skips that many bytes, so
        // an empty session id skips nothing more.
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
        // One class serves both directions: a client's list is read into Versions, a server's
        // single choice into Selected. The checks below therefore look at a different field for
        // each kind of hello.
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

// ---- what the client writes with keys and tickets -------------------------------------

namespace {

// A client hello body of bodySize bytes before its extensions block, then list's block;
// the whole message with its header.
std::vector<uint8_t> WrittenHello(const TTLSHelloExtensions& list, size_t bodySize, bool server = false) {
    THandshakeMessage message;
    message.Init(htClientHello);
    // Leaves room for the fields that come before the extensions. Their content does not matter to
    // these tests, but a reader of the result must skip the same number of bytes.
    message.Skip(bodySize);
    list.WriteToMessage(message, server);
    message.WriteHeader();
    return {message.WithHeader().begin(), message.WithHeader().end()};
}

// Lists the extension codes in wire order. It reads as the server end even for a hello written in
// the server's form, so it suits only lists whose extensions parse the same either way, such as
// the empty extended_master_secret.
std::vector<uint16_t> CodesOf(const std::vector<uint8_t>& hello, size_t bodySize) {
    auto message = THandshakeMessage::CreateFrom(hello, 0);
    message.SkipBytes(bodySize);
    TTLSHelloExtensions back;
    back.ParseFromMessage(message, true);
    std::vector<uint16_t> codes;
    for (size_t i = 0; i < back.Count(); ++i) {
        codes.push_back(back.Items(i).GetTypeCode());
    }
    return codes;
}

}  // namespace

// RFC 7685: a client hello below 512 bytes is padded to exactly 512; one that reaches 512
// with the padding's own header, a server's, and one carrying pre_shared_key get none; a
// padding extension already in the list is written again at the size needed now.
TEST(HelloExtensionsWriting, PaddingTo512) {
    struct TCase {
        const char* Name;
        size_t Hello;  // the hello's size with header, without padding
        bool Server;
        bool WithPsk;
        size_t Expected;
    };
    // The list below takes 4 + 2 + 4 = 10 bytes of block; the header 4.
    const TCase cases[] = {
        {"Small", 300, false, false, 512}, {"JustBelow", 507, false, false, 512},
        {"Reaches512", 508, false, false, 508}, {"Large", 700, false, false, 700},
        {"Server", 300, true, false, 300}, {"WithPsk", 300, false, true, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTLSHelloExtensions list;
        list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
        auto padding = std::make_unique<TTLSClientHelloPaddingExtension>();
        // A stale length that must not reach the wire. If these 3 bytes and their 4-byte header
        // were written as they are, the Large case would come to 707 bytes instead of 700.
        padding->PaddingLength = 3;
        list.Add(std::move(padding));
        size_t fixed = 4 + 2 + 4;
        if (c.WithPsk) {
            auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
            psk->Identities.push_back({{1, 2, 3}, 0, std::vector<uint8_t>(32, 0)});
            list.Add(std::move(psk));
            // The extension header, identities length, identity length, identity, age, binders
            // length, binder length and binder make 50 bytes. With the 10 above that is 60, so a
            // 300-byte hello leaves 240 bytes of body before the block.
            fixed += 4 + 2 + 2 + 3 + 4 + 2 + 1 + 32;
        }
        const auto hello = WrittenHello(list, c.Hello - fixed, c.Server);
        // At 507 bytes the padding's 4-byte header brings the hello to 511, so one byte of padding
        // data completes 512. At 508 the header alone would reach 512, and no padding is added.
        EXPECT_EQ(hello.size(), c.Expected);
        const auto codes = CodesOf(hello, c.Hello - fixed);
        // Code 21 is the padding extension; it must appear once when the size grew and not at all
        // otherwise, although the list always holds one.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 21), c.Expected != c.Hello ? 1 : 0);
        if (c.WithPsk) {
            EXPECT_EQ(codes.back(), 41);
        }
    }
}

// A GREASE extension goes first and pre_shared_key last, whatever the list's order; GREASE
// values cover all sixteen of RFC 8701 and go into supported_groups and key_share.
TEST(HelloExtensionsWriting, GreaseAndOrder) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{9});
    // A set, so its size counts distinct values. With even draws, the chance that 400 of them miss
    // one of sixteen values is about 16 × (15/16)^400, near 1 in 10^10, and the fixed seed makes
    // the outcome the same on each run.
    std::set<uint16_t> seen;
    for (int i = 0; i < 400; ++i) {
        const uint16_t value = TTLSGreaseExtension::RandomValue(*random);
        EXPECT_TRUE(TTLSGreaseExtension::IsGreaseValue(value)) << value;
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 16u);

    TTLSHelloExtensions list;
    auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
    psk->Identities.push_back({{1}, 0, std::vector<uint8_t>(32, 0)});
    list.Add(std::move(psk));
    list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    list.Add(std::make_unique<TTLSGreaseExtension>(0x3A3A));
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    groups->Codes = {29};
    groups->Grease = 0x5A5A;
    list.Add(std::move(groups));
    auto share = std::make_unique<TTLSKeyShareExtension>();
    share->Grease = 0x5A5A;
    share->AddGroup(29, *random);
    list.Add(std::move(share));
    const auto hello = WrittenHello(list, 40);
    // The list was filled in the order 41, 23, 0x3A3A, 10, 51. Only the first and last places are
    // forced; 23, 10 and 51 keep their relative order. There is no padding because pre_shared_key
    // is present.
    EXPECT_EQ(CodesOf(hello, 40), (std::vector<uint16_t>{0x3A3A, 23, 10, 51, 41}));
    auto message = THandshakeMessage::CreateFrom(hello, 0);
    message.SkipBytes(40);
    TTLSHelloExtensions back;
    back.ParseFromMessage(message, true);
    // When writing, the GREASE value sits in its own field, apart from Codes. The reader gives it
    // no special treatment, so it comes back as the first ordinary code, and likewise as the first
    // key share entry, with a single zero byte as its key.
    EXPECT_EQ(back.Find<TTLSSupportedGroupsExtension>()->Codes, (std::vector<uint16_t>{0x5A5A, 29}));
    const auto& entries = back.Find<TTLSKeyShareExtension>()->Entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Group, 0x5A5A);
    EXPECT_EQ(entries[0].KeyExchange, std::vector<uint8_t>{0});
}

// A share we generate for each group passes the peer's checks (on the curve, 1 < Y < p-1)
// and both ends reach one secret; a second share of a group is refused.
TEST(HelloExtensionsWriting, KeySharesAgree) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{10});
    // Each group with the size of its public key. An uncompressed point takes one byte and two
    // coordinates: 1 + 2 × 32 = 65, 1 + 2 × 48 = 97 and 1 + 2 × 66 = 133. The finite-field values
    // are as long as their primes.
    const std::pair<uint16_t, size_t> groups[] = {
        {29, 32}, {23, 65}, {24, 97}, {25, 133}, {0x0100, 256}, {0x0101, 384}};
    for (const auto& [group, length] : groups) {
        SCOPED_TRACE(group);
        TTLSHelloExtensions clientList;
        auto clientShare = std::make_unique<TTLSKeyShareExtension>();
        EXPECT_EQ(clientShare->AddGroup(group, *random).KeyExchange.size(), length);
        EXPECT_THROW(clientShare->AddGroup(group, *random), EScError);
        // The list takes ownership on the next line, but SharedSecret must later run on this same
        // object, which generated the share. The plain pointer is good for as long as clientList
        // lives.
        auto* client = clientShare.get();
        clientList.Add(std::move(clientShare));
        const auto hello = WrittenHello(clientList, 0);

        // The server reads the client's share, makes its own and answers.
        auto message = THandshakeMessage::CreateFrom(hello, 0);
        TTLSHelloExtensions serverView;
        serverView.ParseFromMessage(message, true);
        const auto received = serverView.Find<TTLSKeyShareExtension>()->Entries.front().KeyExchange;
        TTLSKeyShareExtension server;
        server.IsServer = true;
        // AddGroup has to come before SharedSecret on each side, since the secret combines the
        // peer's public key with the private key made here.
        const auto answer = server.AddGroup(group, *random).KeyExchange;
        const auto serverSecret = server.SharedSecret(group, received);
        const auto clientSecret = client->SharedSecret(group, answer);
        EXPECT_EQ(ToHex(serverSecret), ToHex(clientSecret));
        // X25519 gives 32 bytes and the curve groups one coordinate, so 133 becomes (133 - 1) / 2
        // = 66. The finite-field secret keeps the full length of the prime, leading zeros
        // included.
        EXPECT_EQ(clientSecret.size(), group >= 0x0100 ? length : (length == 32 ? 32 : (length - 1) / 2));
        // The client made a share for one group only, so the next code has no private key to work
        // with, even where it names a group from the table, as 24 does after 23.
        EXPECT_THROW(client->SharedSecret(group + 1, answer), EScError);
    }
}

// A ticket becomes an identity with the obfuscated age of RFC 8446 4.2.11.1 (wrapping at
// 2^32) and a zero binder; an expired ticket is refused.
TEST(HelloExtensionsWriting, PskIdentityFromTicket) {
    TScNewSessionTicket ticket;
    ticket.Ticket = {5, 6, 7};
    ticket.CreationTime = 1000;
    ticket.Lifetime = 7200;
    ticket.AgeAdd = 0xFFFFFF00;
    TTLSPreSharedKeyExtension psk;
    psk.AddTicket(ticket, 48, 1010);
    ASSERT_EQ(psk.Identities.size(), 1u);
    EXPECT_EQ(psk.Identities[0].Identity, ticket.Ticket);
    // The ticket is 10 seconds old, which is 10000 milliseconds. Adding 0xFFFFFF00 is the same as
    // subtracting 256 modulo 2^32, so the expected age is 9744.
    EXPECT_EQ(psk.Identities[0].ObfuscatedAge, static_cast<uint32_t>(10000u + 0xFFFFFF00u));
    // The binder's length comes from the second argument of AddTicket; the zeros only hold its
    // place until the real value can be computed.
    EXPECT_EQ(psk.Identities[0].Binder, std::vector<uint8_t>(48, 0));
    // An age of 7201 seconds is one past the lifetime of 7200.
    EXPECT_EQ(ErrorOf([&] { psk.AddTicket(ticket, 32, 1000 + 7201); }), seSesionTicketTimeExpired);
}

// The binder over the truncated hello (RFC 8446 4.2.11.2), with the PSK of the RFC 8448
// ticket: the server end accepts it for the received hello, and refuses it after any
// change to the part it covers; an independent computation (tls13_binder.py, hashlib and
// hmac) gives the same bytes.
TEST(HelloExtensionsWriting, PskBinderOverTheTruncatedHello) {
    const auto trace = ReadTrace();
    const auto& resumption = TraceValue(trace, "{client} derive secret \"tls13 res", "expanded");
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{11});
    TTls13HandshakeProtocol client(ceClient, caAES_128_GCM_SHA256);
    const auto psk = client.TicketPsk(resumption, std::vector<uint8_t>{0, 0});

    TTLSHelloExtensions list;
    auto share = std::make_unique<TTLSKeyShareExtension>();
    share->AddGroup(29, *random);
    list.Add(std::move(share));
    auto identities = std::make_unique<TTLSPreSharedKeyExtension>();
    TScNewSessionTicket ticket;
    ticket.Ticket = std::vector<uint8_t>(178, 0x2C);
    ticket.Lifetime = 30;
    identities->AddTicket(ticket, 32, 0);
    list.Add(std::move(identities));
    THandshakeMessage hello;
    hello.Init(htClientHello);
    hello.Skip(38);
    list.WriteToMessage(hello, false);
    // Runs after the whole list is written, because the binder covers the hello up to the binders
    // list. It replaces the 32 zero bytes left by AddTicket, and as pre_shared_key comes last,
    // they are the final bytes of the message.
    client.UpdatePskBinder(hello, psk);
    const std::vector<uint8_t> bytes(hello.WithHeader().begin(), hello.WithHeader().end());
    const std::vector<uint8_t> binder(bytes.end() - 32, bytes.end());
    EXPECT_NE(binder, std::vector<uint8_t>(32, 0));

    const auto check = [&](const std::vector<uint8_t>& received) {
        // A new server object for each call, so no check can depend on state left by an earlier
        // one. The 2 + 1 + 32 = 35 bytes are the binders list with its two lengths, the part the
        // binder does not cover.
        TTls13HandshakeProtocol server(ceServer, caAES_128_GCM_SHA256);
        return server.CheckPskBinder(received, 2 + 1 + 32, psk, {received.end() - 32, received.end()});
    };
    EXPECT_TRUE(check(bytes));
    // Index 1 is in the handshake header's length, which the binder covers too, and index 10 is in
    // the hello body. The byte at size - 36 is the last one before the 35-byte binders list, so it
    // pins the exact end of the covered part.
    for (size_t i : {size_t{1}, size_t{10}, bytes.size() - 36}) {
        auto changed = bytes;
        changed[i] ^= 1;
        EXPECT_FALSE(check(changed)) << i;
    }
    const auto result = RunCommand("/usr/bin/python3 '" + SourceDir() + "/tests/security/tls13_binder.py' " +
                                       ToHex(psk) + " " + ToHex(std::span(bytes).first(bytes.size() - 35)),
                                   {});
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
    // A 32-byte binder is 64 hex digits; cutting there leaves out whatever the script prints after
    // them, such as a line end.
    EXPECT_EQ(result.Output.substr(0, 64), ToHex(binder));
}

namespace {

// The extension_data one extension writes (as a client).
std::vector<uint8_t> DataOf(const TTLSHelloExtension& extension) {
    THandshakeMessage message;
    message.Init(htClientHello);
    // Only the extension's own data is written, without code or length, and the header is not
    // needed because just the body is returned.
    extension.WriteData(message);
    const auto body = message.Body();
    return {body.begin(), body.end()};
}

}  // namespace

// The typed extensions: ALPN names on the wire (RFC 7301 3.1) and back, an empty list or an
// empty name refused; status_request asks for OCSP with nothing else (01 0000 0000); the
// channel id and padding classes by their codes. A list copied with Assign writes the same
// block.
TEST(HelloExtensions, TypedExtensions) {
    TTLSApplicationLayerProtocolNegotiationExtension alpn;
    alpn.ProtocolNames = {"h2", "http/1.1"};
    // The list length 12 counts the length bytes as well: 1 + 2 for h2 and 1 + 8 for http/1.1.
    const std::vector<uint8_t> wire{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    EXPECT_EQ(DataOf(alpn), wire);
    TTLSHelloExtensions parsed;
    ASSERT_FALSE(Parse(Block({{16, wire}, {0x7550, {}}, {21, {0, 0, 0}}}), true, parsed).Failed);
    const auto* back = parsed.Find<TTLSApplicationLayerProtocolNegotiationExtension>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ProtocolNames, alpn.ProtocolNames);
    ASSERT_NE(parsed.Find<TTLSChannelIdExtension>(), nullptr);
    EXPECT_EQ(parsed.Find<TTLSChannelIdExtension>()->GetTypeCode(), 0x7550);
    ASSERT_NE(parsed.Find<TTLSClientHelloPaddingExtension>(), nullptr);
    EXPECT_EQ(parsed.Find<TTLSClientHelloPaddingExtension>()->PaddingLength, 3u);
    // In turn: an empty list, a list with one empty name, and a valid name followed by an empty
    // one. The last shows that names after the first are checked too.
    for (const auto& bad : {std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0, 1, 0},
                            std::vector<uint8_t>{0, 3, 1, 'a', 0}}) {
        TTLSHelloExtensions list;
        const auto outcome = Parse(Block({{16, bad}}), false, list);
        EXPECT_TRUE(outcome.Failed);
        EXPECT_EQ(outcome.Alert, adDecodeError);
    }
    TTLSApplicationLayerProtocolNegotiationExtension empty;
    empty.ProtocolNames = {""};
    // Writing refuses an empty name with an argument error, since the fault lies with the caller;
    // reading the same thing from a peer gives an alert instead.
    EXPECT_EQ(ErrorOf([&] { DataOf(empty); }), seInvalidInputArgs);

    EXPECT_EQ(DataOf(TTLSCertificateStatusRequestExtension()), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    EXPECT_TRUE(DataOf(TTLSSignedCertificateTimestampExtension()).empty());

    TTLSHelloExtensions original;
    original.Add(std::make_unique<TTLSApplicationLayerProtocolNegotiationExtension>(alpn));
    auto name = std::make_unique<TTLSServerNameExtension>();
    name->Names = {"example.com"};
    original.Add(std::move(name));
    auto limit = std::make_unique<TTLSRecordSizeLimitExtension>();
    limit->Limit = 1024;
    original.Add(std::move(limit));
    TTLSHelloExtensions copy;
    copy.Assign(original);
    // With 600 bytes ahead of the block both hellos are already past 512, so no padding is added
    // and the comparison covers just the copied extensions, their contents and their order.
    EXPECT_EQ(WrittenHello(copy, 600), WrittenHello(original, 600));
}
