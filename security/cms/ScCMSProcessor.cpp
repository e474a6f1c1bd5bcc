/*
 * Carries out signing, verification, encryption and decryption by driving CMS message objects with
 * one certificate, which serves as signer, verifier and recipient alike. The operations come in
 * byte, stream and file forms, and the file forms open their files and call the stream forms.
 * Input is taken out of its text encoding before a message decodes it, and output is put into one
 * as or after the message is encoded. The combined operations sign first and encrypt the signed
 * message, then undo this in reverse. In the stream forms messages keep reading from the streams
 * they were given, so those streams must outlive them and stay unmoved.
 */
#include "security/cms/ScCMSProcessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "crypto/ScError.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSSignedData.h"
#include "security/keys/ScPrivateFile.h"

namespace halvik {

namespace {

// Removes a work file when the operation ends, however it ends.
class TWorkFile {
public:
    // Make this only after the file has been created by the caller: built for a name that was
    // already taken, it would delete the file that was there.
    explicit TWorkFile(std::string path) : FPath(std::move(path)) {}
    ~TWorkFile() { std::remove(FPath.c_str()); }
    // A copy would remove the path when it ends, while the first object still needs the file.
    TWorkFile(const TWorkFile&) = delete;
    TWorkFile& operator=(const TWorkFile&) = delete;

private:
    std::string FPath;
};

// An output stream over a private file writer (the CMS writers take a std::ostream).
class TScPrivateFileStream final : private std::streambuf {
public:
    // A failed write of the file rethrows its error out of the stream's operations.
    explicit TScPrivateFileStream(TScPrivateFileWriter& file) : FFile(file), FStream(this) {
        // An ostream catches what its buffer throws and only sets badbit. With badbit in the
        // exception mask it rethrows the original exception instead.
        FStream.exceptions(std::ios::badbit);
    }
    std::ostream& Stream() { return FStream; }
    // Writes what is buffered.
    void Flush() { sync(); }

private:
    // Called when the buffer is full, and on the first write, when there is no buffer area yet.
    // sync handles both cases by leaving an empty area, so there is room for c.
    int_type overflow(int_type c) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        // An end-of-file value for c means there is no character to store, only a request to make
        // room.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        // Returning end-of-file would report a failure, so not_eof swaps that value for another
        // one.
        return traits_type::not_eof(c);
    }
    // Hands the buffered bytes to the file and starts the buffer anew. Nothing does this on
    // destruction, so Flush must be called before the file is committed: of 70000 bytes put, 65536
    // go out when the buffer fills and 4464 wait for it.
    int sync() override {
        if (pbase() == nullptr) {
            setp(FBuffer.data(), FBuffer.data() + FBuffer.size());
            return 0;
        }
        FFile.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pbase()),
                                             static_cast<size_t>(pptr() - pbase())));
        // Reached only if Write did not throw; after an exception the buffer still holds its
        // bytes.
        setp(FBuffer.data(), FBuffer.data() + FBuffer.size());
        return 0;
    }

    TScPrivateFileWriter& FFile;
    std::array<char, 65536> FBuffer{};
    std::ostream FStream;
};

std::ifstream OpenInput(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw EScError("Cannot open " + fileName, seInvalidInputArgs);
    }
    return in;
}

std::ofstream OpenOutput(const std::string& fileName) {
    // An existing file is emptied on opening. The callers therefore open their input first, so a
    // missing input leaves the old output as it was.
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw EScError("Cannot write " + fileName, seInvalidInputArgs);
    }
    return out;
}

void CloseOutput(std::ofstream& out, const std::string& fileName) {
    // Closing writes out what is still buffered, so a full disk may show up only here. The
    // destructor would close the file too, but without reporting the error.
    out.close();
    if (!out) {
        throw EScError("Cannot write " + fileName, seInvalidInputArgs);
    }
}

// A work file that may hold plain text: made with mode 0600 from the start (O_EXCL, so
// that no file of someone else is taken over), read and written by the stream.
std::fstream CreateWorkFile(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw EScError("Cannot create " + fileName, seInvalidInputArgs);
    }
    ::close(fd);
    // Opening for both reading and writing without trunc never creates a file, so the one made
    // above is used and keeps its mode.
    std::fstream work(fileName, std::ios::binary | std::ios::in | std::ios::out);
    if (!work) {
        // The caller has no TWorkFile for this name yet, so the new file has to be removed here.
        std::remove(fileName.c_str());
        throw EScError("Cannot open " + fileName, seInvalidInputArgs);
    }
    return work;
}

