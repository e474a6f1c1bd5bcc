#include "security/keystore/ScPKCS12Processor.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "base/Base64.h"
#include "base/CRFunctions.h"
#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHMAC.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSIdentifiers.h"
#include "security/cms/ScCMSSignedData.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyTypes.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

// RFC 7292 section 4.2 (bag types) and the attributes of PKCS#9.
constexpr std::string_view OID_ENCRYPTED_DATA = "1.2.840.113549.1.7.6";
constexpr std::string_view OID_KEY_BAG = "1.2.840.113549.1.12.10.1.1";
constexpr std::string_view OID_SHROUDED_KEY_BAG = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view OID_CERT_BAG = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view OID_CRL_BAG = "1.2.840.113549.1.12.10.1.4";
constexpr std::string_view OID_SECRET_BAG = "1.2.840.113549.1.12.10.1.5";
constexpr std::string_view OID_SAFE_CONTENTS_BAG = "1.2.840.113549.1.12.10.1.6";
constexpr std::string_view OID_X509_CERTIFICATE = "1.2.840.113549.1.9.22.1";
constexpr std::string_view OID_SDSI_CERTIFICATE = "1.2.840.113549.1.9.22.2";
constexpr std::string_view OID_X509_CRL = "1.2.840.113549.1.9.23.1";
constexpr std::string_view OID_FRIENDLY_NAME = "1.2.840.113549.1.9.20";
constexpr std::string_view OID_LOCAL_KEY_ID = "1.2.840.113549.1.9.21";

// The encoded OIDs of the bag types told apart before a bag is decoded.
constexpr uint8_t ShroudedKeyBagOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
constexpr uint8_t SafeContentsBagOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};

[[noreturn]] void WrongPKCS12() { throw EScError(seWrongPKCS12Context); }

[[noreturn]] void TooMany(std::string_view what, size_t limit) {
    throw EScError::CreateFmt("PKCS #12 container holds more than %d %s", {static_cast<int64_t>(limit), what},
                              seWrongPKCS12Context);
}

[[noreturn]] void TooMuchDerivation() {
    throw EScError::CreateFmt(
        "PKCS #12 container asks for more key derivation work in all than %d SHA-1 iterations",
        {TScPKCS12Processor::MaxDerivationWork}, seWrongPKCS12Context);
}

// MaxDerivationWork in the units the derivation's work comes in.
constexpr int64_t MaxScaledWork =
    TScPKCS12Processor::MaxDerivationWork * TScKeyDerivationProcessor::WorkScale;

void Decode(TScASN1Compiler& compiler, TScASN1Description description, std::span<const uint8_t> data,
            size_t nodeBudget = 0) {
    bool decoded = false;
    compiler.SetNodeBudget(nodeBudget);
    try {
        decoded = compiler.Parse(description, data, TScASN1Mode::amBER);
    } catch (const EScASN1BudgetExceeded&) {
        throw EScError("PKCS #12 structure holds more elements than the reader allows", seWrongPKCS12Context);
    } catch (const EScError&) {
        decoded = false;
    }
    if (!decoded) {
        WrongPKCS12();
    }
}

// Calls onItem with each element of a list (the authenticated safe, a SafeContents), which
// comes bare or inside an OCTET STRING, one at a time: no tree of the whole list is built.
template <class F>
void ForEachListItem(std::span<const uint8_t> data, F&& onItem) {
    if (data.size() >= 2 && data[0] == 0x04) {
        // A primitive OCTET STRING around the list: its definite length, then the list.
        size_t header = 2;
        size_t length = data[1];
        if (length >= 0x80) {
            const size_t octets = length & 0x7F;
            if (octets == 0 || octets > 4 || data.size() < 2 + octets) {
                WrongPKCS12();
            }
            length = 0;
            for (size_t i = 0; i < octets; ++i) {
                length = (length << 8) | data[2 + i];
            }
            header += octets;
        }
        if (length > data.size() - header) {
            WrongPKCS12();
        }
        data = data.subspan(header, length);
    }
    if (data.size() < 2 || (data[0] != 0x30 && data[0] != 0x31)) {
        WrongPKCS12();
    }
    try {
        ForEachASN1Item(data, TScASN1Mode::amBER, std::forward<F>(onItem));
    } catch (const EScError& e) {
        if (e.ErrorCode() == seWrongDataFormat) {
            WrongPKCS12();  // lengths that do not hold together
        }
        throw;
    }
}

