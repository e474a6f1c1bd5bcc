/*
 * Builds CMS enveloped data and opens it again, with the content held in memory or left in a
 * stream. To write, SetContent comes first, AddRecipient makes the content key and IV and encrypts
 * the key for a certificate, and Encode writes the message and wipes the key. To read, Decode
 * fills in the recipients, cipher parameters and cipher text; the decrypting methods then find the
 * recipient, recover the content key and run the CBC transform. FStream.Stream decides the source
 * throughout: when it is null, FContent holds the bytes. DecryptStream returns a reader that
 * decrypts as it is read.
 */
#include "security/cms/ScCMSEnvelopedData.h"

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <sstream>

#include "base/CRLists.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScPrivateFile.h"

namespace halvik {

namespace {

// The implicit-rejection key: HMAC-SHA-256 of the encrypted key under a secret derived
// from the private exponent, cut to the content key's length. Deterministic, so one
// message decrypts the same way every time.
TSecureBytes SubstituteKey(const TScKey& key, std::span<const uint8_t> encryptedKey, size_t length) {
    const TScRSAData rsa = key.GetRSAData();
    TSecureBytes secret = MakeSecureBytes(rsa.D.GetBytes());
    static constexpr std::string_view Label = "CMS key transport implicit rejection";
    secret.insert(secret.end(), Label.begin(), Label.end());
    const TSecureBytes derived = MakeSecureBytes(ComputeDigest(haSHA2_256, secret));
    // The buffer holds the private exponent in the clear, so it is wiped as soon as the digest is
    // taken.
    SecureWipe(std::span<uint8_t>(secret));
    TSecureBytes out;
    // A pass adds 32 bytes of HMAC, with the counter as the last input byte so that the blocks
    // differ. The content keys here have 16 to 32 bytes, so one pass is enough; a 24-byte key
    // keeps the first 24.
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        THMAC hmac(CreateHash(haSHA2_256), derived);
        std::vector<uint8_t> input(encryptedKey.begin(), encryptedKey.end());
        input.push_back(counter);
        const std::vector<uint8_t> block = hmac.ComputeHash(input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

// The parameters must be a complete DER element, or empty to leave the field out; they are
// appended as they stand.
std::vector<uint8_t> AlgorithmElement(std::string_view oid, std::span<const uint8_t> parameters) {
    return cms::Element(0x30, cms::Concat({cms::OIDElement(oid), parameters}));
}

void DecodeAlgorithm(TScLexemInfo& node, std::string& oid, std::vector<uint8_t>& parameters) {
    oid = node.Lexems("Algorithm").AsOID();
    parameters.clear();
    if (TScLexemInfo& params = node.Lexems("Parameters"); !params.IsNull()) {
        // The whole element is kept, tag and length included, because AlgorithmElement writes it
        // back without adding either.
        parameters = params.EncodedData();
    }
}

}  // namespace

// The result also steers the version of the whole message: TScCMSEnvelopedData::Encode writes 2
// there as soon as one recipient has a version other than 0.
int TScCMSRecipientInfo::GetVersion() const {
    if (Kind == "kari") {
        return 3;
    }
    if (Kind == "kekri") {
        return 4;
    }
    if (Kind == "pwri") {
        return 0;
    }
    if (Kind != "ktri") {
        throw EScError(seInvalidRecipientInfo);
    }
    switch (Rid.IdentifierType) {
        case sitIssuerAndSerialNumber:
            return 0;
        case sitSubjectKeyIdentifier:
            return 2;
        default:
            throw EScError(seInvalidIdentifierType);
    }
}

// The outer tag tells the kinds apart: ktri is a plain SEQUENCE, while the others carry the
// context tags 1 to 3 in its place. GetVersion runs first, so an unknown Kind or an unsuitable
// key-transport identifier throws before anything is built.
std::vector<uint8_t> TScCMSRecipientInfo::Encode() const {
    const auto version = cms::IntegerElement(static_cast<uint64_t>(GetVersion()));
    const auto keyEncryption = AlgorithmElement(KeyEncryptionAlgorithm, KeyEncryptionParameters);
    const auto encryptedKey = cms::Element(0x04, EncryptedKey);
    if (Kind == "ktri") {
        return cms::Element(0x30, cms::Concat({version, Rid.Encode(), keyEncryption, encryptedKey}));
    }
    if (Kind == "kari") {
        if (Rid.IdentifierType == sitSubjectKeyIdentifier) {
            throw EScError(seInvalidIdentifierType);  // a kari names its recipient by rKeyId
        }
        const auto originator = cms::Element(0xA0, Originator.Encode());
        const auto ukm = Ukm ? cms::Element(0xA1, cms::Element(0x04, *Ukm)) : std::vector<uint8_t>{};
        // Without an encrypted key the list is written empty, the counterpart of the empty list
        // that Decode accepts.
        const auto keys = EncryptedKey.empty()
                              ? cms::Element(0x30, {})
                              : cms::Element(0x30, cms::Element(0x30, cms::Concat({Rid.Encode(), encryptedKey})));
        return cms::Element(0xA1, cms::Concat({version, originator, ukm, keyEncryption, keys}));
    }
    if (Kind == "kekri") {
        // A Date of 0 leaves the optional field out.
        const auto date = Date != 0 ? cms::Element(0x18, TScASN1Writer::SetDateTime(dtGeneralizedTime, Date))
                                    : std::vector<uint8_t>{};
        const auto kekid = cms::Element(0x30, cms::Concat({cms::Element(0x04, KeyIdentifier), date}));
        return cms::Element(0xA2, cms::Concat({version, kekid, keyEncryption, encryptedKey}));
    }
    if (Kind == "pwri") {
        // The context tag 0 replaces the SEQUENCE tag, so the OID and parameters go in directly
        // and not through AlgorithmElement.
        const auto derivation =
            KeyDerivationAlgorithm.empty()
                ? std::vector<uint8_t>{}
                : cms::Element(0xA0, cms::Concat({cms::OIDElement(KeyDerivationAlgorithm), KeyDerivationParameters}));
        return cms::Element(0xA3, cms::Concat({version, derivation, keyEncryption, encryptedKey}));
    }
    throw EScError(seInvalidRecipientInfo);
}

// Everything is read into a local object that is moved over at the end, so an exception on the way
// leaves this recipient as it was. The name of the chosen alternative becomes Kind, which the
// other methods compare as text.
void TScCMSRecipientInfo::Decode(TScLexemInfo& recipientInfo) {
    TScLexemInfo& chosen = recipientInfo.GetChoiceLexem();
    TScCMSRecipientInfo info;
    info.Kind = chosen.Name();
    if (info.Kind == "ktri") {
        info.Rid.Decode(chosen.Lexems("RecipientIdentifier"));
    } else if (info.Kind == "kari") {
        info.Originator.Decode(chosen.Lexems("Originator"));
        if (TScLexemInfo& ukm = chosen.Lexems("Ukm"); !ukm.IsNull()) {
            info.Ukm = ukm.AsBytes();
        }
        TScLexemInfo& keys = chosen.Lexems("RecipientEncryptedKeys");
        // The object has room for one Rid and one EncryptedKey, so a kari with several encrypted
        // keys is refused. An empty list passes and leaves EncryptedKey empty.
        if (keys.GetItemCount() > 1) {
            throw EScError(seWrongDataFormat);
        }
        if (keys.GetItemCount() == 1) {
            info.Rid.Decode(keys.GetItem(0).Lexems("Rid"));
            info.EncryptedKey = keys.GetItem(0).Lexems("EncryptedKey").AsBytes();
        }
    } else if (info.Kind == "kekri") {
        TScLexemInfo& kekid = chosen.Lexems("KEKIdentifier");
        info.KeyIdentifier = kekid.Lexems("KeyIdentifier").AsBytes();
        if (TScLexemInfo& date = kekid.Lexems("Date"); !date.IsNull()) {
            info.Date = date.AsDateTime();
        }
    } else if (info.Kind == "pwri") {
        if (TScLexemInfo& derivation = chosen.Lexems("KeyDerivationAlgorithm"); !derivation.IsNull()) {
            DecodeAlgorithm(derivation, info.KeyDerivationAlgorithm, info.KeyDerivationParameters);
        }
    } else {
        throw EScError(seInvalidRecipientInfo);
    }
    DecodeAlgorithm(chosen.Lexems("KeyEncryptionAlgorithm"), info.KeyEncryptionAlgorithm,
                    info.KeyEncryptionParameters);
    // For a kari the key sits inside RecipientEncryptedKeys and was read above.
    if (info.Kind != "kari") {
        info.EncryptedKey = chosen.Lexems("EncryptedKey").AsBytes();
    }
    *this = std::move(info);
}

TScCMSEnvelopedData::TScCMSEnvelopedData() = default;

TScCMSEnvelopedData::~TScCMSEnvelopedData() {
    ClearKey();
}

// New content drops the recipients together with the key, so AddRecipient has to follow
// SetContent. FStream must be reset, because a non-null Stream would win over FContent.
void TScCMSEnvelopedData::SetContent(std::span<const uint8_t> data, std::string_view contentType) {
    ClearKey();
    FRecipients.clear();
    FContent.assign(data.begin(), data.end());
    FStream = {};
    FContentType = std::string(contentType);
}

// Only the range is noted here. Encode reads the data later, so the stream must live until then.
void TScCMSEnvelopedData::SetContent(std::istream& stream, std::string_view contentType) {
    ClearKey();
    FRecipients.clear();
    FStream = cms::RangeToEnd(stream);
    FContent.clear();
    FContentType = std::string(contentType);
}

void TScCMSEnvelopedData::SetContentCipher(TScCMSContentCipher cipher) {
    // Called for its exception alone: an unknown cipher is refused before the key and the
    // recipients are dropped.
    CMSCipherInfo(cipher);
    ClearKey();
    FRecipients.clear();
    FCipher = cipher;
}

// The encrypted keys go with the content key they wrap, since they would not match the next one.
// The entries themselves stay with an empty EncryptedKey, so that AddRecipient can refill them and
// Encode can refuse those left empty.
void TScCMSEnvelopedData::ClearKey() {
    SecureWipe(std::span<uint8_t>(FContentKey));
    FContentKey.clear();
    for (auto& recipient : FRecipients) {
        if (recipient.Kind == "ktri") {
            recipient.EncryptedKey.clear();
        }
    }
}

void TScCMSEnvelopedData::AddRecipient(const TScCertificate& certificate, TScCMSSubjectIdentifierType type) {
    // GetVersion has no key-transport version for this type, so encoding would fail on it later.
    if (type == sitKeyIdentifier) {
        throw EScError(seInvalidIdentifierType);
    }
    const std::shared_ptr<TScKey> key = certificate.GetKey();
    if (key->GetAlgorithm() == aaDSA) {
        throw EScError(seDSACannotEncrypt);
    }
    if (key->GetAlgorithm() == aaEC) {
        throw EScError(seECCannotEncrypt);  // key agreement is not written here
    }
    if (key->GetBitCount() < 1024) {
        throw EScError(seSmallCertificateKeyLength);
    }
    const TScCMSCipherInfo& row = CMSCipherInfo(FCipher);
    // The first recipient creates the key and the IV; later ones receive the same key, so one
    // cipher text serves them together. The sizes follow the cipher, 24 and 8 bytes for Triple
    // DES, which is why SetContentCipher drops the key.
    if (FContentKey.empty()) {
        FContentKey.resize(row.KeySize);
        DefaultKeyRandom().Random(FContentKey);
        FIV.resize(row.BlockSize);
        DefaultKeyRandom().Random(FIV);
    }
    TScCMSRecipientInfo* info = nullptr;
    for (auto& recipient : FRecipients) {
        if (recipient.Kind == "ktri" && recipient.Rid.IdentifierType == type &&
            recipient.Rid.MatchesCertificate(certificate)) {
            info = &recipient;
            break;
        }
    }
    // Adding the same certificate again under the same identifier type changes nothing while its
    // encrypted key is present. An entry emptied by ClearKey goes on and gets the new key.
    if (info != nullptr && !info->EncryptedKey.empty()) {
        return;
    }
    TScCMSRecipientInfo fresh;
    if (info == nullptr) {
        fresh.Rid.AssignCertificate(type, certificate);
    }
    // Encryption comes before any change to the list, so a failure here leaves no half-filled
    // recipient behind.
    std::vector<uint8_t> encrypted = key->Encrypt(FContentKey, pmPKCS2);
    if (info == nullptr) {
        fresh.EncryptedKey = std::move(encrypted);
        FRecipients.push_back(std::move(fresh));
    } else {
        info->EncryptedKey = std::move(encrypted);
    }
}

std::vector<uint8_t> TScCMSEnvelopedData::Encode() {
    std::ostringstream out;
    Encode(out);
    const std::string text = std::move(out).str();
    return {text.begin(), text.end()};
}

void TScCMSEnvelopedData::Encode(std::ostream& out) {
    // An empty key means that AddRecipient has not run since the key was last cleared.
    if (FContentKey.empty()) {
        throw EScError(seDataNotEncrypted);
    }
    const TScCMSCipherInfo& row = CMSCipherInfo(FCipher);
    bool anyV2 = false;
    std::vector<uint8_t> recipients;
    for (const auto& recipient : FRecipients) {
        // A key-transport info left over from an earlier encoding would carry the old key.
        if (recipient.Kind != "ktri" || recipient.EncryptedKey.empty()) {
            throw EScError(seDataNotEncrypted);
        }
        anyV2 |= recipient.GetVersion() != 0;
        const auto info = recipient.Encode();
        recipients.insert(recipients.end(), info.begin(), info.end());
    }
    const uint64_t plainSize = FStream.Stream != nullptr ? static_cast<uint64_t>(FStream.Count) : FContent.size();
    cms::TScSplitDer der;
    // Padding adds between one byte and a full block, so the size is known before encryption: with
    // 16-byte blocks 20 plain bytes give 32, and 32 give 48. The lengths in the header are
    // computed from it, so it must equal what the transform puts out.
    der.MiddleSize = (plainSize / row.BlockSize + 1) * row.BlockSize;
    // The header grows from the inside out around content that is not encrypted yet: context tag 0
    // for the cipher text, the SEQUENCE of the content info, the SEQUENCE of the enveloped data,
    // then the outer wrapping with its own type OID.
    der.Wrap(0x80);
    const auto cipherAlgorithm = cms::Element(0x30, cms::Concat({cms::OIDElement(row.OID), cms::Element(0x04, FIV)}));
    der.Prepend(cms::Concat({cms::OIDElement(FContentType), cipherAlgorithm}));
    der.Wrap(0x30);
    der.Prepend(cms::Concat({cms::IntegerElement(anyV2 ? 2 : 0), cms::Element(0x31, recipients)}));
    der.Wrap(0x30);
    der.Wrap(0xA0);
    der.Prepend(cms::OIDElement(OID_CMS_ENVELOPED_DATA));
    der.Wrap(0x30);

    const auto write = [&out](std::span<const uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(der.Before);
    TScCMSContentTransform transform(FCipher, FContentKey, FIV, true);
    if (FStream.Stream != nullptr) {
        // Chunks are whole blocks (65536 is a multiple of 8 and 16) but for the last one.
        cms::ReadRange(FStream, [&](std::span<uint8_t> chunk, bool last) {
            if (last) {
                write(transform.FinalEncrypt(chunk));
            } else {
                transform.Update(chunk);
                write(chunk);
            }
        });
    } else {
        write(transform.FinalEncrypt(FContent));
    }
    write(der.After);
    // A failed stream stays failed, so one test after the last write covers the earlier ones too.
    if (!out) {
        throw EScError(seInvalidInputArgs);
    }
    // Another Encode needs AddRecipient first, which draws a new key and IV, so the next message
    // does not reuse these.
    ClearKey();
}

void TScCMSEnvelopedData::Decode(std::span<const uint8_t> data) {
    if (data.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    TScASN1Compiler compiler;
    cms::ParseDer(compiler, asn1_ENVELOPED_DATA_DESC, data);
    DecodeTree(compiler, false);
}

void TScCMSEnvelopedData::Decode(std::istream& stream) {
    TScASN1Compiler compiler;
    cms::ParseDer(compiler, asn1_ENVELOPED_DATA_DESC, stream);
    DecodeTree(compiler, true);
}

// Both sources meet here; streamed tells whether the cipher text is copied into memory or only its
// place in the stream is noted.
void TScCMSEnvelopedData::DecodeTree(TScASN1Compiler& compiler, bool streamed) {
    if (compiler.GetLexem("ContentType").AsOID() != OID_CMS_ENVELOPED_DATA) {
        throw EScError(seNotEnvelopedData);
    }
    // The parts are read into locals and the members change only from ClearKey on, so a message
    // refused before that leaves the object as it was.
    std::vector<TScCMSRecipientInfo> recipients;
    TScLexemInfo& infos = compiler.GetLexem("RecipientInfos");
    for (size_t i = 0; i < infos.GetItemCount(); ++i) {
        TScCMSRecipientInfo recipient;
        recipient.Decode(infos.GetItem(i));
        recipients.push_back(std::move(recipient));
    }
    TScLexemInfo& content = compiler.GetLexem("EncryptedContentInfo");
    std::string contentType = content.Lexems("ContentType").AsOID();
    TScLexemInfo& algorithm = content.Lexems("ContentEncryptionAlgorithm");
    const std::string cipherOID = algorithm.Lexems("Algorithm").AsOID();
    std::vector<uint8_t> parameters;
    if (TScLexemInfo* params = algorithm.FindLexem("Parameters"); params != nullptr && !params->IsNull()) {
        // Kept with tag and length, because ContentKey checks both before it takes the IV.
        parameters = params->EncodedData();
    }
    TScLexemInfo& encrypted = content.Lexems("EncryptedContent");
    std::vector<uint8_t> cipherText;
    cms::TScStreamRange range;
    // Encrypted content may be absent: the range and the bytes then stay empty, and the message
    // still decodes.
    if (!encrypted.IsNull()) {
        if (streamed) {
            const TScASN1ValueRef ref = encrypted.GetValueRef();
            // The cipher text is not copied, so the stream must stay available and unchanged for
            // as long as the message is to be decrypted.
            range = {ref.Stream, ref.Position, ref.Length};
        } else {
            cipherText = encrypted.AsBytes();
        }
    }

    // This has to come before the new list is moved in: ClearKey empties the EncryptedKey of the
    // key-transport entries it finds, and decryption needs the ones just read.
    ClearKey();
    FRecipients = std::move(recipients);
    FContentType = std::move(contentType);
    FContent = std::move(cipherText);
    FStream = range;
    FCipherParameters = std::move(parameters);
    FIV.clear();
    // An unknown content cipher is reported when decrypting; the message still decodes.
    for (const auto& cipher : {ccAES128, ccAES192, ccAES256, ccTripleDES}) {
        if (CMSCipherInfo(cipher).OID == cipherOID) {
            FCipher = cipher;
        }
    }
    // FCipher keeps its former value when no OID matched, so ContentKey goes by this string
    // instead.
    FCipherOID = cipherOID;
}

// The first match wins, and other kinds are passed over because ContentKey cannot open them. The
// reference points into FRecipients and holds only until that list changes.
const TScCMSRecipientInfo& TScCMSEnvelopedData::FindRecipient(const TScCertificate& certificate) const {
    for (const auto& recipient : FRecipients) {
        if (recipient.Kind == "ktri" && recipient.Rid.MatchesCertificate(certificate)) {
            return recipient;
        }
    }
    throw EScError(seRecipientInfoNotFound);
}

TSecureBytes TScCMSEnvelopedData::Decrypt(const TScCertificate& certificate) const {
    const TScCMSRecipientInfo& recipient = FindRecipient(certificate);  // before any key is built
    return DecryptFor(recipient, *certificate.GetKey());
}

// Checks of the kind, the algorithms and the IV come before the private key is used. Bad padding
// around the encrypted key is not reported: the substitute takes the key's place, and decryption
// goes on with a content key that does not fit, which as a rule ends in the padding error of the
// content.
const TScCMSCipherInfo& TScCMSEnvelopedData::ContentKey(const TScCMSRecipientInfo& recipient, const TScKey& key,
                                                        TSecureBytes& contentKey, std::vector<uint8_t>& iv) const {
    if (recipient.Kind != "ktri") {
        throw EScError(seInvalidRecipientInfo);
    }
    // Only PKCS#1 v1.5 key transport; RSAES-OAEP and the rest before any RSA operation.
    if (recipient.KeyEncryptionAlgorithm != OID_RSA_ENCRYPTION) {
        throw EScError(seCipherNotSupported);
    }
    const TScCMSCipherInfo& row = CMSCipherInfoByOID(FCipherOID);
    // The IV: a DER OCTET STRING of exactly one block.
    if (FCipherParameters.size() != 2 + row.BlockSize || FCipherParameters[0] != 0x04 ||
        FCipherParameters[1] != row.BlockSize) {
        throw EScError(seWrongDataFormat);
    }
    iv.assign(FCipherParameters.begin() + 2, FCipherParameters.end());
    if (key.GetAlgorithm() != aaRSA || !key.GetIsPrivate()) {
        throw EScError(seCannotDecryptData);
    }
    // Computed for good and bad messages alike, so that the extra work does not tell them apart.
    const TSecureBytes substitute = SubstituteKey(key, recipient.EncryptedKey, row.KeySize);
    contentKey.assign(row.KeySize, 0);
    // The length of the encrypted key is plain to see in the message, so a branch on it reveals
    // nothing about the decrypted block. A wrong length ends as bad padding does, with the
    // substitute.
    if (recipient.EncryptedKey.size() == static_cast<size_t>(key.GetByteCount())) {
        const TScUnpadResult unpadded = key.DecryptWithMask(recipient.EncryptedKey, pmPKCS2);
        // Valid padding around a key of another length yields the substitute too: for AES-256 only
        // an unpadded length of 32 is accepted.
        cms::ChooseContentKey(unpadded.Block, unpadded.Length, unpadded.Valid, substitute, contentKey);
    } else {
        std::copy(substitute.begin(), substitute.end(), contentKey.begin());
    }
    return row;
}

std::unique_ptr<TScCMSContentTransform> TScCMSEnvelopedData::CreateDecryptor(const TScCMSRecipientInfo& recipient,
                                                                            const TScKey& key) const {
    TSecureBytes contentKey;
    std::vector<uint8_t> iv;
    const TScCMSCipherInfo& row = ContentKey(recipient, key, contentKey, iv);
    // A new transform is made for each decryption, because it carries the chain from call to call
    // and cannot be rewound.
    return std::make_unique<TScCMSContentTransform>(row.Cipher, contentKey, iv, false);
}

TSecureBytes TScCMSEnvelopedData::DecryptFor(const TScCMSRecipientInfo& recipient, const TScKey& key) const {
    const auto transform = CreateDecryptor(recipient, key);
    TSecureBytes data;
    if (FStream.Stream != nullptr) {
        cms::ReadRange(FStream, [&data](std::span<uint8_t> chunk, bool) { data.insert(data.end(), chunk.begin(), chunk.end()); });
    } else {
        data = MakeSecureBytes(FContent);
    }
    // The padding is checked before anything is returned, so the caller gets the complete content
    // or an exception. The resize only cuts off the padding.
    data.resize(transform->FinalDecrypt(data));
    return data;
}

// The callback receives plain text before the padding at the end has been checked, so a caller
// must be ready to drop it when an exception follows: DecryptToFile skips Commit, and the stream
// form of Decrypt writes zeros over it.
void TScCMSEnvelopedData::DecryptChunks(const TScCertificate& certificate,
                                        const std::function<void(std::span<const uint8_t>)>& write) const {
    const TScCMSRecipientInfo& recipient = FindRecipient(certificate);
    const auto transform = CreateDecryptor(recipient, *certificate.GetKey());
    const auto decryptRange = [&](const cms::TScStreamRange& range) {
        // The last whole block is held back until the padding is known.
        TSecureBytes held;
        cms::ReadRange(range, [&](std::span<uint8_t> chunk, bool last) {
            TSecureBytes part = std::move(held);
            part.insert(part.end(), chunk.begin(), chunk.end());
            if (last) {
                write(std::span<const uint8_t>(part.data(), transform->FinalDecrypt(part)));
                return;
            }
            const size_t whole = part.size() - part.size() % transform->BlockSize();
            // With 16-byte blocks, 65536 bytes keep 16 and release 65520; the next chunk joins
            // those 16 to make 65552 and releases 65536. A part of 65540 bytes keeps 20, so that
            // now stays a multiple of the block size, as Update demands. Less than one block is
            // kept whole.
            const size_t keep = whole >= transform->BlockSize() ? transform->BlockSize() + part.size() - whole
                                                                 : part.size();
            const size_t now = part.size() - keep;
            transform->Update(std::span<uint8_t>(part.data(), now));
            write(std::span<const uint8_t>(part.data(), now));
            held.assign(part.begin() + static_cast<ptrdiff_t>(now), part.end());
        });
    };
    if (FStream.Stream != nullptr) {
        decryptRange(FStream);
    } else {
        // Content held in memory is read through a stream as well, so one loop serves both
        // sources.
        std::istringstream in(std::string(FContent.begin(), FContent.end()));
        decryptRange({&in, 0, static_cast<int64_t>(FContent.size())});
    }
}

void TScCMSEnvelopedData::DecryptToFile(const TScCertificate& certificate, const std::string& fileName) const {
    TScPrivateFileWriter file(fileName);
    DecryptChunks(certificate, [&](std::span<const uint8_t> bytes) { file.Write(bytes); });
    // Reached only when the padding was good, since an exception from DecryptChunks skips it.
    file.Commit();
}

void TScCMSEnvelopedData::Decrypt(const TScCertificate& certificate, std::ostream& out) const {
    if (FStream.Stream != nullptr && FStream.Stream->rdbuf() == out.rdbuf()) {
        throw EScError(seInvalidInputArgs);  // one buffer cannot be read and overwritten in step
    }
    // A target without a position gives -1 here, and there is then no place to seek back to.
    const std::ostream::pos_type start = out.tellp();
    int64_t written = 0;
    try {
        DecryptChunks(certificate, [&](std::span<const uint8_t> bytes) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                throw EScError("Cannot write the decrypted content", seInvalidInputArgs);
            }
            written += static_cast<int64_t>(bytes.size());
        });
        out.flush();
    } catch (...) {
        // The blocks before the bad padding are unchecked: none of them stays readable.
        if (written > 0 && start != std::ostream::pos_type(-1)) {
            // A failed write leaves error bits set, and seekp would have no effect until they are
            // cleared.
            out.clear();
            out.seekp(start);
            const std::array<char, 4096> zeros{};
            // Zeros go out in pieces of up to 4096 bytes: 10000 written bytes take 4096, 4096 and
            // 1808. The loop stops early if the target fails again.
            for (int64_t left = written; left > 0 && out;) {
                const auto take = static_cast<std::streamsize>(std::min<int64_t>(left, zeros.size()));
                out.write(zeros.data(), take);
                left -= take;
            }
            out.flush();
            out.seekp(start);
        }
        throw;
    }
}

namespace {

// The plain text of CBC cipher text held in a stream range, decrypted as it is read. A
// read continues the chain; a seek starts a new one from the cipher block before.
class TDecryptingBuffer final : public cms::TScWindowBuffer {
public:
    // The range must point at ownSource when one is given. Constructing the buffer already reads
    // and checks the last block: with 48 cipher bytes and 16-byte blocks it lies at 32, and
    // padding of 11 leaves 5 bytes there, so FSize becomes 37.
    TDecryptingBuffer(const TScCMSCipherInfo& row, TSecureBytes key, std::vector<uint8_t> iv,
                      cms::TScStreamRange range, std::unique_ptr<std::istream> ownSource)
        : FCipher(row.Cipher),
          FBlockSize(static_cast<int64_t>(row.BlockSize)),
          FKey(std::move(key)),
          FIV(std::move(iv)),
          FRange(range),
          FOwnSource(std::move(ownSource)),
          FPlain(cms::StreamChunk) {
        if (FRange.Count == 0 || FRange.Count % FBlockSize != 0) {
            throw EScError(seIPCorruptData);
        }
        // The padding first, in constant time: the stream then ends where the content does.
        const int64_t lastBlock = FRange.Count - FBlockSize;
        Restart(lastBlock);
        ReadCipher(lastBlock, FBlockSize);
        const size_t kept = FTransform->FinalDecrypt(std::span<uint8_t>(FPlain.data(), FPlain.size()).first(FBlockSize));
        FSize = lastBlock + static_cast<int64_t>(kept);
        // This chain stood at the end of the content; without a transform the first read has to
        // start its own.
        FTransform.reset();
    }

private:
    // A new chain for the cipher block at offset (a multiple of the block size).
    void Restart(int64_t offset) {
        // CBC needs the preceding cipher block to decrypt a block, so that block serves as the IV,
        // and the message's IV is used only at offset 0. FPlain is the scratch space for it, so
        // Restart overwrites the current window and must run before ReadCipher loads the next one.
        std::vector<uint8_t> iv = FIV;
        if (offset > 0) {
            ReadCipher(offset - FBlockSize, FBlockSize);
            iv.assign(FPlain.begin(), FPlain.begin() + FBlockSize);
        }
        FTransform = std::make_unique<TScCMSContentTransform>(FCipher, FKey, iv, false);
        FChainAt = offset;
    }

    void ReadCipher(int64_t offset, int64_t count) {
        // An earlier read may have left end or error bits that would stop the seek. Seeking before
        // each read also keeps the result right when the same stream was moved in between.
        FRange.Stream->clear();
        FRange.Stream->seekg(FRange.Start + offset);
        FRange.Stream->read(reinterpret_cast<char*>(FPlain.data()), static_cast<std::streamsize>(count));
        if (FRange.Stream->gcount() != count) {
            throw EScError(seWrongDataFormat);
        }
    }

    int_type underflow() override {
        const int64_t position = FStart + (egptr() - eback());
        if (position >= FSize) {
            return traits_type::eof();
        }
        // Decryption has to begin at a block edge. With 16-byte blocks position 20 gives offset
        // 16, the cipher block at 0 becomes the IV if the chain is not already there, and the get
        // pointer starts 4 bytes into the window.
        const int64_t offset = position / FBlockSize * FBlockSize;
        if (FTransform == nullptr || offset != FChainAt) {
            Restart(offset);
        }
        // Update demands whole blocks. The constructor checked that for the range, so the chunk
        // size must be a multiple of the block size too.
        const int64_t count = std::min<int64_t>(FRange.Count - offset, static_cast<int64_t>(FPlain.size()));
        ReadCipher(offset, count);
        FTransform->Update(std::span<uint8_t>(FPlain.data(), static_cast<size_t>(count)));
        // In sequential reading the next offset equals this value, and the chain continues without
        // a Restart.
        FChainAt = offset + count;
        FStart = offset;
        char* base = reinterpret_cast<char*>(FPlain.data());
        // The window is cut at FSize, so padding is decrypted but not handed out: with 48 cipher
        // bytes and 37 plain ones it ends at 37.
        setg(base, base + (position - offset), base + (std::min(FSize, offset + count) - offset));
        return traits_type::to_int_type(*gptr());
    }


    TScCMSContentCipher FCipher;
    int64_t FBlockSize;
    // Kept for the life of the buffer, because Restart builds a new transform from it.
    TSecureBytes FKey;
    std::vector<uint8_t> FIV;
    cms::TScStreamRange FRange;
    std::unique_ptr<std::istream> FOwnSource;  // the cipher text of a message decoded from bytes
    std::unique_ptr<TScCMSContentTransform> FTransform;
    int64_t FChainAt = 0;  // the cipher offset the chain continues at
    TSecureBytes FPlain;   // one chunk, decrypted in place
};

}  // namespace

// The padding is checked while the buffer is constructed, so a bad end throws here and not in the
// middle of reading. For a message decoded from a stream the reader goes on using that stream,
// which must outlive it.
std::unique_ptr<std::istream> TScCMSEnvelopedData::DecryptStream(const TScCertificate& certificate) const {
    const TScCMSRecipientInfo& recipient = FindRecipient(certificate);
    TSecureBytes contentKey;
    std::vector<uint8_t> iv;
    const TScCMSCipherInfo& row = ContentKey(recipient, *certificate.GetKey(), contentKey, iv);
    std::unique_ptr<std::istream> own;
    cms::TScStreamRange range = FStream;
    if (range.Stream == nullptr) {
        // A copy of the cipher text makes the reader independent of later changes to FContent.
        own = std::make_unique<std::istringstream>(std::string(FContent.begin(), FContent.end()));
        range = {own.get(), 0, static_cast<int64_t>(FContent.size())};
    }
    // The range holds a plain pointer to the stream that own manages. Moving own hands over
    // ownership without moving the stream itself, so the pointer stays good inside the buffer.
    return std::make_unique<cms::TScOwnedStream>(
        std::make_unique<TDecryptingBuffer>(row, std::move(contentKey), std::move(iv), range, std::move(own)));
}

}  // namespace halvik