// The DER of the message in source: source itself when it holds DER; else the DER taken
// out of the armour into work, from where work stood, or (work null) read through armour,
// which decodes the text in place as the message is read.
std::istream& MessageStream(std::istream& source, std::iostream* work,
                            std::unique_ptr<TScCMSArmourReader>& armour) {
    // The stream returned may belong to armour, so the caller must keep armour alive as long as
    // anything reads the message.
    if (work == nullptr) {
        armour = std::make_unique<TScCMSArmourReader>(source);
        return armour->Kind() == ceDER ? source : armour->Stream();
    }
    work->clear();
    // The decoded DER goes in from the write position, and reading starts from the same place, so
    // whatever work held before that point is skipped.
    const std::iostream::pos_type start = work->tellp();
    if (CMSDecodeTextStream(source, *work) == ceDER) {
        return source;
    }
    // A file stream needs a flush or a seek between writing and reading. The flush also gets the
    // last bytes out before the message is parsed.
    work->flush();
    work->seekg(start);
    return *work;
}

}  // namespace

// A certificate and a certificate name exclude each other: each setter clears the other's value,
// so the last one called decides.
void TScCMSProcessor::SetCertificate(std::shared_ptr<TScCertificate> certificate) {
    FCertificate = std::move(certificate);
    FCertificateName.clear();
}

void TScCMSProcessor::SetCertificateName(std::string name) {
    FCertificateName = std::move(name);
    FCertificate.reset();
}

// A certificate set directly wins; otherwise the name is looked up in the storage. The result of
// the lookup is not kept, so a later call follows changes in the storage.
std::shared_ptr<TScCertificate> TScCMSProcessor::GetCertificate() const {
    if (FCertificate) {
        return FCertificate;
    }
    if (FCertificateName.empty()) {
        throw EScError(seCertificateNotDefined);
    }
    if (!FStorage) {
        throw EScError(seStorageNoSet);
    }
    // The cast is unchecked and relies on the storage giving a TScCertificateList for this kind of
    // item.
    const auto list = std::static_pointer_cast<TScCertificateList>(FStorage->GetList(TScItemKind::ikCertificate));
    std::shared_ptr<TScCertificate> certificate = list->FindCertificate(FCertificateName);
    if (!certificate) {
        throw EScError(seCertificateNotDefined);
    }
    return certificate;
}

// The target shares the certificate object with this one rather than getting its own copy. Name
// and certificate are copied together, so at most one of them is set in the target as well.
void TScCMSProcessor::AssignTo(TScCMSProcessor& target) const {
    if (&target == this) {
        return;
    }
    target.FCertificate = FCertificate;
    target.FCertificateName = FCertificateName;
    target.FStorage = FStorage;
    target.FDigest = FDigest;
    target.FCipher = FCipher;
    target.FSignatureOID = FSignatureOID;
}

void TScCMSProcessor::SetDigestAlgorithm(TScHashAlgorithm hash) {
    HashAlgorithmToOID(hash);  // raises for a digest without an OID
    if (hash == haNone) {
        throw EScError(seUnknownHashAlgorithm);
    }
    // Reached only when both checks have passed, so a refused digest leaves the earlier choice in
    // force.
    FDigest = hash;
}

void TScCMSProcessor::SetEncryptionAlgorithm(TScCMSContentCipher cipher) {
    // The result is not used. Should the call throw, FCipher keeps its earlier value.
    CMSCipherInfo(cipher);
    FCipher = cipher;
}

TScCMSSignerInfo TScCMSProcessor::Signer(std::shared_ptr<TScCertificate> certificate) const {
    TScCMSSignerInfo signer;
    signer.Certificate = std::move(certificate);
    signer.DigestAlgorithm = FDigest;
    signer.SignatureAlgorithm = FSignatureOID;
    return signer;
}