// A SafeBag's parts as views into it: the content octets of its type's OID and the one
// element inside [0]. False for a bag of another shape (the template's decode of the bag
// then tells what is wrong with it).
struct TBagParts {
    std::span<const uint8_t> TypeId;
    std::span<const uint8_t> Value;
};

// The elements of a constructed element, as views into it, up to into.size() of them; the
// count of all of them. Elements that do not hold together raise seWrongDataFormat.
size_t ElementsOf(std::span<const uint8_t> element, TScASN1Mode mode,
                  std::span<std::span<const uint8_t>> into) {
    size_t count = 0;
    ForEachASN1Item(element, mode, [&](std::span<const uint8_t> child) {
        if (count < into.size()) {
            into[count] = child;
        }
        ++count;
    });
    return count;
}

bool SplitBag(std::span<const uint8_t> bag, TBagParts& parts) {
    if (bag.size() < 2 || bag[0] != 0x30) {
        return false;
    }
    std::array<std::span<const uint8_t>, 3> children;
    std::array<std::span<const uint8_t>, 1> value;
    try {
        const size_t count = ElementsOf(bag, TScASN1Mode::amBER, children);
        if (count < 2 || count > 3 || children[0].size() < 2 || children[0][0] != 0x06 ||
            children[0][1] >= 0x80 || children[1][0] != 0xA0 || (count == 3 && children[2][0] != 0x31) ||
            ElementsOf(children[1], TScASN1Mode::amBER, value) != 1) {
            return false;
        }
    } catch (const EScError&) {
        return false;
    }
    parts.TypeId = children[0].subspan(2);  // a short definite length, checked above
    parts.Value = value[0];
    return true;
}

bool IsBagType(const TBagParts& parts, std::span<const uint8_t> oid) {
    return std::ranges::equal(parts.TypeId, oid);
}

// The subjectPublicKey bits of a SubjectPublicKeyInfo (without the unused-bits octet, which
// must be 0), as a view into it; empty when it is not shaped so.
std::span<const uint8_t> PublicKeyBits(std::span<const uint8_t> info) {
    std::array<std::span<const uint8_t>, 2> children;
    size_t count = 0;
    try {
        count = ElementsOf(info, TScASN1Mode::amDER, children);
    } catch (const EScError&) {
        return {};
    }
    const std::span<const uint8_t> bitString = count == 2 ? children[1] : std::span<const uint8_t>();
    if (bitString.size() < 3 || bitString[0] != 0x03 || bitString[1] == 0x80 || bitString[1] > 0x84) {
        return {};
    }
    const size_t header = bitString[1] < 0x80 ? 2 : 2 + (bitString[1] & 0x7F);
    if (bitString.size() <= header || bitString[header] != 0) {
        return {};
    }
    return bitString.subspan(header + 1);
}

// Runs a read of the container's own structure; a value of the wrong type or a node that
// is not there is a container that is not PKCS#12.
template <class F>
auto Structural(F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const EScError& e) {
        if (e.ErrorCode() == seCannotConvert || e.ErrorCode() == seLexemNotFound ||
            e.ErrorCode() == seWrongDataFormat || e.ErrorCode() == seInvalidInputArgs) {
            WrongPKCS12();
        }
        throw;
    }
}

