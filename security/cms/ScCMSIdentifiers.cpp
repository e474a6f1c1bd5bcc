/*
 * Builds and reads the DER pieces of CMS messages. Encoding works from the inside out, because a
 * DER length stands before the content it counts: inner parts are made first, then put together by
 * Concat and enclosed by Element or Wrap. Decoding goes the other way, from a node of a parsed
 * tree, and picks the alternative by the name the template gives it. The identifier types keep
 * serial numbers and key identifiers as hexadecimal text and turn them back into bytes when
 * encoding. Large contents stay in a stream, measured by RangeToEnd and handed out in chunks by
 * ReadRange.
 */
#include "security/cms/ScCMSIdentifiers.h"

#include <algorithm>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1.h"

namespace halvik {

namespace cms {

std::vector<uint8_t> Header(uint8_t tag, uint64_t length) {
    std::vector<uint8_t> out{tag};
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        // The long form: the first octet gives the number of length octets, with the top bit set,
        // and the length follows with its highest octet first. A length of 300 (0x012C) needs two
        // octets and is written as 82 01 2C. Counting only significant octets keeps the length
        // minimal, as DER demands.
        size_t octets = 0;
        for (uint64_t l = length; l != 0; l >>= 8) {
            ++octets;
        }
        out.push_back(static_cast<uint8_t>(0x80 | octets));
        for (size_t i = octets; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(length >> (8 * i)));
        }
    }
    return out;
}

std::vector<uint8_t> Element(uint8_t tag, std::span<const uint8_t> content) {
    std::vector<uint8_t> out = Header(tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

namespace {

// Turns both ways a parse can fail, a false result and an EScError, into the one error
// seWrongDataFormat. Exceptions of other types pass through unchanged.
template <class F>
void ParseOrRefuse(F&& parse) {
    bool parsed = false;
    try {
        parsed = parse();
    } catch (const EScError&) {
        parsed = false;
    }
    if (!parsed) {
        throw EScError(seWrongDataFormat);
    }
}

}  // namespace

void ParseDer(TScASN1Compiler& compiler, TScASN1Description description, std::span<const uint8_t> data) {
    ParseOrRefuse([&] { return compiler.Parse(description, data, TScASN1Mode::amDER); });
}

void ParseDer(TScASN1Compiler& compiler, TScASN1Description description, std::istream& stream) {
    ParseOrRefuse([&] { return compiler.ParseStream(description, stream, TScASN1Mode::amDER); });
}

// The length is taken from the three parts as they stand now, so everything inside the element
// must be in place first and nested elements are wrapped innermost first. With 2 bytes before, 200
// in the middle and 3 after, the length is 205 and tag 81 CD goes in front.
void TScSplitDer::Wrap(uint8_t tag) {
    Prepend(Header(tag, Before.size() + MiddleSize + After.size()));
}

TScStreamRange RangeToEnd(std::istream& stream) {
    const std::istream::pos_type start = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    // tellg gives -1 on a stream that has failed or cannot tell, which one of these tests catches.
    // A start equal to the end passes and gives an empty range.
    if (start < 0 || end < start) {
        throw EScError(seInvalidInputArgs);
    }
    stream.seekg(start);
    return {&stream, static_cast<int64_t>(start), static_cast<int64_t>(end - start)};
}

// The buffer is reused, so a span is valid only during its call, though each may change the bytes
// in place. The stream is positioned once, before the loop, so each must not move it. A range of
// 70000 bytes arrives as 65536 and then 4464, the second flagged as last.
void ReadRange(const TScStreamRange& range, const std::function<void(std::span<uint8_t>, bool last)>& each) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(range.Count, StreamChunk)));
    // An earlier read up to the end may have left the fail bit set, and seekg would then do
    // nothing.
    range.Stream->clear();
    range.Stream->seekg(range.Start);
    int64_t left = range.Count;
    // The body runs at least once, so an empty range still gives one call with an empty span
    // flagged as last, and a receiver can finish its work there.
    do {
        const size_t take = static_cast<size_t>(std::min<int64_t>(left, StreamChunk));
        range.Stream->read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(take));
        if (static_cast<size_t>(range.Stream->gcount()) != take) {
            throw EScError(seWrongDataFormat);
        }
        left -= static_cast<int64_t>(take);
        each(std::span<uint8_t>(buffer.data(), take), left == 0);
    } while (left > 0);
}

