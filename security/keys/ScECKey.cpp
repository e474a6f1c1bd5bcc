/*
 * Generates, reads, writes and uses elliptic-curve keys: prime and binary curves through a group
 * object, Curve25519 through functions of its own. Reading a key first settles its curve from the
 * algorithm identifier and parameters; explicit parameters are accepted only when they equal a row
 * of the built-in table, and the arithmetic then uses that row. Reading a private key recomputes
 * the public value, and imported or peer points are checked before use. For signing, the scalar
 * and the nonce stay byte strings of the order's length all the way to the group.
 */
#include "security/keys/ScECKey.h"

#include <algorithm>
#include <array>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScConstantTime.h"
#include "crypto/ScCurve25519.h"
#include "crypto/ScECBinary.h"
#include "crypto/ScECPrime.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScDSA.h"

namespace halvik {

namespace {

constexpr std::string_view OIDPrimeField = "1.2.840.10045.1.1";
constexpr std::string_view OIDCharTwoField = "1.2.840.10045.1.2";
constexpr std::string_view OIDTrinomialBasis = "1.2.840.10045.1.2.3.2";
constexpr std::string_view OIDPentanomialBasis = "1.2.840.10045.1.2.3.3";
constexpr std::string_view OIDCurve25519Legacy = "1.3.101.100";
constexpr size_t Curve25519Size = 32;

[[noreturn]] void Broken() { throw EScError(seBrokenKey); }

[[noreturn]] void NotAvailable(std::string_view what) {
    throw EScError::CreateFmt(ErrorMessage(seNotAvailable), {what}, seNotAvailable);
}

// Tries the prime groups first, then the binary ones. A curve found in neither raises, so callers
// get a reference and need no null check.
const TScECPrimeGroup& GroupOf(const TScECData& key) {
    const TScECPrimeGroup* group = TScECPrimeGroup::Get(key.Curve);
    if (group == nullptr) {
        group = ECBinaryGroup(key.Curve);
    }
    if (group == nullptr) {
        throw EScError(seInvalidInputArgs);
    }
    return *group;
}

// Returns a view into the same bytes, valid only as long as they are. A value of all zeros becomes
// empty, so zeros of different lengths compare as equal in SameInteger.
std::span<const uint8_t> StripZeros(std::span<const uint8_t> bytes) {
    while (!bytes.empty() && bytes.front() == 0) {
        bytes = bytes.subspan(1);
    }
    return bytes;
}

bool SameInteger(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    a = StripZeros(a);
    b = StripZeros(b);
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Works back from the last digit, so an odd number of digits is right-aligned: 1FF becomes 01 FF.
// Characters are not checked, so it suits only well-formed strings such as those of the curve
// table.
std::vector<uint8_t> HexBytes(std::string_view hex) {
    std::vector<uint8_t> out((hex.size() + 1) / 2, 0);
    size_t bit = 0;
    for (size_t i = hex.size(); i-- > 0; bit += 4) {
        const char c = hex[i];
        const uint8_t digit = static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        out[out.size() - 1 - bit / 8] |= static_cast<uint8_t>(digit << (bit % 8));
    }
    return out;
}

// A private scalar (big-endian, of any length) as exactly size bytes; false when it does
// not fit. The bytes are secret: the loops depend on the lengths only, and only whether the
// value fits is decided on them.
bool PadSecretTo(std::span<const uint8_t> value, size_t size, TSecureBytes& out) {
    out.assign(size, 0);
    unsigned excess = 0;
    // The surplus leading bytes are ORed together instead of being tested one by one. With size 2,
    // 00 00 05 gives excess 0 and out 00 05, while 01 00 05 gives excess 1 and false. A shorter
    // value is right-aligned behind the zeros from assign.
    const size_t extra = value.size() > size ? value.size() - size : 0;
    for (size_t i = 0; i < extra; ++i) {
        excess |= value[i];
    }
    const std::span<const uint8_t> rest = value.subspan(extra);
    std::copy(rest.begin(), rest.end(), out.end() - static_cast<std::ptrdiff_t>(rest.size()));
    HALVIK_DECLASSIFY(&excess, sizeof(excess));
    return excess == 0;
}

// --- a small DER writer for the key structures ----------------------------------------------

void AppendTLV(TSecureBytes& out, uint8_t tag, std::span<const uint8_t> content) {
    // content must not point into out, because push_back can move out's storage before content is
    // copied.
    out.push_back(tag);
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        // The long form collects the length octets lowest first and writes them in reverse. A
        // length of 300 is 0x012C, so octets holds 2C 01 and the output is 82 01 2C.
        uint8_t octets[sizeof(size_t)];
        size_t count = 0;
        for (size_t l = length; l != 0; l >>= 8) {
            octets[count++] = static_cast<uint8_t>(l);
        }
        out.push_back(static_cast<uint8_t>(0x80 | count));
        while (count-- > 0) {
            out.push_back(octets[count]);
        }
    }
    out.insert(out.end(), content.begin(), content.end());
}

TSecureBytes TLV(uint8_t tag, std::span<const uint8_t> content) {
    TSecureBytes out;
    AppendTLV(out, tag, content);
    return out;
}

TSecureBytes BitString(std::span<const uint8_t> bits) {
    // A BIT STRING begins with the number of unused bits in its last octet, which is 0 because
    // whole bytes are stored.
    TSecureBytes content{0};
    content.insert(content.end(), bits.begin(), bits.end());
    return TLV(0x03, content);
}

TSecureBytes OIDElement(std::string_view oid) { return TLV(0x06, TScASN1Writer::SetOID(oid)); }

TSecureBytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
    TSecureBytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The Curve25519 identifiers stand alone, with no parameters element (RFC 8410). For the other
// curves WriteParameters returns a complete DER element, so it is appended without another
// wrapper.
TSecureBytes AlgorithmIdentifier(const TScECData& key) {
    if (key.Curve == x25519) {
        return TLV(0x30, OIDElement(key.Mode == 1 ? OID_ED25519 : OID_X25519));
    }
    const std::vector<uint8_t> params = ec::WriteParameters(key);
    return TLV(0x30, Concat({OIDElement(OID_EC_PUBLIC_KEY), params}));
}

// The content of an element that may still carry an explicit [n] tag around it.
std::vector<uint8_t> WithoutContextTag(std::vector<uint8_t> element) {
    // Matches a constructed context-specific tag such as A0; an element with another tag comes
    // back unchanged.
    if (element.size() >= 2 && (element[0] & 0xE0) == 0xA0) {
        size_t pos = 1;
        const uint8_t first = element[pos++];
        // In the long form the low seven bits count the length octets that follow, so for A0 81 90
        // pos ends at 3. The min below keeps a count that runs past the data from erasing beyond
        // its end.
        if (first & 0x80) {
            pos += first & 0x7F;
        }
        element.erase(element.begin(), element.begin() + static_cast<std::ptrdiff_t>(std::min(pos, element.size())));
    }
    return element;
}

// The direct child of a SEQUENCE node by name, null when absent or not present in the data.
TScLexemInfo* PresentChild(TScLexemInfo& node, std::string_view name) {
    for (const auto& child : node.Children()) {
        if (child->Name() == name) {
            return child->IsNull() ? nullptr : child.get();
        }
    }
    return nullptr;
}

// The reduction polynomial z^m + z^k (+ z^k2 + z^k3) + 1 of a characteristic-two FieldID
// as big-endian bytes (the table's p of a sect row); false for the normal basis, bad
// exponents (other than m > k3 > k2 > k1 > 0) or a basis whose parameters do not fit it.
bool CharTwoPolynomial(TScLexemInfo& specified, TSecureBytes& out) {
    TScLexemInfo* m = specified.FindLexem("M");
    TScLexemInfo* basis = specified.FindLexem("Basis");
    if (m == nullptr || basis == nullptr || m->IsNull()) {
        return false;
    }
    // Exponents are collected from high to low, ending with the 0 of the constant term; the order
    // check below relies on this.
    std::vector<uint64_t> terms{m->AsInteger()};
    TScLexemInfo* trinomial = specified.FindLexem("Trinomial");
    TScLexemInfo* pentanomial = specified.FindLexem("Pentanomial");
    if (basis->AsOID() == OIDTrinomialBasis && trinomial != nullptr && !trinomial->IsNull()) {
        terms.push_back(trinomial->AsInteger());
    } else if (basis->AsOID() == OIDPentanomialBasis && pentanomial != nullptr && !pentanomial->IsNull()) {
        // Pentanomial ::= SEQUENCE {k1, k2, k3}, k1 < k2 < k3 (X9.62).
        for (const char* name : {"k3", "k2", "k1"}) {
            terms.push_back(pentanomial->Lexems(name).AsInteger());
        }
    } else {
        return false;
    }
    terms.push_back(0);
    // A bound far above every sect row keeps the bytes small for any input.
    if (terms[0] > 1024) {
        return false;
    }
    // Strictly falling exponents rule out duplicates and a middle term of 0, which the OR below
    // would merge into one bit.
    for (size_t i = 1; i < terms.size(); ++i) {
        if (terms[i] >= terms[i - 1]) {
            return false;
        }
    }
    // For z^233 + z^74 + 1 this is 30 bytes: bit 233 sets 0x02 in byte 0, bit 74 sets 0x04 in byte
    // 20 and bit 0 sets 0x01 in byte 29.
    out.assign(terms[0] / 8 + 1, 0);
    for (const uint64_t bit : terms) {
        out[out.size() - 1 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    return true;
}

// The row whose values the explicit parameters equal: the field (p, or the reduction
// polynomial of a characteristic-two field), a, b, G, n and the cofactor, which RFC 3279
// (2.3.5) requires in the parameters of a key.
bool MatchExplicit(TScLexemInfo& specified, TScECName& curve) {
    TScLexemInfo* fieldType = specified.FindLexem("FieldType");
    if (fieldType == nullptr) {
        return false;
    }
    TSecureBytes field;
    TScCurveKind kind;
    if (fieldType->AsOID() == OIDPrimeField) {
        TScLexemInfo* prime = specified.FindLexem("PrimeP");
        if (prime == nullptr || prime->IsNull()) {
            return false;
        }
        field = prime->AsBigIntegerBytes();
        kind = ckPrimeField;
    } else if (fieldType->AsOID() == OIDCharTwoField) {
        if (!CharTwoPolynomial(specified, field)) {
            return false;
        }
        kind = ckBinaryField;
    } else {
        return false;
    }
    const TSecureBytes n = specified.Lexems("Order").AsBigIntegerBytes();
    const std::span<const uint8_t> a = specified.Lexems("A").ContentRef();
    const std::span<const uint8_t> b = specified.Lexems("B").ContentRef();
    const std::span<const uint8_t> base = specified.Lexems("Base").ContentRef();
    TScLexemInfo* cofactor = specified.FindLexem("Cofactor");
    for (size_t i = 0; i < CurveCount; ++i) {
        const auto candidate = static_cast<TScECName>(i);
        const TScCurveInfo& row = TCipherSuites::Info(candidate);
        // A prime and a reduction polynomial are both plain byte strings here, so rows of the
        // other kind are skipped before values are compared.
        if (row.Kind != kind) {
            continue;
        }
        // The base point has to equal the uncompressed form byte for byte, so a compressed
        // generator matches no row. The other values are compared as integers, without regard to
        // leading zeros.
        std::vector<uint8_t> g{0x04};
        const std::vector<uint8_t> gx = HexBytes(row.Gx);
        const std::vector<uint8_t> gy = HexBytes(row.Gy);
        g.insert(g.end(), gx.begin(), gx.end());
        g.insert(g.end(), gy.begin(), gy.end());
        const uint8_t h = row.Cofactor;
        if (SameInteger(field, HexBytes(row.P)) && SameInteger(a, HexBytes(row.A)) && SameInteger(b, HexBytes(row.B)) &&
            SameInteger(n, HexBytes(row.N)) && std::equal(base.begin(), base.end(), g.begin(), g.end()) &&
            cofactor != nullptr && !cofactor->IsNull() &&
            SameInteger(cofactor->AsBigIntegerBytes(), std::span<const uint8_t>(&h, 1))) {
            curve = candidate;
            return true;
        }
    }
    return false;
}

TSecureBytes Curve25519Private(std::span<const uint8_t> inner) {
    // CurvePrivateKey ::= OCTET STRING of exactly 32 bytes (RFC 8410).
    if (inner.size() != 2 + Curve25519Size || inner[0] != 0x04 || inner[1] != Curve25519Size) {
        Broken();
    }
    return TSecureBytes(inner.begin() + 2, inner.end());
}

// The length is checked before the copy because the result has a fixed size. Callers that pass a
// secret wipe the returned copy themselves.
T32Bytes To32(std::span<const uint8_t> bytes) {
    if (bytes.size() != Curve25519Size) {
        throw EScError(seInvalidInputArgs);
    }
    T32Bytes out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

void AppendMpint(std::vector<uint8_t>& out, std::span<const uint8_t> value) {
    // An mpint is signed, so a zero octet in front keeps a value with its top bit set positive: 80
    // is written as 00 00 00 02 00 80. Zero is written as length 0 with no bytes.
    value = StripZeros(value);
    const bool pad = !value.empty() && (value[0] & 0x80) != 0;
    const uint32_t length = static_cast<uint32_t>(value.size() + (pad ? 1 : 0));
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(length >> shift));
    }
    if (pad) {
        out.push_back(0);
    }
    out.insert(out.end(), value.begin(), value.end());
}

// One strict mpint: positive and minimal.
bool ReadMpint(std::span<const uint8_t>& data, std::vector<uint8_t>& value) {
    // data moves past what has been read, so two calls in a row read r and then s.
    if (data.size() < 4) {
        return false;
    }
    const size_t length = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
    data = data.subspan(4);
    if (length > data.size()) {
        return false;
    }
    const std::span<const uint8_t> bytes = data.first(length);
    data = data.subspan(length);
    // Zero has the empty encoding, so a single 00 is refused, as is 00 7F. 00 80 passes, and its
    // leading zero stays in value.
    if (length > 0 && ((bytes[0] & 0x80) != 0 || (bytes[0] == 0 && (length == 1 || (bytes[1] & 0x80) == 0)))) {
        return false;
    }
    value.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

// --- TScECData -------------------------------------------------------------------------------

bool TScECData::IsEqual(const TScECData& other, bool comparePrivate) const {
    // ExplicitParams takes no part, so a key on a named curve equals the same key with that
    // curve's parameters spelled out.
    if (Curve != other.Curve || Mode != other.Mode || Public != other.Public) {
        return false;
    }
    return !comparePrivate || std::equal(D.begin(), D.end(), other.D.begin(), other.D.end());
}

int TScECData::BitCount() const {
    if (Curve == x25519) {
        return 256;
    }
    const TScCurveInfo& info = TCipherSuites::Info(Curve);
    const std::vector<uint8_t> p = HexBytes(info.P);
    const std::span<const uint8_t> v = StripZeros(p);
    // __builtin_clz counts over 32 bits, hence the 24, and needs a nonzero argument, which
    // StripZeros provides. For a 521-bit p, v has 66 bytes and v[0] is 1: 528 - (31 - 24) = 521.
    const int bits = v.empty() ? 0 : static_cast<int>(8 * v.size() - static_cast<size_t>(__builtin_clz(v[0]) - 24));
    // A binary field's p is its reduction polynomial, of degree m (one bit more than m).
    return info.Kind == ckBinaryField ? bits - 1 : bits;
}

size_t TScECData::ByteCount() const { return TCipherSuites::Info(Curve).FieldSize; }

namespace ec {

// Takes an int so that a lookup result outside the table's rows can be refused before it is used
// as a curve.
void RequireCurveAvailable(int curve) {
    if (curve < 0 || static_cast<size_t>(curve) >= CurveCount) {
        throw EScError(seUnknownEllipticCurveId);
    }
}

bool IsCurveOID(std::string_view oid) {
    return oid == OID_EC_PUBLIC_KEY || oid == "1.2.840.10045.2.2" || oid == OID_X25519 || oid == OID_ED25519 ||
           oid == OIDCurve25519Legacy || oid == "1.3.101.111" || oid == "1.3.101.113";
}

TScECData Generate(TScECName curve, IScRandom& random) {
    RequireCurveAvailable(curve);
    TScECData key;
    key.Curve = curve;
    if (curve == x25519) {
        key.D.resize(Curve25519Size);
        random.Random(key.D);
        key.Public = PublicFromPrivate(key);
        return key;
    }
    const TScECPrimeGroup& group = GroupOf(key);
    key.D.resize(group.OrderSize());
    const unsigned topBits = group.OrderBits() % 8;
    // Rejection sampling: at most half the candidates are refused, so this ends quickly.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        random.Random(key.D);
        // A 521-bit order has topBits 1 and keeps one bit of the first byte; a 256-bit order has
        // topBits 0 and needs no mask.
        if (topBits != 0) {
            key.D[0] &= static_cast<uint8_t>((1u << topBits) - 1);
        }
        if (group.IsValidScalar(key.D)) {
            key.Public = PublicFromPrivate(key);
            return key;
        }
    }
    throw EScError(seInternalError);
}

std::vector<uint8_t> PublicFromPrivate(const TScECData& key) {
    if (key.Curve == x25519) {
        if (key.D.size() != Curve25519Size) {
            Broken();
        }
        // A copy outside the key, wiped below once the public value is computed.
        T32Bytes secret = To32(key.D);
        T32Bytes result;
        if (key.Mode == 1) {
            result = Ed25519GetPublicKey(secret);
        } else {
            // The base point is u = 9 in little-endian order: first byte 9, the other 31 zero.
            const T32Bytes basePoint{9};
            result = X25519ScalarMult(secret, basePoint);
        }
        SecureWipe(secret.data(), secret.size());
        HALVIK_DECLASSIFY(result.data(), result.size());  // the public key
        return {result.begin(), result.end()};
    }
    const TScECPrimeGroup& group = GroupOf(key);
    if (!group.IsValidScalar(key.D)) {
        Broken();
    }
    const size_t fs = group.FieldSize();
    // The uncompressed form is 0x04, x, y. With a 32-byte field that is 65 bytes, x starting at 1
    // and y at 33.
    std::vector<uint8_t> point(1 + 2 * fs);
    point[0] = 0x04;
    if (!group.MulBase(key.D, std::span<uint8_t>(point).subspan(1, fs), std::span<uint8_t>(point).subspan(1 + fs))) {
        Broken();
    }
    HALVIK_DECLASSIFY(point.data(), point.size());  // the public key
    return point;
}

TECSignature SignDigest(const TScECData& key, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                        std::span<const uint8_t> extraEntropy) {
    const TScECPrimeGroup& group = GroupOf(key);
    // The nonce generator and the group work on scalars of the order's length, so a key without a
    // private value, or with one of another width, stops here.
    if (key.D.size() != group.OrderSize()) {
        Broken();
    }
    const TBigInteger n = TBigInteger::CreateFromString(TCipherSuites::Info(key.Curve).N, 16);
    TECSignature signature;
    signature.R.resize(group.OrderSize());
    signature.S.resize(group.OrderSize());
    // A copy, since the loop may extend it. With an empty extraEntropy the nonce depends only on
    // key, digest and hash, so the same input gives the same nonce.
    TSecureBytes extra(extraEntropy.begin(), extraEntropy.end());
    // The scalar and the nonce stay octets of the order's length from the key to the
    // group: no variable-length integer ever holds them.
    TSecureBytes k(group.OrderSize());
    // r or s of 0 (chance about 2^-160 or less) asks for another nonce: the extra input
    // gets one more byte so that the generator moves on.
    for (int attempt = 0; attempt < 8; ++attempt) {
        dsa::Rfc6979NonceOctets(n, key.D, digest, hash, extra, k);
        if (group.Sign(key.D, k, digest, signature.R, signature.S)) {
            return signature;
        }
        extra.push_back(static_cast<uint8_t>(attempt));
    }
    throw EScError(seErrorSigningData);
}

bool VerifyDigest(const TScECData& key, std::span<const uint8_t> digest, const TECSignature& signature) {
    const TScECPrimeGroup& group = GroupOf(key);
    const size_t fs = group.FieldSize();
    // A missing or wrongly sized public value gives false, and this has to come before the
    // subspans, which would otherwise run past the end.
    if (key.Public.size() != 1 + 2 * fs) {
        return false;
    }
    const std::span<const uint8_t> point(key.Public);
    return group.Verify(point.subspan(1, fs), point.subspan(1 + fs), digest, signature.R, signature.S);
}

std::vector<uint8_t> EncodeSignature(const TECSignature& signature, bool sshForm) {
    if (sshForm) {
        std::vector<uint8_t> out;
        AppendMpint(out, signature.R);
        AppendMpint(out, signature.S);
        return out;
    }
    dsa::TSignature value{TBigInteger::CreateFromBytes(signature.R), TBigInteger::CreateFromBytes(signature.S)};
    return dsa::EncodeDER(value);
}

bool DecodeSignature(std::span<const uint8_t> data, bool sshForm, TECSignature& signature) {
    if (sshForm) {
        // The order matters: r, then s, then nothing left over. On false, signature may already be
        // partly filled.
        return ReadMpint(data, signature.R) && ReadMpint(data, signature.S) && data.empty();
    }
    dsa::TSignature value;
    if (!dsa::DecodeDER(data, value)) {
        return false;
    }
    signature.R = value.R.GetBytes();
    signature.S = value.S.GetBytes();
    return true;
}

void CheckPublicValue(const TScECData& key, std::span<const uint8_t> point) {
    if (key.Curve == x25519) {
        // Only the length is tested for Curve25519. A point that leads to an all-zero secret is
        // caught later, in DeriveSecret.
        if (point.size() != Curve25519Size) {
            throw EScError(seWrongECPointFormat);
        }
        return;
    }
    const TScECPrimeGroup& group = GroupOf(key);
    const size_t fs = group.FieldSize();
    // The size test comes first because the octet test and the spans depend on it. Compressed
    // points, which begin with 02 or 03, are refused.
    if (point.size() != 1 + 2 * fs || point[0] != 0x04 ||
        !group.IsOnCurve(point.subspan(1, fs), point.subspan(1 + fs))) {
        throw EScError(seWrongECPointFormat);
    }
}

TSecureBytes DeriveSecret(const TScECData& key, std::span<const uint8_t> peerPoint) {
    if (!key.IsPrivate()) {
        throw EScError(seKeyNotPrivate);
    }
    // Has to come before the multiplication: the group's arithmetic holds only for points on the
    // curve, and the subspans below rely on the checked size.
    CheckPublicValue(key, peerPoint);
    if (key.Curve == x25519) {
        // Mode 1 marks an Ed25519 key, which signs and takes no part in key exchange.
        if (key.Mode != 0) {
            throw EScError(seInvalidInputArgs);
        }
        T32Bytes secret = To32(key.D);
        const T32Bytes shared = X25519ScalarMult(secret, To32(peerPoint));
        SecureWipe(secret.data(), secret.size());
        TSecureBytes out(shared.begin(), shared.end());
        uint8_t any = 0;
        for (const uint8_t b : shared) {
            any |= b;
        }
        // Whether the secret is all zero is public: the exchange stops on it.
        HALVIK_DECLASSIFY(&any, sizeof(any));
        if (any == 0) {
            // RFC 7748 6.1: a low-order peer point gives the all-zero secret.
            throw EScError(seInvalidInputArgs);
        }
        return out;
    }
    const TScECPrimeGroup& group = GroupOf(key);
    const size_t fs = group.FieldSize();
    TSecureBytes x(fs);
    std::vector<uint8_t> y(fs);
    if (!group.Mul(peerPoint.subspan(1, fs), peerPoint.subspan(1 + fs), key.D, x, y)) {
        throw EScError(seWrongECPointFormat);
    }
    // The shared secret is the x coordinate alone, at the full field width; y is dropped.
    return x;
}

// --- key structures ----------------------------------------------------------------------------

void ReadParameters(TScECData& key, std::span<const uint8_t> params) {
    TScASN1Compiler c;
    if (params.empty() || !c.Parse(asn1_EC_DOMAIN_PARAMS_DESC, params) || c.GetRoot() == nullptr) {
        throw EScError(seUnknownECParametersFormat);
    }
    TScLexemInfo& chosen = c.GetRoot()->GetChoiceLexem();
    // Cleared first so that a key object read again does not keep an earlier explicit encoding,
    // which WriteParameters would return in place of the new curve's identifier.
    key.ExplicitParams.clear();
    if (chosen.Name() == "Named") {
        const TScECName curve = TCipherSuites::OIDToCurve(chosen.AsOID());
        RequireCurveAvailable(curve);
        // Curve25519 keys are recognised by their algorithm identifier, so this curve is refused
        // as a named parameter.
        if (curve == x25519) {
            throw EScError(seUnknownECParametersFormat);
        }
        key.Curve = curve;
        return;
    }
    if (chosen.Name() != "Specified") {
        throw EScError(seUnknownECParametersFormat);
    }
    TScECName curve;
    if (!MatchExplicit(chosen, curve)) {
        throw EScError(seUnsupportedECParameters);
    }
    key.Curve = curve;
    // The original bytes are kept so that WriteParameters gives back the encoding the key came
    // with.
    key.ExplicitParams.assign(params.begin(), params.end());
}

std::vector<uint8_t> WriteParameters(const TScECData& key) {
    if (key.Curve == x25519) {
        throw EScError(seUnsupportedECParameters);
    }
    if (!key.ExplicitParams.empty()) {
        return key.ExplicitParams;
    }
    const TSecureBytes oid = OIDElement(TCipherSuites::CurveToOID(key.Curve));
    return {oid.begin(), oid.end()};
}

TScECData ReadSEC1(std::span<const uint8_t> der, std::span<const uint8_t> params) {
    TScASN1Compiler c;
    if (!c.Parse(asn1_EC_PRIVATE_KEY_DESC, der) || c.GetRoot() == nullptr) {
        Broken();
    }
    TScLexemInfo& root = *c.GetRoot();
    if (root.Lexems("Version").AsInteger() != 1) {
        Broken();
    }
    TScECData key;
    // Parameters inside the key win. Those from the caller, which ReadPKCS8 passes on from the
    // enclosing structure, serve when the key has none.
    if (TScLexemInfo* inner = PresentChild(root, "Params")) {
        ReadParameters(key, WithoutContextTag(inner->EncodedData()));
    } else {
        ReadParameters(key, params);
    }
    const TScECPrimeGroup& group = GroupOf(key);
    // The scalar straight from its octets (at most the order's length after leading zeros).
    if (!PadSecretTo(root.Lexems("PrivateKey").ContentRef(), group.OrderSize(), key.D)) {
        Broken();
    }
    // The public value is derived, and a stored one has to equal it byte for byte. One that
    // belongs to another key, or is in compressed form, makes the key broken.
    key.Public = PublicFromPrivate(key);
    if (TScLexemInfo* stored = PresentChild(root, "PublicKey")) {
        if (stored->AsBytes() != key.Public) {
            Broken();
        }
    }
    return key;
}

TSecureBytes WriteSEC1(const TScECData& key, bool withParams) {
    const uint8_t version[] = {0x01};
    TSecureBytes body = TLV(0x02, version);
    AppendTLV(body, 0x04, key.D);
    // 0xA0 and 0xA1 are the explicit tags [0] and [1]. WritePKCS8 leaves the parameters out
    // because its AlgorithmIdentifier already has them.
    if (withParams) {
        AppendTLV(body, 0xA0, WriteParameters(key));
    }
    AppendTLV(body, 0xA1, BitString(key.Public));
    return TLV(0x30, body);
}

bool ReadPublicKeyInfo(TScECData& key, const std::string& oid, std::span<const uint8_t> params,
                       std::span<const uint8_t> publicKey) {
    if (oid == "1.3.101.111" || oid == "1.3.101.113") {
        NotAvailable("X448 and Ed448 keys");
    }
    if (oid == OID_X25519 || oid == OID_ED25519 || oid == OIDCurve25519Legacy) {
        key.Curve = x25519;
        key.Mode = oid == OID_ED25519 ? 1 : 0;
        // Under the legacy identifier the parameter picks the use: 1 gives Mode 0 (X25519) and 2
        // gives Mode 1 (Ed25519). Without parameters Mode stays 0.
        if (oid == OIDCurve25519Legacy && !params.empty()) {
            TScASN1Compiler c;
            if (!c.Parse(asn1_X25519_PUBLIC_KEY_PARAMS_DESC, params)) {
                throw EScError(seUnknownECParametersFormat);
            }
            const uint64_t value = c.GetLexem("Parameters").AsInteger();
            if (value != 1 && value != 2) {
                throw EScError(seUnknownECParametersFormat);
            }
            key.Mode = static_cast<uint8_t>(value - 1);
        }
    } else if (oid == OID_EC_PUBLIC_KEY || oid == "1.2.840.10045.2.2") {
        ReadParameters(key, params);
    } else {
        // An identifier of another kind leaves key untouched, so the caller can tell it from a
        // malformed key, which raises.
        return false;
    }
    // Checks the point against the curve set above. Public is assigned only when it passes, but
    // Curve and Mode have changed by then.
    CheckPublicValue(key, publicKey);
    key.Public.assign(publicKey.begin(), publicKey.end());
    return true;
}

std::vector<uint8_t> WritePublicKeyInfo(const TScECData& key) {
    const TSecureBytes der = TLV(0x30, Concat({AlgorithmIdentifier(key), BitString(key.Public)}));
    return {der.begin(), der.end()};
}

bool ReadPKCS8(TScECData& key, const std::string& oid, std::span<const uint8_t> params,
               std::span<const uint8_t> inner) {
    if (oid == "1.3.101.111" || oid == "1.3.101.113") {
        NotAvailable("X448 and Ed448 keys");
    }
    if (oid == OID_X25519 || oid == OID_ED25519 || oid == OIDCurve25519Legacy) {
        TScECData parsed;
        // Called only to work out Mode. The 32 zero bytes pass because CheckPublicValue tests just
        // the length for Curve25519.
        if (!ReadPublicKeyInfo(parsed, oid, params, std::vector<uint8_t>(Curve25519Size))) {
            return false;
        }
        key.Curve = x25519;
        key.Mode = parsed.Mode;
        key.D = Curve25519Private(inner);
        key.Public = PublicFromPrivate(key);
        return true;
    }
    if (oid != OID_EC_PUBLIC_KEY && oid != "1.2.840.10045.2.2") {
        return false;
    }
    // key is replaced as a whole and only after ReadSEC1 returns, so a raise there leaves the old
    // value in place.
    key = ReadSEC1(inner, params);
    return true;
}

TSecureBytes WritePKCS8(const TScECData& key) {
    const uint8_t version[] = {0x00};
    // A Curve25519 key is wrapped twice: 04 20 and the 32 bytes, as Curve25519Private expects,
    // then the outer 0x04 element, 36 bytes in all.
    const TSecureBytes inner = key.Curve == x25519 ? TLV(0x04, key.D) : WriteSEC1(key, false);
    return TLV(0x30, Concat({TLV(0x02, version), AlgorithmIdentifier(key), TLV(0x04, inner)}));
}

}  // namespace ec

}  // namespace halvik