// The iteration count of MacData: absent means 1; a negative or over-long INTEGER, or a
// count outside the derivation's bounds, is refused before anything is derived.
int MacIterations(TScLexemInfo* iters) {
    if (iters == nullptr || iters->IsNull()) {
        return 1;
    }
    const std::span<const uint8_t> content = iters->ContentRef();
    if (content.empty() || (content[0] & 0x80) != 0 || content.size() > 8) {
        WrongPKCS12();
    }
    const uint64_t count = iters->AsInteger();
    if (count > static_cast<uint64_t>(TScKeyDerivationProcessor::MaxIterations) ||
        !TScKeyDerivationProcessor::IsValidIterationCount(static_cast<int64_t>(count))) {
        WrongPKCS12();
    }
    return static_cast<int>(count);
}

std::vector<uint8_t> ComputeMac(TScHashAlgorithm hash, std::string_view password, std::span<const uint8_t> salt,
                                int iterations, TPKCS12EmptyPassword form, std::span<const uint8_t> data) {
    const TSecureBytes key =
        TScKeyDerivationProcessor::PKCS12KDF(hash, password, salt, kpMacKey, iterations, GetHashSize(hash), form);
    THMAC mac(CreateHash(hash), key);
    return mac.ComputeHash(data);
}

}  // namespace

TScPKCS12Processor::TScPKCS12Processor(TScPKCS12Contents contents) : FContents(contents) {}

TScPKCS12Processor::~TScPKCS12Processor() = default;

void TScPKCS12Processor::Clear() {
    FKeyBags.clear();
    FCertificateBags.clear();
    FCRLBags.clear();
    FSecretBags.clear();
    FBagCount = 0;
    FBlockCount = 0;
    FWork = 0;
}

void TScPKCS12Processor::CheckInputSize(uint64_t size) {
    if (size > MaxInputSize) {
        throw EScError::CreateFmt("PKCS #12 container of %d bytes is larger than the %d bytes a container may have",
                                  {static_cast<int64_t>(size), static_cast<int64_t>(MaxInputSize)},
                                  seWrongPKCS12Context);
    }
}

void TScPKCS12Processor::ImportFromStream(std::istream& stream, std::string_view password) {
    std::streampos position = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    if (end == position) {
        position = 0;
    }
    if (position < 0 || end < position) {
        throw EScError(seInvalidFileHandle);  // a stream that cannot tell or seek
    }
    // Bounded before anything is read, and read in one piece of its exact size.
    CheckInputSize(static_cast<uint64_t>(end - position));
    stream.seekg(position);
    TSecureBytes data(static_cast<size_t>(end - position));
    if (!stream.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
        throw EScError(seInvalidFileHandle);
    }
    ImportFromBytes(data, password);
}

void TScPKCS12Processor::ImportFromFile(const std::string& fileName, std::string_view password) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw EScError(seInvalidFileHandle);
    }
    ImportFromStream(in, password);
}

// A fixed value: every build must open the wallets the others wrote.
const std::array<uint8_t, 16> TScPKCS12Processor::SsoIV = {0x5c, 0x1e, 0x9a, 0x47, 0x03, 0xd2, 0x68, 0xb1,
                                                           0xe4, 0x7f, 0x20, 0x93, 0xc5, 0x0a, 0x36, 0xf8};