// Without includeContent the signature is detached, and the verifier has to supply the same data
// through the Verify that takes content.
std::vector<uint8_t> TScCMSProcessor::Sign(std::span<const uint8_t> data, bool includeContent,
                                           TScCMSEncoding encoding) const {
    TScCMSSignedData message;
    message.SetContent(data);
    message.AddSigner(Signer(GetCertificate()));
    return CMSEncodeText(encoding, message.Encode(includeContent));
}

void TScCMSProcessor::Verify(std::span<const uint8_t> text) const {
    TScCMSSignedData message;
    message.Decode(CMSDecodeText(text).Der);
    // The certificate used is the one set on this object; none is picked from the message here.
    message.Verify(*GetCertificate());
}

void TScCMSProcessor::Verify(std::span<const uint8_t> text, std::span<const uint8_t> content) const {
    TScCMSSignedData message;
    message.Decode(CMSDecodeText(text).Der);
    message.SetDetachedContent(content);  // replaces any embedded content
    message.Verify(*GetCertificate());
}

std::vector<uint8_t> TScCMSProcessor::Encrypt(std::span<const uint8_t> data, TScCMSEncoding encoding) const {
    TScCMSEnvelopedData message;
    message.SetContentCipher(FCipher);
    message.SetContent(data);
    // Must come last, since setting the cipher or the content drops the content key and the
    // recipients. Encode would then raise seDataNotEncrypted.
    message.AddRecipient(*GetCertificate());
    return CMSEncodeText(encoding, message.Encode());
}

TSecureBytes TScCMSProcessor::Decrypt(std::span<const uint8_t> text) const {
    TScCMSEnvelopedData message;
    message.Decode(CMSDecodeText(text).Der);
    return message.Decrypt(*GetCertificate());
}

std::vector<uint8_t> TScCMSProcessor::SignAndEncrypt(std::span<const uint8_t> data, TScCMSEncoding encoding) const {
    // The inner message stays plain DER whatever encoding was asked for, because only the outer
    // envelope is put into text form.
    const std::vector<uint8_t> signedDer = Sign(data, true, ceDER);
    TScCMSEnvelopedData message;
    message.SetContentCipher(FCipher);
    message.SetContent(signedDer, OID_CMS_SIGNED_DATA);
    message.AddRecipient(*GetCertificate());
    return CMSEncodeText(encoding, message.Encode());
}

namespace {

// An envelope holds a signed message as signed data (what SignAndEncrypt writes) or as plain
// data around a whole signed message (what `openssl cms -sign | openssl cms -encrypt` gives:
// its envelope cannot name the inner type). Anything else is no signed message. Says whether
// the envelope is of the plain-data kind.
bool CheckSignedEnvelope(const TScCMSEnvelopedData& envelope) {
    const std::string_view type = envelope.GetContentType();
    if (type != OID_CMS_SIGNED_DATA && type != OID_CMS_DATA) {
        throw EScError(seWrongDataFormat);
    }
    return type == OID_CMS_DATA;
}

// Decodes the decrypted signed message; plain data that is no signed message is the wrong
// format, as an envelope of another type is.
template <typename TDecode>
void DecodeSignedInner(bool plainData, TDecode decode) {
    if (!plainData) {
        // The envelope named its content as signed data, so the decoder's own error is passed on
        // as it is.
        decode();
        return;
    }
    try {
        decode();
    } catch (const EScError&) {
        throw EScError(seWrongDataFormat);
    }
}

}  // namespace

TSecureBytes TScCMSProcessor::DecryptAndVerify(std::span<const uint8_t> text) const {
    TScCMSEnvelopedData envelope;
    envelope.Decode(CMSDecodeText(text).Der);
    // Refuses an envelope of the wrong type before the private key is used on it.
    const bool plainData = CheckSignedEnvelope(envelope);
    const TSecureBytes inner = envelope.Decrypt(*GetCertificate());
    TScCMSSignedData message;
    DecodeSignedInner(plainData, [&] { message.Decode(inner); });
    // The content is handed out only after this call, so a verification error leaves the caller
    // with no data.
    message.Verify(*GetCertificate());
    return MakeSecureBytes(message.GetContent());
}