std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<uint8_t> OIDElement(std::string_view dotted) {
    return Element(0x06, TScASN1Writer::SetOID(dotted));
}

std::vector<uint8_t> IntegerElement(uint64_t value) {
    std::vector<uint8_t> content;
    // The loop runs once even for zero, because an INTEGER needs at least one content octet.
    do {
        content.insert(content.begin(), static_cast<uint8_t>(value));
        value >>= 8;
    } while (value != 0);
    // INTEGER is signed, so a set top bit would read as negative. 128 is therefore written as 02
    // 02 00 80.
    if ((content.front() & 0x80) != 0) {
        content.insert(content.begin(), 0);
    }
    return Element(0x02, content);
}

TScWindowBuffer::pos_type TScWindowBuffer::seekpos(pos_type position, std::ios::openmode which) {
    const auto target = static_cast<int64_t>(position);
    // A target equal to FSize is allowed: it is the end position, where the next read finds
    // nothing.
    if ((which & std::ios::in) == 0 || target < 0 || target > FSize) {
        return pos_type(off_type(-1));
    }
    if (target >= FStart && target < FStart + (egptr() - eback())) {
        setg(eback(), eback() + (target - FStart), egptr());
    } else {
        // With all three pointers equal the window is empty, so the next read calls underflow,
        // which has to fill from the new FStart. For a window of 100 bytes at 1000, a seek to 1040
        // only moves the pointer, while one to 1100 ends up here.
        FStart = target;
        setg(eback(), eback(), eback());
    }
    return position;
}

TScWindowBuffer::pos_type TScWindowBuffer::seekoff(off_type offset, std::ios::seekdir direction,
                                                   std::ios::openmode which) {
    int64_t base = 0;
    if (direction == std::ios::cur) {
        // tellg comes through here with offset 0. At the very end of a window it empties the
        // window, but the position reported stays the same.
        base = FStart + (gptr() - eback());
    } else if (direction == std::ios::end) {
        base = FSize;
    }
    return seekpos(pos_type(base + offset), which);
}

}  // namespace cms

void TScCMSSubjectIdentifier::AssignCertificate(TScCMSSubjectIdentifierType type,
                                                const TScCertificate& certificate) {
    IdentifierType = type;
    Issuer.Decode(certificate.GetIssuerName().Encode());
    SerialNumber = certificate.GetSerialNumber();
    SubjectKeyIdentifier = certificate.GetSubjectKeyIdentifier();
    // Tested after the fields are filled, so on this error the object already holds the
    // certificate's values.
    if (type != sitIssuerAndSerialNumber && SubjectKeyIdentifier.empty()) {
        throw EScError(seNullSubjectKeyIdentifier);
    }
}

bool TScCMSSubjectIdentifier::MatchesCertificate(const TScCertificate& certificate) const {
    if (IdentifierType == sitIssuerAndSerialNumber) {
        // Serial numbers are compared exactly, letter case and leading zeros included, while key
        // identifiers are compared without regard to case.
        return !SerialNumber.empty() && SerialNumber == certificate.GetSerialNumber() &&
               Issuer.Equals(certificate.GetIssuerName());
    }
    // An empty identifier would otherwise match every certificate without the extension.
    return !SubjectKeyIdentifier.empty() && SameText(SubjectKeyIdentifier, certificate.GetSubjectKeyIdentifier());
}

void TScCMSSubjectIdentifier::Decode(TScLexemInfo& choice) {
    SerialNumber.clear();
    SubjectKeyIdentifier.clear();
    Date = 0;
    Issuer.Clear();
    TScLexemInfo& chosen = choice.GetChoiceLexem();
    if (SameText(chosen.Name(), "IssuerAndSerialNumber")) {
        IdentifierType = sitIssuerAndSerialNumber;
        Issuer.DecodeNode(&chosen.Lexems("Issuer"));
        // The whole content is kept, sign octet included: 00 9A becomes "009A", and Encode writes
        // the same two octets back.
        std::string hex = BytesToHex(chosen.Lexems("SerialNumber").ContentRef());
        for (char& c : hex) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        SerialNumber = std::move(hex);
    } else if (SameText(chosen.Name(), "SubjectKeyIdentifier")) {
        IdentifierType = sitSubjectKeyIdentifier;
        SubjectKeyIdentifier = BytesToHex(chosen.ContentRef());
    } else if (SameText(chosen.Name(), "KeyId")) {
        IdentifierType = sitKeyIdentifier;
        SubjectKeyIdentifier = BytesToHex(chosen.Lexems("SubjectKeyIdentifier").ContentRef());
        if (TScLexemInfo& date = chosen.Lexems("Date"); !date.IsNull()) {
            Date = date.AsDateTime();
        }
    } else {
        throw EScError(seWrongDataFormat);
    }
}