TSecretString TScPKCS12Processor::ReadSsoPassword(std::istream& stream) {
    const auto broken = [] { throw EScError(sePKCS12DataBroken); };
    const auto read = [&](std::span<uint8_t> into) {
        if (!stream.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()))) {
            broken();
        }
    };
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0);
    if (!stream || size < 46) {
        broken();
    }
    std::array<uint8_t, 13> header{};
    read(header);
    static constexpr uint8_t Magic[3] = {0xA1, 0xF8, 0x4E};
    static constexpr uint8_t Fixed[7] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
    if (!std::equal(std::begin(Magic), std::end(Magic), header.begin()) || (header[3] != '6' && header[3] != '7') ||
        !std::equal(std::begin(Fixed), std::end(Fixed), header.begin() + 4)) {
        broken();
    }
    TSecretString password;
    if (header[11] == '!' && header[12] == 0x06) {
        TSecureBytes key(16), block(16);
        read(key);
        read(block);
        auto cipher = CipherFactory::CreateCipherEx(sa_AES128, cmCBC);
        cipher->SetKey(key);
        cipher->SetIV(SsoIV);
        cipher->DecodeInPlace(block);
        password = TSecretString(std::string(block.begin(), block.end()));
    } else if (header[11] == 'A' && header[12] == '5') {
        // Hexadecimal text: a bad pair is a broken wrapper, never a short key or block.
        TSecureBytes keyText(16), dataText(48), key, data;
        read(keyText);
        read(dataText);
        const auto fromHex = [&](const TSecureBytes& text, TSecureBytes& bytes) {
            std::vector<uint8_t> decoded;
            try {
                decoded = HexToBytes(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
            } catch (const InvalidDataException&) {
                broken();
            }
            bytes.assign(decoded.begin(), decoded.end());
            SecureWipe(decoded);
        };
        fromHex(keyText, key);
        fromHex(dataText, data);
        if (key.size() != 8 || data.size() != 24) {
            broken();
        }
        auto cipher = CipherFactory::CreateCipherEx(sa_DES, cmCBC);
        cipher->SetKey(key);
        cipher->DecodeInPlace(data);
        const uint8_t fill = data.back();
        if (fill > 8 || !std::all_of(data.end() - fill, data.end(), [fill](uint8_t b) { return b == fill; })) {
            broken();
        }
        password = TSecretString(std::string(data.begin(), data.end() - fill));
    } else {
        broken();
    }
    if (stream.peek() == std::char_traits<char>::eof()) {
        broken();  // no container after the wrapper
    }
    stream.clear();
    return password;
}

void TScPKCS12Processor::ImportFromBytes(std::span<const uint8_t> data, std::string_view password) {
    Clear();
    CheckInputSize(data.size());
    FEmptyForms.assign(std::begin(TScKey::AnyEmptyPasswordForm), std::end(TScKey::AnyEmptyPasswordForm));
    TScASN1Compiler pfx;
    Decode(pfx, asn1_PFX_DESC, data);
    if (Structural([&] { return pfx.GetLexem("Version").AsInteger(); }) != 3) {
        WrongPKCS12();
    }
    TSecureBytes signedContent;
    const std::span<const uint8_t> authSafe = OpenAuthSafe(pfx, signedContent);
    CheckMac(pfx, authSafe, password);

    // Content blocks are read and counted one at a time.
    ForEachListItem(authSafe, [&](std::span<const uint8_t> item) {
        if (++FBlockCount > MaxContentBlocks) {
            TooMany("content blocks", MaxContentBlocks);
        }
        TScASN1Compiler info;
        Decode(info, asn1_PKCS12_CONTENT_INFO_DESC, item, ItemNodeBudget);
        ReadContentInfo(*info.GetRoot(), password);
    });
    LinkKeys();
}

// The authenticated safe's octets as received: the OCTET STRING of plain data (in pfx's
// tree), or the content of signed data once its signature verified (kept in signedContent).
std::span<const uint8_t> TScPKCS12Processor::OpenAuthSafe(TScASN1Compiler& pfx, TSecureBytes& signedContent) {
    const std::string type = Structural([&] { return pfx.GetLexem("AuthSafe").Lexems("ContentType").AsOID(); });
    TScLexemInfo& content = Structural([&]() -> TScLexemInfo& { return pfx.GetLexem("AuthSafe").Lexems("Content"); });
    if (type == OID_CMS_DATA) {
        if (content.DataType() != dtOctetString) {
            WrongPKCS12();
        }
        return content.ContentRef();
    }
    if (type == OID_CMS_SIGNED_DATA && FContents == TScPKCS12Contents::pcAll) {
        if (FCertificateSign == nullptr) {
            throw EScError(seCertificateSignNotSet);
        }
        TScCMSSignedData signedData;
        signedData.Decode(pfx.GetLexem("AuthSafe").EncodedData());
        signedData.Verify(*FCertificateSign);
        const std::vector<uint8_t> octets = signedData.GetContent();
        signedContent.assign(octets.begin(), octets.end());
        return signedContent;
    }
    WrongPKCS12();
}