void TScCMSProcessor::Sign(std::istream& source, std::ostream& dest, bool includeContent,
                           TScCMSEncoding encoding) const {
    TScCMSSignedData message;
    message.SetContent(source);
    message.AddSigner(Signer(GetCertificate()));
    TScCMSTextWriter writer(dest, encoding);
    message.Encode(writer.Stream(), includeContent);
    // Called only once the whole message has gone through the writer; an exception in Encode skips
    // it.
    writer.Finish();
}

void TScCMSProcessor::VerifyStream(std::istream& source, std::istream* content, std::iostream* work) const {
    // Declared before the message so that it is destroyed after it: the message may still read
    // from the stream armour owns.
    std::unique_ptr<TScCMSArmourReader> armour;
    std::istream& der = MessageStream(source, work, armour);
    TScCMSSignedData message;
    message.Decode(der);
    if (content != nullptr) {
        message.SetDetachedContent(*content);  // replaces any embedded content
    }
    message.Verify(*GetCertificate());
}

void TScCMSProcessor::Verify(std::istream& source, std::iostream* work) const {
    VerifyStream(source, nullptr, work);
}

void TScCMSProcessor::Verify(std::istream& source, std::istream& content, std::iostream* work) const {
    VerifyStream(source, &content, work);
}

void TScCMSProcessor::Encrypt(std::istream& source, std::ostream& dest, TScCMSEncoding encoding) const {
    TScCMSEnvelopedData message;
    message.SetContentCipher(FCipher);
    // The data is not read here but in chunks by Encode, so source must stay where it is until
    // then.
    message.SetContent(source);
    message.AddRecipient(*GetCertificate());
    TScCMSTextWriter writer(dest, encoding);
    message.Encode(writer.Stream());
    writer.Finish();
}

void TScCMSProcessor::Decrypt(std::istream& source, std::ostream& dest, std::iostream* work) const {
    std::unique_ptr<TScCMSArmourReader> armour;
    std::istream& der = MessageStream(source, work, armour);
    TScCMSEnvelopedData message;
    // The encrypted content stays in der and is read by the Decrypt below, so neither source nor
    // work may be moved in between.
    message.Decode(der);
    message.Decrypt(*GetCertificate(), dest);
}

void TScCMSProcessor::SignAndEncrypt(std::istream& source, std::ostream& dest, std::iostream* work,
                                     TScCMSEncoding encoding) const {
    // Fetched once, so that the same certificate signs and receives even if the storage changes,
    // and before anything is written to work.
    const auto certificate = GetCertificate();
    TScCMSSignedData message;
    message.SetContent(source);
    message.AddSigner(Signer(certificate));
    // Declared after message, so the view made from it is destroyed first.
    std::unique_ptr<std::istream> made;
    std::istream* signedDer = nullptr;
    if (work != nullptr) {
        work->clear();
        const std::iostream::pos_type start = work->tellp();
        message.Encode(*work);
        work->flush();
        // SetContent takes the stream from here to its end, so work must hold nothing behind the
        // bytes just written, or they would be encrypted too.
        work->seekg(start);
        signedDer = work;
    } else {
        // Without a work stream the signed message is not stored: it is produced while the
        // envelope reads it.
        made = message.EncodedStream();
        signedDer = made.get();
    }
    TScCMSEnvelopedData envelope;
    envelope.SetContentCipher(FCipher);
    envelope.SetContent(*signedDer, OID_CMS_SIGNED_DATA);
    envelope.AddRecipient(*certificate);
    TScCMSTextWriter writer(dest, encoding);
    envelope.Encode(writer.Stream());
    writer.Finish();
}

void TScCMSProcessor::DecryptAndVerify(std::istream& source, std::ostream& dest, std::iostream* work) const {
    const auto certificate = GetCertificate();
    std::unique_ptr<TScCMSArmourReader> armour;
    TScCMSEnvelopedData envelope;
    // The work stream is not offered here, because it is kept for the decrypted inner message.
    // Armoured input is decoded in place instead.
    envelope.Decode(MessageStream(source, nullptr, armour));
    const bool plainData = CheckSignedEnvelope(envelope);
    std::unique_ptr<std::istream> plain;
    std::istream* signedDer = nullptr;
    if (work != nullptr) {
        work->clear();
        const std::iostream::pos_type start = work->tellp();
        // Here work receives the decrypted signed message, plain text included, which is why the
        // file form makes its work file readable by the owner alone.
        envelope.Decrypt(*certificate, *work);
        work->seekg(start);
        signedDer = work;
    } else {
        // The view decrypts from envelope and the stream beneath it, both declared earlier and so
        // alive for as long as it is read.
        plain = envelope.DecryptStream(*certificate);
        signedDer = plain.get();
    }
    TScCMSSignedData message;
    DecodeSignedInner(plainData, [&] { message.Decode(*signedDer); });
    message.Verify(*certificate);
    // Runs only after Verify has returned, so content that fails verification does not reach dest.
    message.WriteContent(dest);
    // Pushes buffered bytes out now, so that a write failure is noticed by the test below and not
    // after the method has returned.
    dest.flush();
    if (!dest) {
        throw EScError("Cannot write the verified content", seInvalidInputArgs);
    }
}