std::vector<uint8_t> TScCMSSubjectIdentifier::Encode() const {
    if (IdentifierType == sitSubjectKeyIdentifier) {
        // 0x80 is the implicit tag [0], which takes the place of the OCTET STRING tag. The rKeyId
        // below is a sequence, so its [0] has the constructed bit and is 0xA0.
        return cms::Element(0x80, HexToBytes(SubjectKeyIdentifier));
    }
    if (IdentifierType == sitKeyIdentifier) {
        const auto keyId = cms::Element(0x04, HexToBytes(SubjectKeyIdentifier));
        const auto date = Date != 0 ? cms::Element(0x18, TScASN1Writer::SetDateTime(dtGeneralizedTime, Date))
                                    : std::vector<uint8_t>{};
        return cms::Element(0xA0, cms::Concat({keyId, date}));
    }
    const std::vector<uint8_t> issuer = Issuer.Encode();
    // No sign octet is added here, so SerialNumber must already carry one where the value needs
    // it.
    const std::vector<uint8_t> serial = cms::Element(0x02, HexToBytes(SerialNumber));
    return cms::Element(0x30, cms::Concat({issuer, serial}));
}

void TScCMSOriginatorIdentifierOrKey::Decode(TScLexemInfo& choice) {
    Identifier = {};
    Algorithm.clear();
    AlgorithmParameters.clear();
    PublicKey.clear();
    TScLexemInfo& chosen = choice.GetChoiceLexem();
    if (SameText(chosen.Name(), "PublicKey")) {
        IdentifierType = oitPublicKeyInfo;
        TScLexemInfo& algorithm = chosen.Lexems("Algorithm");
        Algorithm = algorithm.Lexems("Algorithm").AsOID();
        if (TScLexemInfo& params = algorithm.Lexems("Parameters"); !params.IsNull()) {
            AlgorithmParameters = params.EncodedData();
        }
        // Key bits that end inside an octet could not be written back as they came.
        TScLexemInfo& key = chosen.Lexems("PublicKey");
        const auto content = key.ContentRef();
        // The first content octet of a BIT STRING counts the unused bits at its end, and even an
        // empty bit string has it.
        if (content.empty() || content[0] != 0) {
            throw EScError(seWrongDataFormat);
        }
        PublicKey = key.AsBytes();
        return;
    }
    Identifier.Decode(choice);  // issuer and serial number, or subject key identifier
    // The shared decoder also accepts a KeyId, which is not a form an originator can take.
    if (Identifier.IdentifierType == sitKeyIdentifier) {
        throw EScError(seWrongDataFormat);
    }
    IdentifierType = Identifier.IdentifierType == sitSubjectKeyIdentifier ? oitSubjectKeyIdentifier
                                                                          : oitIssuerAndSerialNumber;
}

std::vector<uint8_t> TScCMSOriginatorIdentifierOrKey::Encode() const {
    if (IdentifierType != oitPublicKeyInfo) {
        // Works on a copy because this object's own IdentifierType decides the form, whatever type
        // the inner identifier holds.
        TScCMSSubjectIdentifier identifier = Identifier;
        identifier.IdentifierType =
            IdentifierType == oitSubjectKeyIdentifier ? sitSubjectKeyIdentifier : sitIssuerAndSerialNumber;
        return identifier.Encode();
    }
    const auto algorithm = cms::Element(0x30, cms::Concat({cms::OIDElement(Algorithm), AlgorithmParameters}));
    // Puts back the unused-bits octet that PublicKey is held without; zero, since only whole
    // octets are kept.
    std::vector<uint8_t> bits{0};
    bits.insert(bits.end(), PublicKey.begin(), PublicKey.end());
    return cms::Element(0xA1, cms::Concat({algorithm, cms::Element(0x03, bits)}));
}

}  // namespace halvik