void TScPKCS12Processor::CheckMac(TScASN1Compiler& pfx, std::span<const uint8_t> authSafe, std::string_view password) {
    TScLexemInfo* macData = pfx.GetRoot()->FindLexem("MacData");
    if (macData == nullptr || macData->IsNull()) {
        return;  // no integrity check: the bag encryption and the key linking are all there is
    }
    const int iterations = MacIterations(macData->FindLexem("Iters"));
    TScHashAlgorithm hash = haNone;
    try {
        hash = OIDToHashAlgorithm(macData->Lexems("DigestAlgorithm").Lexems("Algorithm").AsOID());
    } catch (const EScError&) {
        WrongPKCS12();
    }
    const std::vector<uint8_t> salt = Structural([&] { return macData->Lexems("MacSalt").AsBytes(); });
    const std::vector<uint8_t> expected = Structural([&] { return macData->Lexems("Digest").AsBytes(); });

    // An empty password has two byte forms: the derivation's own (no bytes) and openssl's
    // two-byte terminator. The one that verifies decides how the bags decrypt too.
    static constexpr TPKCS12EmptyPassword EmptyForms[] = {epNoBytes, epTerminator};
    static constexpr TPKCS12EmptyPassword PasswordForm[] = {epTerminator};
    const std::span<const TPKCS12EmptyPassword> forms =
        password.empty() ? std::span<const TPKCS12EmptyPassword>(EmptyForms) : PasswordForm;
    // Every try is charged before the first: a MAC whose tries together pass the bound costs
    // nothing.
    SpendWork(TScKeyDerivationProcessor::PKCS12KDFWork(hash, iterations, GetHashSize(hash)) *
              static_cast<int64_t>(forms.size()));
    for (const TPKCS12EmptyPassword form : forms) {
        const std::vector<uint8_t> mac = ComputeMac(hash, password, salt, iterations, form, authSafe);
        if (mac.size() == expected.size() && ConstantTimeEquals(mac, expected)) {
            FEmptyForms.assign(1, form);
            return;
        }
    }
    throw EScError(sePKCS12DataBroken);
}

void TScPKCS12Processor::ReadContentInfo(TScLexemInfo& contentInfo, std::string_view password) {
    const std::string type = Structural([&] { return contentInfo.Lexems("ContentType").AsOID(); });
    TScLexemInfo& content = Structural([&]() -> TScLexemInfo& { return contentInfo.Lexems("Content"); });
    if (type == OID_CMS_DATA) {
        if (content.DataType() != dtOctetString) {
            WrongPKCS12();
        }
        ReadSafeContentsAt(content.ContentRef(), password, 0);
    } else if (type == OID_ENCRYPTED_DATA) {
        const TSecureBytes plain = DecryptContent(content, password);
        ReadSafeContentsAt(plain, password, 0);
    } else if (type == OID_CMS_ENVELOPED_DATA && FContents == TScPKCS12Contents::pcAll) {
        if (FCertificateEnc == nullptr) {
            throw EScError(seCertificateEncNotSet);
        }
        TScCMSEnvelopedData enveloped;
        enveloped.Decode(contentInfo.EncodedData());
        const TSecureBytes plain = enveloped.Decrypt(*FCertificateEnc);
        ReadSafeContentsAt(plain, password, 0);
    } else {
        WrongPKCS12();
    }
}