void TScCMSProcessor::SignFile(const std::string& inFileName, const std::string& outFileName, bool includeContent,
                               TScCMSEncoding encoding) const {
    std::ifstream in = OpenInput(inFileName);
    std::ofstream out = OpenOutput(outFileName);
    Sign(in, out, includeContent, encoding);
    CloseOutput(out, outFileName);
}

void TScCMSProcessor::VerifyFile(const std::string& inFileName, const std::string& workFileName) const {
    std::ifstream in = OpenInput(inFileName);
    if (workFileName.empty()) {
        Verify(in);
        return;
    }
    std::fstream work = CreateWorkFile(workFileName);
    // Made only once the file exists, so a refused name is not deleted. Being declared later, it
    // is destroyed first and removes the name while the stream is still open.
    TWorkFile removeWork{workFileName};
    Verify(in, &work);
}

void TScCMSProcessor::EncryptFile(const std::string& inFileName, const std::string& outFileName,
                                  TScCMSEncoding encoding) const {
    std::ifstream in = OpenInput(inFileName);
    std::ofstream out = OpenOutput(outFileName);
    Encrypt(in, out, encoding);
    CloseOutput(out, outFileName);
}

void TScCMSProcessor::DecryptFile(const std::string& inFileName, const std::string& outFileName) const {
    std::ifstream in = OpenInput(inFileName);
    TScPrivateFileWriter file(outFileName);
    TScPrivateFileStream out(file);
    Decrypt(in, out.Stream());
    // The order matters: Flush moves the last buffered bytes into the file, and Commit must find
    // it complete. An exception in Decrypt skips both.
    out.Flush();
    file.Commit();
}

void TScCMSProcessor::SignAndEncryptFile(const std::string& inFileName, const std::string& outFileName,
                                         const std::string& workFileName, TScCMSEncoding encoding) const {
    GetCertificate();  // before any file is made
    std::ifstream in = OpenInput(inFileName);
    std::optional<std::fstream> work;
    std::optional<TWorkFile> removeWork;
    if (!workFileName.empty()) {
        work = CreateWorkFile(workFileName);  // refused when the name is taken: never someone else's
        removeWork.emplace(workFileName);
    }
    // Opened after the work file, so a work name that is already taken is refused before an
    // existing output is emptied.
    std::ofstream out = OpenOutput(outFileName);
    // The test asks whether a work stream was made at all, not whether it is in a good state. A
    // null pointer selects the form that stores no signed message.
    SignAndEncrypt(in, out, work ? &*work : nullptr, encoding);
    CloseOutput(out, outFileName);
}

void TScCMSProcessor::DecryptAndVerifyFile(const std::string& inFileName, const std::string& outFileName,
                                           const std::string& workFileName) const {
    GetCertificate();  // before any file is made
    std::ifstream in = OpenInput(inFileName);
    std::optional<std::fstream> work;
    std::optional<TWorkFile> removeWork;
    if (!workFileName.empty()) {
        work = CreateWorkFile(workFileName);
        removeWork.emplace(workFileName);
    }
    TScPrivateFileWriter file(outFileName);
    // Holds a reference to file, so it is declared after it and destroyed before it.
    TScPrivateFileStream out(file);
    DecryptAndVerify(in, out.Stream(), work ? &*work : nullptr);
    out.Flush();
    // Reached only if decryption, verification and the last write all succeeded, so unverified
    // content is never committed.
    file.Commit();
}

}  // namespace halvik