// EncryptedData (RFC 5652 section 8) under a PBES1, PBES2 or PKCS#12 scheme. Without a MAC
// an empty password is tried in both forms, openssl's first, and the first that decrypts is
// kept for the rest of the container.
TSecureBytes TScPKCS12Processor::DecryptContent(TScLexemInfo& content, std::string_view password) {
    TScASN1Compiler encrypted;
    Decode(encrypted, asn1_ENCRYPTED_DATA_DESC, content.EncodedData());
    TScLexemInfo& algorithm = Structural([&]() -> TScLexemInfo& { return encrypted.GetLexem("ContentEncryptionAlgorithm"); });
    const std::string oid = Structural([&] { return algorithm.Lexems("Algorithm").AsOID(); });
    TScLexemInfo& paramsNode = Structural([&]() -> TScLexemInfo& { return algorithm.Lexems("Parameters"); });
    const std::vector<uint8_t> params = paramsNode.IsNull() ? std::vector<uint8_t>() : paramsNode.EncodedData();
    const std::span<const uint8_t> body = Structural([&] { return encrypted.GetLexem("EncryptedContent").ContentRef(); });

    static constexpr TPKCS12EmptyPassword PasswordForm[] = {epTerminator};
    const std::span<const TPKCS12EmptyPassword> forms =
        password.empty() && TScKeyDerivationProcessor::IsPKCS12PBE(oid) ? std::span<const TPKCS12EmptyPassword>(FEmptyForms)
                                                                       : PasswordForm;
    SpendWork(TScKeyDerivationProcessor::PBEWork(oid, params) * static_cast<int64_t>(forms.size()));
    for (const TPKCS12EmptyPassword form : forms) {
        auto cipher = TScKeyDerivationProcessor::CreateCipherFromPBE(oid, params, password, form);
        if (cipher == nullptr) {
            WrongPKCS12();
        }
        TSecureBytes plain(body.begin(), body.end());
        if (TScKeyDerivationProcessor::DecryptPadded(*cipher, plain)) {
            if (forms.size() > 1) {
                FEmptyForms.assign(1, form);
            }
            return plain;
        }
    }
    throw EScError(sePKCS12DataBroken);
}

void TScPKCS12Processor::ReadSafeContents(std::span<const uint8_t> data, std::string_view password) {
    ReadSafeContentsAt(data, password, 0);
}

void TScPKCS12Processor::ReadSafeContentsAt(std::span<const uint8_t> data, std::string_view password, int depth) {
    if (depth > MaxNesting) {
        WrongPKCS12();
    }
    CheckShroudedKeys(data, password);
    // Bags are read and counted one at a time: the cap stops a container before its bags
    // are parsed, and a bag's tree is gone before the next one is read.
    ForEachListItem(data, [&](std::span<const uint8_t> item) {
        if (++FBagCount > MaxBags) {
            TooMany("bags", MaxBags);
        }
        // A safe-contents bag's list is read where it lies: no level of nesting copies it.
        TBagParts parts;
        if (SplitBag(item, parts) && IsBagType(parts, SafeContentsBagOid)) {
            ReadSafeContentsAt(parts.Value, password, depth + 1);
            return;
        }
        TScASN1Compiler bag;
        Decode(bag, asn1_SAFE_BAG_DESC, item, ItemNodeBudget);
        ReadBag(*bag.GetRoot(), password, depth);
    });
}

void TScPKCS12Processor::SpendWork(int64_t work) {
    if (work > MaxScaledWork - FWork) {
        TooMuchDerivation();
    }
    FWork += work;
}

// The derivation work a shrouded key bag's EncryptedPrivateKeyInfo asks for: each form of the
// empty password the key import may try derives once. 0 for one that does not read (its
// import fails before deriving).
int64_t TScPKCS12Processor::ShroudedKeyWork(std::span<const uint8_t> encryptedKeyInfo,
                                            std::string_view password) const {
    try {
        TScASN1Compiler encrypted;
        if (!encrypted.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, encryptedKeyInfo, TScASN1Mode::amBER)) {
            return 0;
        }
        TScLexemInfo& algorithm = encrypted.GetLexem("EncryptionAlgorithm");
        const std::string oid = algorithm.Lexems("Algorithm").AsOID();
        TScLexemInfo& params = algorithm.Lexems("Parameters");
        const int64_t work = TScKeyDerivationProcessor::PBEWork(
            oid, params.IsNull() ? std::span<const uint8_t>() : params.EncodedDataRef());
        const bool bothForms = password.empty() && TScKeyDerivationProcessor::IsPKCS12PBE(oid);
        return work * static_cast<int64_t>(bothForms ? FEmptyForms.size() : 1);
    } catch (const EScError&) {
        return 0;
    }
}

// Refuses a SafeContents whose shrouded key bags together would pass the container's bound,
// before the first of them is decrypted: a list of bags at the highest count would take
// hours. The bags spend their own work as they are read (ReadBag).
void TScPKCS12Processor::CheckShroudedKeys(std::span<const uint8_t> data, std::string_view password) const {
    int64_t work = 0;
    size_t bags = FBagCount;
    try {
        ForEachListItem(data, [&](std::span<const uint8_t> item) {
            TBagParts parts;
            if (++bags > MaxBags || work > MaxScaledWork || !SplitBag(item, parts) ||
                !IsBagType(parts, ShroudedKeyBagOid)) {
                return;  // past the caps the read stops anyway
            }
            work += ShroudedKeyWork(parts.Value, password);
        });
    } catch (const EScError&) {
        // A list that does not hold together: the read reports it after the bags before it.
    }
    if (work > MaxScaledWork - FWork) {
        TooMuchDerivation();
    }
}

void TScPKCS12Processor::ReadBag(TScLexemInfo& safeBag, std::string_view password, int depth) {
    TScPKCS12Bag bag;
    Structural([&] {
        TScLexemInfo* attributes = safeBag.FindLexem("BagAttributes");
        if (attributes == nullptr || attributes->IsNull()) {
            return 0;
        }
        for (size_t i = 0; i < attributes->GetItemCount(); ++i) {
            TScLexemInfo& attribute = attributes->GetItem(i);
            TScLexemInfo& values = attribute.Lexems("AttrValues");
            if (values.GetItemCount() == 0) {
                continue;
            }
            const std::string id = attribute.Lexems("AttrId").AsOID();
            if (id == OID_FRIENDLY_NAME) {
                bag.FriendlyName = values.GetItem(0).AsString();
            } else if (id == OID_LOCAL_KEY_ID) {
                bag.LocalKeyId = values.GetItem(0).AsBytes();
            }
        }
        return 0;
    });

    const std::string bagId = Structural([&] { return safeBag.Lexems("BagID").AsOID(); });
    TScLexemInfo& value = Structural([&]() -> TScLexemInfo& { return safeBag.Lexems("BagValue"); });
    if (bagId == OID_KEY_BAG || bagId == OID_SHROUDED_KEY_BAG) {
        auto key = TScKey::Create();
        if (bagId == OID_KEY_BAG) {
            key->ImportKeyData(value.EncodedDataRef(), kefPKCS8, aaRSA, false);
        } else {
            SpendWork(ShroudedKeyWork(value.EncodedDataRef(), password));
            key->ImportEncryptedPKCS8(value.EncodedDataRef(), password, FEmptyForms);
        }
        key->CheckReady();
        bag.Item = std::move(key);
        FKeyBags.push_back(std::move(bag));
    } else if (bagId == OID_CERT_BAG || bagId == OID_CRL_BAG || bagId == OID_SECRET_BAG) {
        TScASN1Compiler bagValue;
        Decode(bagValue, asn1_SAFE_BAG_VALUE_DESC, value.EncodedData());
        const std::string typeId = Structural([&] { return bagValue.GetLexem("TypeID").AsOID(); });
        TScLexemInfo& typed = Structural([&]() -> TScLexemInfo& { return bagValue.GetLexem("Value"); });
        if (bagId == OID_SECRET_BAG) {
            const std::vector<uint8_t> secret = Structural([&] { return typed.AsBytes(); });
            bag.TypeId = typeId;
            bag.Value.assign(secret.begin(), secret.end());
            FSecretBags.push_back(std::move(bag));
        } else if (bagId == OID_CERT_BAG) {
            auto certificate = TScCertificate::Create();
            if (typeId == OID_X509_CERTIFICATE && typed.DataType() == dtOctetString) {
                certificate->SetRawData(typed.ContentRef());
            } else if (typeId == OID_SDSI_CERTIFICATE && typed.DataType() == dtIA5String) {
                certificate->SetRawData(TBase64::Decode(typed.ContentRef()));
            } else {
                WrongPKCS12();
            }
            bag.Item = std::move(certificate);
            FCertificateBags.push_back(std::move(bag));
        } else {
            if (typeId != OID_X509_CRL || typed.DataType() != dtOctetString) {
                WrongPKCS12();
            }
            auto crl = TScCRL::Create();
            crl->SetRawData(typed.ContentRef());
            bag.Item = std::move(crl);
            FCRLBags.push_back(std::move(bag));
        }
    } else if (bagId == OID_SAFE_CONTENTS_BAG) {
        ReadSafeContentsAt(value.EncodedData(), password, depth + 1);
    }
    // Bags of any other type are passed over.
}

// Gives each certificate the private key of its own pair: a key bag whose public part is
// the certificate's key and whose localKeyID, when both bags have one, is the certificate's.
// A CA certificate without an identifier beside a key without one thus never takes the
// leaf's key. Keys are found by the bits of their public keys, so a certificate of no key in
// the container builds no key object (a container may hold thousands of CA certificates),
// and the certificates of one key share one copy of it (TScCertificate::LinkPrivateKey): no
// certificate builds a key of its own until asked, and the key bag's own object, which a
// storage takes into its list, stays apart from all of them.
void TScPKCS12Processor::LinkKeys() {
    if (FKeyBags.empty()) {
        return;
    }
    std::unordered_map<std::string, std::vector<size_t>> keysByBits;
    for (size_t i = 0; i < FKeyBags.size(); ++i) {
        std::vector<uint8_t> info;
        try {
            info = static_cast<const TScKey&>(*FKeyBags[i].Item).ExportPublicKeyInfo();
        } catch (const EScError&) {
            continue;
        }
        const std::span<const uint8_t> bits = PublicKeyBits(info);
        if (bits.empty()) {
            continue;
        }
        keysByBits[std::string(bits.begin(), bits.end())].push_back(i);
    }
    std::vector<std::shared_ptr<const TScKey>> shared(FKeyBags.size());  // made at first use
    for (const TScPKCS12Bag& certificateBag : FCertificateBags) {
        auto& certificate = static_cast<TScCertificate&>(*certificateBag.Item);
        std::vector<uint8_t> info;
        try {
            info = certificate.GetSubjectPublicKeyInfoDER();
        } catch (const EScError&) {
            continue;
        }
        const std::span<const uint8_t> bits = PublicKeyBits(info);
        const auto found = keysByBits.find(std::string(bits.begin(), bits.end()));
        if (bits.empty() || found == keysByBits.end()) {
            continue;
        }
        for (const size_t index : found->second) {
            const TScPKCS12Bag& keyBag = FKeyBags[index];
            if (!certificateBag.LocalKeyId.empty() && !keyBag.LocalKeyId.empty() &&
                certificateBag.LocalKeyId != keyBag.LocalKeyId) {
                continue;
            }
            if (!shared[index]) {
                auto copy = TScKey::Create();
                copy->Assign(*keyBag.Item);
                shared[index] = std::move(copy);
            }
            try {
                certificate.LinkPrivateKey(shared[index]);
                break;
            } catch (const EScError&) {
                // Another pair with the same bits (another curve), or a key kind we cannot
                // build: the next key bag, if any.
            }
        }
    }
}

}  // namespace halvik
