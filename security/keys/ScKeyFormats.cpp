// Key files: format detection and PEM armour, and the DER key structures inside them
// (PKCS#1 and the OpenSSL DSA form, SubjectPublicKeyInfo, PKCS#8) for RSA and DSA keys;
// the EC structures are read and written by security/keys/ScECKey.cpp, the SSH ones
// (public-key blobs and lines, OpenSSH, IETF SSH2 and PuTTY files) by
// security/keys/ScKeySSHFormats.cpp.

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/Base64.h"
#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/keys/ScKeySSHFormats.h"
#include "security/keys/ScPrivateFile.h"
#include "security/keys/ScStorageRecord.h"
#include "security/ssh/ScSSHData.h"

namespace halvik {

namespace {

// Import reads at most this much of a key file.
constexpr size_t MaxKeyFileSize = 1048576;
// Peer key limits (openssl's): a larger modulus or exponent would hang a login or a chain
// check on one exponentiation.
constexpr size_t MaxRSAModulusBits = 16384;
// This limit applies only when the modulus is longer than LargeRSAModulusBits. A 4096-bit modulus
// with a 65-bit exponent is refused, while a 3072-bit modulus takes an exponent of up to its own
// size.
constexpr size_t MaxRSAExponentBitsLargeModulus = 64;
constexpr size_t LargeRSAModulusBits = 3072;
// CheckDSA applies this limit, and ImportPKCS8 applies it earlier as well, because there y is
// computed before CheckDSA runs.
constexpr size_t MaxDSAModulusBits = 10000;

// The code seNotAvailable matters as much as the text: IsTellingError recognises it, so
// ImportBinary passes this error on instead of trying the next format.
[[noreturn]] void FormatNotAvailable(std::string_view what) {
    throw EScError::CreateFmt(ErrorMessage(seNotAvailable), {what}, seNotAvailable);
}

// seBrokenKey is not a telling error. Inside the guesses of ImportBinary it only means "try the
// next format"; outside them it reaches the caller.
[[noreturn]] void BrokenFormat() { throw EScError(seBrokenKey); }

// CryptoAPI blob types.
constexpr uint8_t BlobPublic = 6;
constexpr uint8_t BlobPrivate = 7;

// The caller must make sure that offset + 3 lies inside data, as nothing is checked here. The
// bytes 00 24 00 00 read as 0x2400. Each byte is widened to 32 bits unsigned before its shift, so
// a top byte of 0x80 or more cannot run into a sign bit.
uint32_t ReadUInt32LE(std::span<const uint8_t> data, size_t offset) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

// Little-endian values read one after the other; a value that reaches past the end raises
// seInvalidInputArgs. Offsets are 64-bit, so no length can wrap them.
struct TBlobReader {
    // A view only: the bytes must outlive the reader.
    std::span<const uint8_t> Data;
    // Position of the next unread byte. Skip moves it only after its check, so it stays at or
    // below Data.size() if it started there.
    uint64_t Offset;

    void Skip(uint64_t size) {
        // The size is compared first so that the subtraction cannot wrap below zero. With 20 bytes
        // and Offset 16, a size of 4 passes (16 > 16 is false) and leaves Offset at 20; a further
        // size of 1 then fails, since 20 > 19.
        if (size > Data.size() || Offset > Data.size() - size) {
            throw EScError(seInvalidInputArgs);
        }
        Offset += size;
    }

    // Skip makes the bounds check and moves Offset before a byte is copied. The copy is then
    // reversed, because the number is built from big-endian bytes: 01 00 01 00 becomes 00 01 00
    // 01, which is 65537.
    TBigInteger Next(uint64_t size) {
        const uint64_t start = Offset;
        Skip(size);
        // The copy is held in secure memory because the value may be a private one, such as a
        // prime or d.
        TSecureBytes bigEndian(Data.begin() + static_cast<ptrdiff_t>(start),
                               Data.begin() + static_cast<ptrdiff_t>(Offset));
        std::reverse(bigEndian.begin(), bigEndian.end());
        return TBigInteger::CreateFromBytes(bigEndian);
    }
};

// Import compares the first line of a file with this text by equality, and the writers emit the
// same text, so a change here affects both reading and writing.
std::string BeginLine(std::string_view label) { return "-----BEGIN " + std::string(label) + "-----"; }
// The readers look for this text at the start of a trimmed line, so blanks around an end line do
// no harm.
std::string EndLine(std::string_view label) { return "-----END " + std::string(label) + "-----"; }
// The IETF SSH2 armour (RFC 4716) has four hyphens and a blank on each side.
std::string IETFBeginLine(std::string_view label) { return "---- BEGIN " + std::string(label) + " ----"; }
std::string IETFEndLine(std::string_view label) { return "---- END " + std::string(label) + " ----"; }
// Used for reading in Import and for writing in ExportTo, which keeps the two in step.
constexpr std::string_view IETFPrivateLabel = "SSH2 ENCRYPTED PRIVATE KEY";
constexpr std::string_view IETFPublicLabel = "SSH2 PUBLIC KEY";

// The lines are views into text, which must outlive them. CR, LF and CR LF each end one line:
// "a\r\nb" gives "a" and "b", while "a\n\nb" gives "a", an empty line and "b". Empty text gives no
// lines at all, so callers must test before they use lines[0].
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            // Takes CR LF as a single line end; otherwise such files would show an empty line
            // after each real one, and the fixed header positions that ReadEncryptedPEMBody
            // expects would shift.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // Keeps a last line that has no line end. Text that does end with one gets no extra empty
    // line.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Control characters go as well as blanks, since everything up to the space character is cut.
// Without the unsigned cast a byte of 0x80 or more could count as negative where char is signed,
// and would be trimmed too.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') {
        s.remove_suffix(1);
    }
    return s;
}

// The Base64 body of the armoured block that begins at lines[0], up to endMarker. Header
// fields ("Name: value", continued by a trailing backslash) are skipped; a "Comment:"
// header is handed back. No end line: seBrokenKey.
TSecureBytes ReadPEMBody(const std::vector<std::string_view>& lines, std::string_view endMarker,
                         std::string* comment) {
    // The text of all body lines is gathered before decoding, because a line need not hold whole
    // groups of four characters: ExportTo writes private IETF files with 70 characters to a line.
    TSecureBytes base64;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view t = Trim(lines[i]);
        if (StartsText(t, endMarker)) {
            // The decoder returns an ordinary vector, so its content is moved to secure memory by
            // copy and the vector is wiped, as is the Base64 text, from which the key could be
            // decoded again.
            std::vector<uint8_t> decoded = TBase64::Decode(base64);
            TSecureBytes data(decoded.begin(), decoded.end());
            SecureWipe(std::span<uint8_t>(decoded));
            SecureWipe(std::span<uint8_t>(base64));
            return data;
        }
        // A colon is not in the Base64 alphabet, so a line that has one must be a header. This is
        // also how the Proc-Type and DEK-Info lines are passed over when ReadEncryptedPEMBody
        // calls this method.
        if (t.find(':') != std::string_view::npos) {
            std::string header(lines[i]);
            // Joins the continuation lines to the header and moves i past them; a continuation
            // often has no colon and would otherwise be taken for Base64. The untrimmed line is
            // tested, so the backslash has to be its very last character.
            while (!header.empty() && header.back() == '\\' && i + 1 < lines.size()) {
                header.pop_back();
                header += lines[++i];
            }
            if (comment != nullptr && StartsText(header, "Comment:")) {
                *comment = std::string(Trim(std::string_view(header).substr(std::min<size_t>(9, header.size()))));
            }
            continue;
        }
        // Empty lines add nothing here, so the blank line between headers and body needs no case
        // of its own.
        base64.insert(base64.end(), t.begin(), t.end());
    }
    // The lines ran out before an end marker. The text collected so far may be key material and is
    // wiped before the error is raised.
    SecureWipe(std::span<uint8_t>(base64));
    BrokenFormat();
}

// Classic PEM encryption names ("DEK-Info: NAME,IV") and their ciphers.
struct TPEMCipherRow {
    std::string_view Name;
    TScSymmetricAlgorithm Algorithm;
};

// The table is searched by name when a file is read and by algorithm when one is written, so a new
// row enables both directions. A new CBC row also needs an entry in IsCBC, or its data would be
// neither padded nor checked.
constexpr TPEMCipherRow PEMCipherRows[] = {
    {"DES-EDE3-CBC", saTripleDES_cbc}, {"AES-128-CBC", saAES128_cbc}, {"AES-192-CBC", saAES192_cbc},
    {"AES-256-CBC", saAES256_cbc},     {"AES-128-CTR", saAES128_ctr}, {"AES-192-CTR", saAES192_ctr},
    {"AES-256-CTR", saAES256_ctr},
};

// Decides whether data is padded to whole blocks. CTR works as a stream and leaves the length as
// it is; ExportEncryptedPKCS8 accepts only the modes for which this is true.
bool IsCBC(TScSymmetricAlgorithm algorithm) {
    return algorithm == saTripleDES_cbc || algorithm == saAES128_cbc || algorithm == saAES192_cbc ||
           algorithm == saAES256_cbc;
}

// Key and IV of classic PEM encryption: MD5 bytes-to-key over the password and the
// first 8 IV bytes, one iteration (OpenSSL's PEM_do_header).
std::unique_ptr<TSymmetricAlgorithm> CreatePEMCipher(TScSymmetricAlgorithm algorithm, std::string_view password,
                                                     std::span<const uint8_t> iv) {
    // The IV doubles as the salt. MD5 gives 16 bytes a round, so a 32-byte AES-256 key takes two:
    // T1 = MD5(password, salt), then T2 = MD5(T1, password, salt), and the key is T1 followed by
    // T2.
    const TSecureBytes key = TScKeyDerivationProcessor::BytesToKey(haMD5, password, iv,
                                                                   CipherFactory::GetKeySize(algorithm), 1, false);
    // The cipher gets the whole IV, although only its first 8 bytes went into the key.
    return CipherFactory::CreateCipher(algorithm, key, iv);
}

// Decrypts data in place with a block cipher in CBC mode and checks and removes its
// PKCS#5 padding; a wrong password or a damaged body fails here (false) instead of
// handing a garbled key on.
// True when data is exactly one DER element with a definite length (nothing after it):
// a decrypted body whose padding happened to check must still end where the key ends.
bool IsOneElement(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return false;
    }
    // The byte after the tag is the length itself when below 0x80; otherwise its low seven bits
    // tell how many length bytes follow.
    size_t length = data[1];
    size_t header = 2;
    if ((length & 0x80) != 0) {
        const size_t count = length & 0x7F;
        // A count of 0 is the indefinite form, which has no length to compare. More than four
        // length bytes are refused, which keeps the sum below within 32 bits, and the size test
        // keeps the loop inside data.
        if (count == 0 || count > 4 || data.size() < 2 + count) {
            return false;
        }
        // For 30 82 01 0A the count is 2, the length becomes 0x010A = 266 and the header 4, so
        // data must be exactly 270 bytes long.
        length = 0;
        for (size_t i = 0; i < count; ++i) {
            length = (length << 8) | data[2 + i];
        }
        header += count;
    }
    // The subtraction cannot wrap, because the tests above have shown that data holds at least the
    // header.
    return data.size() - header == length;
}

// Pads to whole blocks with n bytes of value n (1..block), PKCS#5 and RFC 1423.
void AddPadding(TSecureBytes& data, size_t block) {
    // Data that already fills its last block gets a whole block more, so that the reader always
    // finds padding to remove. With 16-byte blocks, 20 bytes get twelve bytes of 0x0C and 32 bytes
    // get sixteen of 0x10.
    const size_t n = block - data.size() % block;
    data.insert(data.end(), n, static_cast<uint8_t>(n));
}

// A classic encrypted PEM block ("Proc-Type: 4,ENCRYPTED", "DEK-Info: NAME,IV") is
// decrypted with the password; a plain block reads as ReadPEMBody. An unknown cipher
// name: seCipherNotSupported. An IV that is not one block of hexadecimal, a wrong
// password or a damaged body: seBrokenKey.
TSecureBytes ReadEncryptedPEMBody(const std::vector<std::string_view>& lines, std::string_view password,
                                  std::string_view endMarker, std::string* comment) {
    // The Proc-Type line must come directly after the begin line and DEK-Info directly after that.
    // The minimum of four lines makes lines[2] valid to read below.
    if (lines.size() < 4 || lines[1].substr(0, 22) != "Proc-Type: 4,ENCRYPTED") {
        return ReadPEMBody(lines, endMarker, comment);
    }
    constexpr std::string_view DekInfo = "DEK-Info: ";
    std::string_view name;
    std::string_view ivText;
    // Without a DEK-Info line the name stays empty, matches no row of the table and ends as
    // seCipherNotSupported.
    if (lines[2].substr(0, DekInfo.size()) == DekInfo) {
        const std::string_view rest = lines[2].substr(DekInfo.size());
        const size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            BrokenFormat();
        }
        name = rest.substr(0, comma);
        ivText = Trim(rest.substr(comma + 1));
    }
    const auto* row = std::find_if(std::begin(PEMCipherRows), std::end(PEMCipherRows),
                                   [name](const TPEMCipherRow& r) { return r.Name == name; });
    if (row == std::end(PEMCipherRows)) {
        throw EScError(seCipherNotSupported);
    }
    const size_t blockSize = CipherFactory::GetBlockSize(row->Algorithm);
    // Two hexadecimal digits stand for one byte: 16 characters for Triple DES with its 8-byte
    // block, 32 for AES. The test also keeps the indexing in the loop below inside ivText.
    if (ivText.size() != 2 * blockSize) {
        BrokenFormat();
    }
    std::vector<uint8_t> iv(blockSize);
    for (size_t i = 0; i < blockSize; ++i) {
        // HexDigitValue answers with a negative number for a character that is not a hexadecimal
        // digit.
        const int high = HexDigitValue(ivText[2 * i]);
        const int low = HexDigitValue(ivText[2 * i + 1]);
        if (high < 0 || low < 0) {
            BrokenFormat();
        }
        iv[i] = static_cast<uint8_t>(high * 16 + low);
    }
    TSecureBytes data = ReadPEMBody(lines, endMarker, comment);
    auto cipher = CreatePEMCipher(row->Algorithm, password, iv);
    // A wrong password leaves padding that looks valid in roughly one of 256 cases, as a last byte
    // of 01 is enough. The second test catches nearly all of these, since garbled bytes rarely
    // form one DER element of exactly the right length.
    if (IsCBC(row->Algorithm)) {
        if (!TScKeyDerivationProcessor::DecryptPadded(*cipher, data) || !IsOneElement(data)) {
            BrokenFormat();
        }
    } else {
        // CTR has no padding to check, so a wrong password does not show at this point; the
        // garbled bytes go on to the reader of the key structure.
        cipher->DecodeInPlace(data);
    }
    return data;
}

// The "Proc-Type" and "DEK-Info" header lines of a classic encrypted PEM block, and
// data encrypted in place (CBC with PKCS#5 padding; CTR without).
std::string WritePEMEncryption(std::string_view password, TScSymmetricAlgorithm algorithm, TSecureBytes& data) {
    // The algorithm is looked up before data is touched, so an unsupported cipher leaves it as it
    // was.
    const auto* row = std::find_if(std::begin(PEMCipherRows), std::end(PEMCipherRows),
                                   [algorithm](const TPEMCipherRow& r) { return r.Algorithm == algorithm; });
    if (row == std::end(PEMCipherRows)) {
        throw EScError(seCipherNotSupported);
    }
    const size_t blockSize = CipherFactory::GetBlockSize(algorithm);
    if (IsCBC(algorithm)) {
        AddPadding(data, blockSize);
    }
    // A fresh IV for every file also changes the key, because CreatePEMCipher salts the derivation
    // with it. Two exports under one password therefore share neither key nor IV.
    std::vector<uint8_t> iv(blockSize);
    DefaultKeyRandom().Random(iv);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string header = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(row->Name) + ",";
    for (uint8_t b : iv) {
        // The high digit comes first, so 0xA7 is written as "a7", the order in which
        // ReadEncryptedPEMBody joins them again.
        header.push_back(Digits[b >> 4]);
        header.push_back(Digits[b & 15]);
    }
    header += "\n\n";  // the IV ends the DEK-Info line; an empty line closes the headers
    // From here on data holds ciphertext. The header returned carries the only copy of the IV, so
    // the two must be written to the same file.
    CreatePEMCipher(algorithm, password, iv)->EncodeInPlace(data);
    return header;
}

// Lines end with a single LF on every platform; SplitLines accepts the other forms when reading.
void WriteLine(TSecureBytes& out, std::string_view line) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
}

// encryptionHeader: the classic PEM encryption lines (with their line ends), or empty.
TSecureBytes ArmourLines(std::string_view beginLine, std::string_view endLine, std::span<const uint8_t> body,
                         std::string_view comment, std::string_view encryptionHeader, size_t LineLength) {
    // The encryption header and the comment never occur together: ExportTo refuses a comment on a
    // private key outside the IETF format, and only private PEM blocks get an encryption header.
    // That matters because the header already ends with the blank line that closes the header
    // section.
    TSecureBytes out;
    WriteLine(out, beginLine);
    out.insert(out.end(), encryptionHeader.begin(), encryptionHeader.end());
    if (!comment.empty()) {
        // Full lines of the header end with a backslash: the reader joins them again.
        const std::string header = "Comment: " + std::string(comment);
        size_t pos = 0;
        // One column is kept for the backslash. At 64 columns a header of 100 characters gives a
        // line of 63 characters and a backslash, then a line of 37. A header of exactly 64 fits
        // and is written whole. ReadPEMBody drops the backslash and joins the pieces.
        while (header.size() - pos > LineLength) {
            WriteLine(out, header.substr(pos, LineLength - 1) + "\\");
            pos += LineLength - 1;
        }
        WriteLine(out, std::string_view(header).substr(pos));
    }
    // The body is encoded as a whole and cut into lines afterwards, so Base64 padding can appear
    // only at the very end. An empty body gives no lines.
    std::vector<uint8_t> encoded = TBase64::Encode(body);
    for (size_t pos = 0; pos < encoded.size(); pos += LineLength) {
        const size_t n = std::min(LineLength, encoded.size() - pos);
        out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(pos),
                   encoded.begin() + static_cast<std::ptrdiff_t>(pos + n));
        out.push_back('\n');
    }
    // The Base64 text gives the key bytes back to whoever decodes it, and this ordinary vector
    // does not belong to secure memory, so it is wiped by hand.
    SecureWipe(std::span<uint8_t>(encoded));
    WriteLine(out, endLine);
    return out;
}

// PEM blocks use 64 columns, which is 48 bytes to a line. The IETF files in ExportTo call
// ArmourLines directly, with their own begin and end lines.
TSecureBytes Armour(std::string_view label, std::span<const uint8_t> body, std::string_view comment,
                    std::string_view encryptionHeader = {}) {
    return ArmourLines(BeginLine(label), EndLine(label), body, comment, encryptionHeader, 64);
}

// Data that does not fit the template gives false, not an exception. Most readers below then
// simply return and leave the key not ready, which lets the caller try another format or raise
// seBrokenKey itself. Values that parse but are wrong throw.
bool ParseLenient(TScASN1Compiler& compiler, TScASN1Description description, std::span<const uint8_t> data) {
    return compiler.Parse(description, data, TScASN1Mode::amBER);
}

const TScLexemInfo& ECPrivateKeyTemplate() {
    // SEC 1 ECPrivateKey, enough to recognise one (the curve reader comes later).
    static const std::unique_ptr<TScLexemInfo> tree = TScASN1Compiler::CompileTemplate(
        "SEQ {\"Version\" INT, \"PrivateKey\" OCTSTR, \"Params\" OPTIONAL [0] ANY, \"PublicKey\" "
        "OPTIONAL [1] BIT}");
    // The tree is compiled on the first call and shared from then on; the language makes the
    // initialisation of a local static run once even when threads race for it.
    return *tree;
}

// The content of an optional ANY node (AlgorithmIdentifier parameters); empty when absent.
std::vector<uint8_t> OptionalElement(TScLexemInfo& algorithm) {
    // A node that is missing from the template and one that is there but empty both come out as no
    // bytes, so the curve readers have one case to handle.
    TScLexemInfo* params = algorithm.FindLexem("Parameters");
    return params == nullptr || params->IsNull() ? std::vector<uint8_t>() : params->EncodedData();
}

// Errors of the EC readers that say more than "Key is broken" and reach the caller as
// they are.
bool IsTellingError(const EScError& e) {
    // ImportBinary asks this before it swallows an error and tries the next format. A code added
    // here stops the search at once, so it should be one that can only come from data that really
    // is a key of that kind.
    return e.ErrorCode() == seNotAvailable || e.ErrorCode() == seUnsupportedECParameters ||
           e.ErrorCode() == seUnknownEllipticCurveId;
}

}  // namespace

// The readers and writers of the key structures; they work on a key whose lock is held.
class TScKeyFormats {
public:
    // --- checks -----------------------------------------------------------------------------

    static void CheckRSAPublic(const TScRSAData& rsa) {
        // Runs before any arithmetic on the private values, so the cost of the multiplications and
        // divisions in PrepareRSACRT is bounded by the size of n tested here.
        const size_t nBits = rsa.N.BitCount();
        const size_t eBits = rsa.E.BitCount();
        // A product of two odd primes is odd, so an even n cannot belong to a usable key.
        if (nBits < 2 || nBits > MaxRSAModulusBits || !rsa.N.IsOdd() || rsa.N.IsNegative()) {
            BrokenFormat();
        }
        // Fewer than two bits means an exponent of 0 or 1, which would leave a message unchanged
        // or constant. An even exponent has no inverse modulo the even number p - 1, so no d could
        // exist for it.
        if (!rsa.E.IsOdd() || eBits < 2 || rsa.E.GreaterOrEqual(rsa.N) ||
            (nBits > LargeRSAModulusBits && eBits > MaxRSAExponentBitsLargeModulus)) {
            BrokenFormat();
        }
    }

    // Checks and completes the private values: qInv = q^-1 mod p (p and q swapped when the
    // file has them the other way), n = p q, e d = 1 modulo p - 1 and q - 1; dP and dQ
    // recomputed. A three-prime key or a corrupt file is refused here, before it can sign
    // or decrypt wrongly.
    static void PrepareRSACRT(TScRSAData& rsa) {
        const TBigInteger one = TBigInteger::CreateFromInt64(1);
        // A prime of 1 would make p - 1 or q - 1 zero, and both serve as divisors further down.
        if (rsa.P.BitCount() < 2 || rsa.Q.BitCount() < 2 || rsa.D.IsZeroOrNegative()) {
            BrokenFormat();
        }
        // The product is the same in either order, so this can be tested before the primes are
        // swapped.
        if (!rsa.P.Multiply(rsa.Q).IsEqual(rsa.N)) {
            BrokenFormat();
        }
        // Worked through with n = 55, e = 3, d = 27 and qInv = 9: if the file gives p = 5 and q =
        // 11, then 9 * 11 mod 5 is 4, not 1, but 9 * 5 mod 11 is 1, so the primes are swapped to p
        // = 11 and q = 5.
        if (!rsa.QInv.Multiply(rsa.Q).Mod(rsa.P).IsEqual(one)) {
            if (rsa.QInv.Multiply(rsa.P).Mod(rsa.Q).IsEqual(one)) {
                std::swap(rsa.P, rsa.Q);
            } else {
                // The coefficient fits neither order. It depends on p and q alone, so it is
                // computed afresh and the key is not refused for it.
                rsa.QInv = rsa.Q.ModInverse(rsa.P);
            }
        }
        const TBigInteger p1 = rsa.P.Subtract(one);
        const TBigInteger q1 = rsa.Q.Subtract(one);
        // Must follow the swap, since dP belongs to p and dQ to q. In the example above dP = 27
        // mod 10 = 7 and dQ = 27 mod 4 = 3.
        rsa.DP = rsa.D.Mod(p1);
        rsa.DQ = rsa.D.Mod(q1);
        // Proves that d undoes e for both primes: 3 * 7 mod 10 and 3 * 3 mod 4 are both 1 in the
        // example. A d from another key fails here even when p, q and n agree.
        if (!rsa.E.Multiply(rsa.DP).Mod(p1).IsEqual(one) || !rsa.E.Multiply(rsa.DQ).Mod(q1).IsEqual(one)) {
            BrokenFormat();
        }
    }

    static void CheckDSA(const TScDSAData& dsa, bool isPrivate) {
        const size_t pBits = dsa.P.BitCount();
        // The size limit on p comes first because the private check below raises g to a power
        // modulo p. Fewer than two bits means a g or y of 0 or 1, which is refused.
        if (pBits > MaxDSAModulusBits || pBits < 2 || !dsa.P.IsOdd() || dsa.Q.BitCount() < 2 ||
            dsa.Q.BitCount() >= pBits || dsa.G.BitCount() < 2 || dsa.G.GreaterOrEqual(dsa.P) ||
            dsa.Y.BitCount() < 2 || dsa.Y.GreaterOrEqual(dsa.P)) {
            BrokenFormat();
        }
        if (isPrivate) {
            // The range of x is tested before the costly power. With p = 23, q = 11, g = 4 and x =
            // 3 the power is 64 mod 23 = 18, so only y = 18 is accepted. epSecret tells ModPow
            // that the exponent is private.
            if (dsa.X.IsZeroOrNegative() || dsa.X.GreaterOrEqual(dsa.Q) ||
                !dsa.G.ModPow(dsa.X, dsa.P, TExponentPrivacy::epSecret).IsEqual(dsa.Y)) {
                BrokenFormat();
            }
        }
    }

    // The checks work on the local copy and may throw; the key receives the values only after they
    // pass, and FReady is set last. The public check has to come first, as PrepareRSACRT relies on
    // the bounded n and e.
    static void SetRSA(TScKey& key, TScRSAData rsa) {
        CheckRSAPublic(rsa);
        if (rsa.IsPrivate()) {
            PrepareRSACRT(rsa);
        }
        key.FAlgorithm = aaRSA;
        key.FRSA = std::move(rsa);
        key.FReady = true;
    }

    // No check is made here, unlike in SetRSA and SetDSA, so the reader that fills ec must have
    // validated the curve and the point before it calls this.
    static void SetEC(TScKey& key, TScECData ec) {
        key.FAlgorithm = aaEC;
        key.FEC = std::move(ec);
        key.FReady = true;
    }

    static void SetDSA(TScKey& key, TScDSAData dsa) {
        CheckDSA(dsa, dsa.IsPrivate());
        key.FAlgorithm = aaDSA;
        key.FDSA = std::move(dsa);
        key.FReady = true;
    }

    // Keys read from the SSH formats get the same checks as every other key.
    static void SetValues(TScKey& key, sshkey::TSSHKeyValues values) {
        // Only the member that Algorithm names is used; whatever the other two hold is dropped.
        switch (values.Algorithm) {
            case aaRSA:
                SetRSA(key, std::move(values.RSA));
                break;
            case aaDSA:
                SetDSA(key, std::move(values.DSA));
                break;
            case aaEC:
                SetEC(key, std::move(values.EC));
                break;
        }
    }

    // The key's values for the SSH writers; the private ones only when they are written.
    static sshkey::TSSHKeyValues ValuesOf(const TScKey& key, bool withPrivate) {
        // Values of all three algorithms are copied, and Algorithm tells the writer which of them
        // counts.
        sshkey::TSSHKeyValues values;
        values.Algorithm = key.FAlgorithm;
        if (withPrivate) {
            values.RSA = key.FRSA;
            values.DSA = key.FDSA;
            values.EC = key.FEC;
            return values;
        }
        // Copied field by field so that no private value ends up in the result. A new public field
        // has to be added here by hand, and a private one must stay out.
        values.RSA.E = key.FRSA.E;
        values.RSA.N = key.FRSA.N;
        values.DSA.P = key.FDSA.P;
        values.DSA.Q = key.FDSA.Q;
        values.DSA.G = key.FDSA.G;
        values.DSA.Y = key.FDSA.Y;
        values.EC.Curve = key.FEC.Curve;
        values.EC.Mode = key.FEC.Mode;
        values.EC.Public = key.FEC.Public;
        return values;
    }

    // --- DER readers --------------------------------------------------------------------------

    static TScRSAData ReadRSAPrivate(TScASN1Compiler& c) {
        // "U" is the template's name for qInv. The file's dP and dQ are not read at all, because
        // PrepareRSACRT computes them from d.
        TScRSAData rsa;
        rsa.N = c.GetLexem("PubMod").AsBigInteger();
        rsa.E = c.GetLexem("PubExp").AsBigInteger();
        rsa.D = c.GetLexem("D").AsBigInteger();
        rsa.P = c.GetLexem("P").AsBigInteger();
        rsa.Q = c.GetLexem("Q").AsBigInteger();
        rsa.QInv = c.GetLexem("U").AsBigInteger();
        // A second-version (multi-prime) RSAPrivateKey carries more primes: refused.
        if (c.GetLexem("Version").AsInteger() != 0) {
            BrokenFormat();
        }
        return rsa;
    }

    // Data that does not fit the template leaves the key not ready and returns quietly;
    // ImportKeyData relies on that to go on to SubjectPublicKeyInfo. Values that fail their checks
    // raise seBrokenKey.
    static void ImportPKCS1(TScKey& key, std::span<const uint8_t> data, TScAsymmetricAlgorithm algorithm,
                            bool isPublic) {
        key.FAlgorithm = algorithm;
        TScASN1Compiler c;
        if (algorithm == aaEC) {
            if (isPublic) {
                // A bare EC point does not say which curve it lies on, so there is nothing to
                // build a key from.
                FormatNotAvailable("elliptic-curve public keys without their curve");
            }
            // The empty second argument means that no separate curve parameters are at hand;
            // ImportECParametersAndKey is the caller that has them.
            SetEC(key, ec::ReadSEC1(data, {}));
            return;
        }
        if (algorithm == aaRSA) {
            if (isPublic) {
                if (!ParseLenient(c, asn1_RSA_PUBLIC_KEY_PKCS1_DESC, data)) {
                    return;
                }
                TScRSAData rsa;
                rsa.N = c.GetLexem("PubMod").AsBigInteger();
                rsa.E = c.GetLexem("PubExp").AsBigInteger();
                SetRSA(key, std::move(rsa));
            } else {
                if (!ParseLenient(c, asn1_RSA_PRIVATE_KEY_PKCS1_DESC, data)) {
                    return;
                }
                SetRSA(key, ReadRSAPrivate(c));
            }
            return;
        }
        // Public and private DSA structures name p, q, g and y alike, so both are read by the same
        // lines below. Only the private one fills x, on which SetDSA decides how much to check.
        TScDSAData dsa;
        if (isPublic) {
            if (!ParseLenient(c, asn1_DSA_PUBLIC_KEY_PKCS1_DESC, data)) {
                return;
            }
        } else {
            if (!ParseLenient(c, asn1_DSA_PRIVATE_KEY_PKCS1_DESC, data)) {
                return;
            }
            dsa.X = c.GetLexem("X").AsBigInteger();
        }
        dsa.P = c.GetLexem("P").AsBigInteger();
        dsa.Q = c.GetLexem("Q").AsBigInteger();
        dsa.G = c.GetLexem("G").AsBigInteger();
        dsa.Y = c.GetLexem("Y").AsBigInteger();
        SetDSA(key, std::move(dsa));
    }

    // SubjectPublicKeyInfo of any algorithm: read by its algorithm OID, so that an RSA or
    // DSA key is never left to a curve reader that refuses it.
    static void ImportPublicKeyInfo(TScKey& key, std::span<const uint8_t> data) {
        // The data is parsed twice: first with a general template, only to learn the algorithm
        // OID, then for RSA and DSA with the template that also opens the key inside. An OID that
        // no branch knows leaves the key not ready.
        TScASN1Compiler c;
        if (!ParseLenient(c, asn1_EC_PUBLIC_KEY_DESC, data)) {
            return;
        }
        const std::string oid = c.GetLexem("Algorithm").Lexems("Algorithm").AsOID();
        if (oid == OID_RSA_ENCRYPTION) {
            TScASN1Compiler rsaKey;
            if (!ParseLenient(rsaKey, asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, data)) {
                return;
            }
            TScRSAData rsa;
            rsa.N = rsaKey.GetLexem("PubMod").AsBigInteger();
            rsa.E = rsaKey.GetLexem("PubExp").AsBigInteger();
            SetRSA(key, std::move(rsa));
        } else if (oid == OID_DSA) {
            TScASN1Compiler dsaKey;
            if (!ParseLenient(dsaKey, asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, data)) {
                return;
            }
            TScDSAData dsa;
            dsa.P = dsaKey.GetLexem("P").AsBigInteger();
            dsa.Q = dsaKey.GetLexem("Q").AsBigInteger();
            dsa.G = dsaKey.GetLexem("G").AsBigInteger();
            dsa.Y = dsaKey.GetLexem("Y").AsBigInteger();
            SetDSA(key, std::move(dsa));
        } else if (ec::IsCurveOID(oid)) {
            TScECData ecKey;
            const std::vector<uint8_t> publicKey = c.GetLexem("SubjectPublicKey").AsBytes();
            // False from the curve reader also leaves the key not ready, and the entry point turns
            // that into seBrokenKey.
            if (ec::ReadPublicKeyInfo(ecKey, oid, OptionalElement(c.GetLexem("Algorithm")), publicKey)) {
                SetEC(key, std::move(ecKey));
            }
        }
    }

    // EncryptedPrivateKeyInfo (RFC 5958 3) under PBES2, PBES1 or a PKCS#12 PBE scheme. The
    // empty password has two byte forms under the PKCS#12 schemes: openssl's (00 00) is
    // tried first, then none, and the one whose padding checks is kept. A scheme we do not
    // know or cannot read, a wrong password or a damaged body: seBrokenKey.
    static TPKCS12EmptyPassword ImportEncryptedPKCS8(TScKey& key, std::span<const uint8_t> data,
                                                     std::string_view password,
                                                     std::span<const TPKCS12EmptyPassword> emptyForms =
                                                         TScKey::AnyEmptyPasswordForm) {
        TScASN1Compiler c;
        // Unlike the plain readers, this one never returns without a key: it either returns the
        // password form that worked or throws. TScKey::ImportEncryptedPKCS8 depends on that.
        if (!ParseLenient(c, asn1_PRIVATE_KEY_PKCS8ENC_DESC, data)) {
            BrokenFormat();
        }
        TScLexemInfo& algorithm = c.GetLexem("EncryptionAlgorithm");
        const std::string oid = algorithm.Lexems("Algorithm").AsOID();
        TScLexemInfo& paramsLexem = algorithm.Lexems("Parameters");
        const std::vector<uint8_t> params = paramsLexem.IsNull() ? std::vector<uint8_t>() : paramsLexem.EncodedData();
        const std::vector<uint8_t> encrypted = c.GetLexem("EncryptedData").AsBytes();
        static constexpr TPKCS12EmptyPassword OneForm[] = {epTerminator};
        // The list has more than one entry to try only for an empty password under a PKCS#12
        // scheme. In the other cases the form makes no difference and a single pass is enough.
        const std::span<const TPKCS12EmptyPassword> forms =
            password.empty() && TScKeyDerivationProcessor::IsPKCS12PBE(oid) ? emptyForms : OneForm;
        for (TPKCS12EmptyPassword form : forms) {
            auto cipher = TScKeyDerivationProcessor::CreateCipherFromPBE(oid, params, password, form);
            // The cipher is null when the scheme or its parameters cannot be used, which another
            // form of the password would not change, so the loop ends at once.
            if (cipher == nullptr) {
                BrokenFormat();
            }
            // Each attempt needs a fresh copy, because decryption works in place and a failed one
            // leaves the bytes garbled.
            TSecureBytes plain(encrypted.begin(), encrypted.end());
            if (TScKeyDerivationProcessor::DecryptPadded(*cipher, plain) && IsOneElement(plain)) {
                ImportPKCS8(key, plain);
                if (key.FReady) {
                    return form;
                }
                // The bytes decrypted to one DER element but gave no key. What the attempt may
                // have set, such as the algorithm, is cleared before the next form.
                key.FreeData();
            }
        }
        BrokenFormat();
    }

    // PBES2 EncryptedPrivateKeyInfo: PBKDF2 with HMAC-SHA-256 (declared as the PRF),
    // 10,000 iterations and a 16-byte salt; the cipher in CBC mode with PKCS#5 padding.
    static TSecureBytes ExportEncryptedPKCS8(const TScKey& key, std::string_view password,
                                             TScSymmetricAlgorithm algorithm) {
        // The file format written here declares a padded cipher with an IV, so a CTR cipher is
        // refused before random bytes are drawn or the key is serialised.
        if (!IsCBC(algorithm)) {
            throw EScError(seCipherNotSupported);
        }
        constexpr int Iterations = 10000;
        constexpr size_t SaltLength = 16;
        const size_t blockSize = CipherFactory::GetBlockSize(algorithm);
        // Salt and IV are drawn separately and stored in the clear in the file, where the reader
        // needs them to derive the same key and start the cipher.
        std::vector<uint8_t> salt(SaltLength);
        std::vector<uint8_t> iv(blockSize);
        DefaultKeyRandom().Random(salt);
        DefaultKeyRandom().Random(iv);
        TSecureBytes body = ExportPKCS8(key);
        // The padding must be in place before the encryption, which needs whole blocks and does
        // not change the length.
        AddPadding(body, blockSize);
        {
            const TSecureBytes derived = TScKeyDerivationProcessor::PBKDF2(
                haSHA2_256, password, salt, CipherFactory::GetKeySize(algorithm), Iterations);
            CipherFactory::CreateCipher(algorithm, derived, iv)->EncodeInPlace(body);
        }
        TScASN1Compiler c;
        // Parsing the description without data gives an empty tree, which the lines below fill in
        // by name and Build turns into DER. The other writers in this class work in the same way.
        c.Parse(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC);
        c.GetLexem("Salt").SetAsBytes(salt);
        // This must be the count that was used for the derivation above, or the file could not be
        // opened again; the shared constant sees to it.
        c.GetLexem("Iters").SetAsInteger(Iterations);
        TScLexemInfo& prf = c.GetLexem("Prf");
        prf.Lexems("Algorithm").SetAsOID(OID_HMAC_SHA256);
        // The DER encoding of NULL, a tag and a length of zero, as the parameters of the PRF.
        static constexpr uint8_t Null[] = {0x05, 0x00};
        prf.Lexems("Parameters").SetEncodedData(Null);
        c.GetLexem("Algo").SetAsOID(CipherFactory::SymmetricAlgorithmToOID(algorithm));
        c.GetLexem("IV").SetAsBytes(iv);
        c.GetLexem("EncryptedData").SetAsBytes(body);
        return c.Build();
    }

    // The algorithm OID decides how the inner octet string is read: a PKCS#1 key for RSA, a single
    // integer for DSA, or a curve key. A structure that does not match, or an unknown OID, leaves
    // the key not ready.
    static void ImportPKCS8(TScKey& key, std::span<const uint8_t> data) {
        TScASN1Compiler c;
        if (!ParseLenient(c, asn1_PKCS8_KEY_DESC, data)) {
            return;
        }
        TScLexemInfo& algorithm = c.GetLexem("PrivateKeyAlgorithm");
        const std::string oid = algorithm.Lexems("Algorithm").AsOID();
        // A view, not a copy, so c has to stay alive and unchanged while inner is in use.
        const std::span<const uint8_t> inner = c.GetLexem("PrivateKey").ContentRef();
        if (oid == OID_RSA_ENCRYPTION) {
            TScASN1Compiler rsaKey;
            if (!ParseLenient(rsaKey, asn1_RSA_PRIVATE_KEY_PKCS1_DESC, inner)) {
                return;
            }
            SetRSA(key, ReadRSAPrivate(rsaKey));
        } else if (oid == OID_DSA) {
            TScLexemInfo& params = algorithm.Lexems("Parameters");
            // For DSA the parameters carry p, q and g; without them x alone does not make a key.
            if (params.IsNull()) {
                return;
            }
            TScASN1Compiler dss;
            TScASN1Compiler x;
            if (!ParseLenient(dss, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, params.EncodedData()) ||
                !ParseLenient(x, asn1_DSA_PRIVATE_KEY_PKCS8_DESC, inner)) {
                return;
            }
            TScDSAData dsa;
            dsa.P = dss.GetLexem("P").AsBigInteger();
            dsa.Q = dss.GetLexem("Q").AsBigInteger();
            dsa.G = dss.GetLexem("G").AsBigInteger();
            dsa.X = x.GetLexem("X").AsBigInteger();
            // These tests come before the power below, whose cost grows with the size of p and x.
            // SetDSA checks all values again, but only after y exists.
            if (dsa.P.BitCount() > MaxDSAModulusBits || dsa.P.BitCount() < 2 || dsa.X.GreaterOrEqual(dsa.Q)) {
                BrokenFormat();
            }
            // This form of a DSA key stores no y, so it is computed as g^x mod p.
            dsa.Y = dsa.G.ModPow(dsa.X, dsa.P, TExponentPrivacy::epSecret);
            SetDSA(key, std::move(dsa));
        } else if (ec::IsCurveOID(oid)) {
            TScECData ecKey;
            // False leaves the key not ready without an error.
            if (ec::ReadPKCS8(ecKey, oid, OptionalElement(algorithm), inner)) {
                // A version 2 file (RFC 8410) may store the public key too: it must be the one
                // the private value gives (the key signs with the derived one either way).
                const TScLexemInfo& stored = c.GetLexem("PublicKey");
                if (!stored.IsNull() && stored.AsBytes() != ecKey.Public) {
                    BrokenFormat();
                }
                SetEC(key, std::move(ecKey));
            }
        }
    }

    // An "EC PARAMETERS" block, which must be followed by an "EC PRIVATE KEY" block.
    static void ImportECParametersAndKey(TScKey& key, const std::vector<std::string_view>& lines,
                                         std::string_view password, std::string& comment) {
        const std::string endParams = EndLine("EC PARAMETERS");
        const TSecureBytes params = ReadPEMBody(lines, endParams, nullptr);
        // ReadPEMBody does not say where it stopped, so the end line is looked up a second time.
        // It is there, as ReadPEMBody would have thrown without it.
        size_t next = 1;
        while (next < lines.size() && !StartsText(Trim(lines[next]), endParams)) {
            ++next;
        }
        // Steps over the end line itself; blank lines between the two blocks are then allowed, but
        // no other text.
        ++next;
        while (next < lines.size() && Trim(lines[next]).empty()) {
            ++next;
        }
        if (next >= lines.size() || lines[next] != BeginLine("EC PRIVATE KEY")) {
            BrokenFormat();
        }
        // The private key block becomes a list of its own, because the PEM readers expect the
        // begin line at index 0 and the headers right after it.
        const std::vector<std::string_view> rest(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
        const TSecureBytes der = ReadEncryptedPEMBody(rest, password, EndLine("EC PRIVATE KEY"), &comment);
        SetEC(key, ec::ReadSEC1(der, params));
    }

    // The first of the PKCS#1-style templates (and the curve ones) that decodes data.
    struct TKind {
        // Stays false in the value returned when no template fits, which sends ImportBinary on to
        // PKCS#8.
        bool Found = false;
        TScAsymmetricAlgorithm Algorithm = aaRSA;
        bool IsPublic = false;
        // Sends the data to ImportPublicKeyInfo, which goes by the OID. Algorithm is then aaEC
        // whatever the key really is and must not be relied on.
        bool IsPublicKeyInfo = false;
    };

    static TKind DetectDERKeyKind(std::span<const uint8_t> data) {
        struct TRow {
            TScASN1Description Description;
            TScAsymmetricAlgorithm Algorithm;
            bool IsPublic;
        };
        static constexpr TRow Rows[] = {
            {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, aaRSA, false},
            {asn1_DSA_PRIVATE_KEY_PKCS1_DESC, aaDSA, false},
            {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, aaDSA, true},
            {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, aaRSA, true},
        };
        // Each attempt gets a compiler of its own, so a template that fails halfway leaves nothing
        // behind for the next. The order of the rows decides when more than one would fit.
        for (const auto& row : Rows) {
            TScASN1Compiler c;
            if (ParseLenient(c, row.Description, data)) {
                return {true, row.Algorithm, row.IsPublic, false};
            }
        }
        // Inside this method the name ec means this compiler and hides the namespace ec with the
        // curve readers.
        TScASN1Compiler ec;
        if (ec.ParseTree(ECPrivateKeyTemplate(), data)) {
            return {true, aaEC, false, false};
        }
        TScASN1Compiler spki;
        if (ParseLenient(spki, asn1_EC_PUBLIC_KEY_DESC, data)) {
            return {true, aaEC, true, true};
        }
        return {};
    }

    static void ImportBinary(TScKey& key, std::span<const uint8_t> data, std::string_view password) {
        // DER EncryptedPrivateKeyInfo (openssl pkcs8 -outform DER): its errors (a wrong
        // password) are the caller's answer.
        TScASN1Compiler encrypted;
        // The OID prefix is tested as well as the shape, so that only data naming a scheme from
        // the PKCS arc is treated as encrypted. From then on there is no fallback to the other
        // formats.
        if (ParseLenient(encrypted, asn1_PRIVATE_KEY_PKCS8ENC_DESC, data) &&
            encrypted.GetLexem("EncryptionAlgorithm").Lexems("Algorithm").AsOID().starts_with("1.2.840.113549.1.")) {
            ImportEncryptedPKCS8(key, data, password);
            return;
        }
        try {
            // Detection only picks the reader, which parses the data again with its own checks.
            // That reader may still fail, in which case the next format is tried.
            const TKind kind = DetectDERKeyKind(data);
            if (kind.IsPublicKeyInfo) {
                ImportPublicKeyInfo(key, data);
            } else if (kind.Found) {
                ImportPKCS1(key, data, kind.Algorithm, kind.IsPublic);
            }
        } catch (const EScError& e) {
            if (IsTellingError(e)) {
                throw;
            }
            // Clears what the failed attempt set, such as FAlgorithm, before the next format is
            // tried.
            key.FreeData();
        }
        // Reached both when no template fitted and when the reader that was chosen gave no key.
        if (!key.FReady) {
            try {
                ImportPKCS8(key, data);
            } catch (const EScError& e) {
                if (IsTellingError(e)) {
                    throw;
                }
                key.FreeData();
            }
        }
        // With four bytes or fewer there is hardly a key to call broken, so the answer is
        // seWrongDataFormat; longer data that nobody can read ends as seBrokenKey in ImportFrom.
        if (!key.FReady && data.size() <= 4) {
            throw EScError(seWrongDataFormat);
        }
        if (!key.FReady && storagerecord::HasRecordMarker(data)) {
            // Last, the key record of a storage. Records carry no cipher name: the storages'
            // default algorithm is the one a record without one was written with.
            const TSecureBytes payload = storagerecord::ReadRecord(data, password, saTripleDES_cbc);
            // With false a PKCS#8 record is refused here with seWrongDataFormat.
            ImportKeyRecord(key, payload, false);
        }
    }

    // kind, private, key bytes (see TScKey::ImportKeyRecord).
    static void ImportKeyRecord(TScKey& key, std::span<const uint8_t> payload, bool allowPKCS8) {
        // ExportKeyRecord writes these two numbers as plain literals, so a change has to be made
        // in both places.
        constexpr uint8_t SSHKind = 1;
        constexpr uint8_t PKCS8Kind = 11;
        TSSHDataReader reader(payload);
        // A record starts with one byte for the kind and a flag for private; all the rest is the
        // key body.
        const uint8_t kind = reader.ReadByte();
        const bool isPrivate = reader.ReadBool();
        const std::span<const uint8_t> body = reader.ReadAllRef();
        // When allowPKCS8 is false, kind 11 falls through to the next branch and is refused as an
        // unknown kind.
        if (kind == PKCS8Kind && allowPKCS8) {
            ImportPKCS8(key, body);
        } else if (kind != SSHKind) {
            throw EScError(seWrongDataFormat);
        } else if (isPrivate) {
            bool found = false;
            sshkey::TSSHKeyValues values = sshkey::ReadIETFPrivateKey(body, {}, found);
            // The reader can return without an error and still have found no key, so the flag must
            // be tested before values is used.
            if (!found) {
                throw EScError(seBrokenKey);
            }
            SetValues(key, std::move(values));
        } else {
            SetValues(key, sshkey::ReadPublicBlob(body));
        }
    }

    static TSecureBytes ExportKeyRecord(const TScKey& key) {
        TSSHDataStream out;
        const bool isPrivate = key.IsPrivateLocked();
        // An EC private key goes out as PKCS#8, because ExportTo shows that the IETF private form
        // takes no EC keys. Such a record can be read back only with allowPKCS8 set.
        if (isPrivate && key.FAlgorithm == aaEC) {
            out.WriteByte(11);
            out.WriteBool(true);
            out.WriteBytes(ExportPKCS8(key));
        } else if (isPrivate) {
            out.WriteByte(1);
            out.WriteBool(true);
            out.WriteBytes(sshkey::WriteIETFPrivateKey(ValuesOf(key, true), {}));
        } else {
            out.WriteByte(1);
            out.WriteBool(false);
            // Public values alone are passed on, so a writer of this branch has nothing private at
            // hand.
            out.WriteBytes(sshkey::WritePublicBlob(ValuesOf(key, false)));
        }
        return out.ToBytes();
    }

    static void Import(TScKey& key, std::span<const uint8_t> bytes, std::string_view password,
                       std::string& comment) {
        // Looks at the same bytes as text without copying them; the lines made from it below are
        // views into the caller's data.
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Text in front of the armour, such as a printed description of the key, is skipped. The
        // two searches cannot be confused, since the PEM form has no blank between the hyphens and
        // BEGIN.
        size_t begin = text.find("-----BEGIN ");
        if (begin == std::string_view::npos) {
            begin = text.find("---- BEGIN ");
        }
        if (begin != std::string_view::npos && begin > 0) {
            text.remove_prefix(begin);
        }
        const std::vector<std::string_view> lines = SplitLines(text);
        // Binary data or an empty line list is fine here: first then matches none of the labels
        // and the data goes to ImportBinary.
        const std::string_view first = lines.empty() ? std::string_view() : lines[0];

        if (StartsText(first, "PuTTY-User-Key-File-3") || StartsText(first, "PuTTY-User-Key-File-2")) {
            SetValues(key, sshkey::ReadPuTTYKey(lines, password, comment));
            return;
        }
        if (StartsText(first, "ssh-rsa") || StartsText(first, "ssh-dss") ||
            StartsText(first, "ecdsa") || StartsText(first, "ssh-ed25519")) {
            SetValues(key, sshkey::ReadPublicBlob(sshkey::ParsePublicKeyLine(first, comment)));
            return;
        }
        // From here on the first line must equal a label exactly. Only the private PEM forms go
        // through ReadEncryptedPEMBody, which reads a block without encryption headers as a plain
        // one.
        if (first == BeginLine("RSA PRIVATE KEY")) {
            ImportPKCS1(key, ReadEncryptedPEMBody(lines, password, EndLine("RSA PRIVATE KEY"), &comment), aaRSA, false);
        } else if (first == BeginLine("RSA PUBLIC KEY")) {
            ImportPKCS1(key, ReadPEMBody(lines, EndLine("RSA PUBLIC KEY"), &comment), aaRSA, true);
        } else if (first == BeginLine("DSA PRIVATE KEY")) {
            ImportPKCS1(key, ReadEncryptedPEMBody(lines, password, EndLine("DSA PRIVATE KEY"), &comment), aaDSA, false);
        } else if (first == BeginLine("DSA PUBLIC KEY")) {
            ImportPKCS1(key, ReadPEMBody(lines, EndLine("DSA PUBLIC KEY"), &comment), aaDSA, true);
        } else if (first == BeginLine("EC PRIVATE KEY")) {
            ImportPKCS1(key, ReadEncryptedPEMBody(lines, password, EndLine("EC PRIVATE KEY"), &comment), aaEC, false);
        } else if (first == BeginLine("EC PARAMETERS")) {
            ImportECParametersAndKey(key, lines, password, comment);
        } else if (first == BeginLine("OPENSSH PRIVATE KEY")) {
            const TSecureBytes blob =
                ReadEncryptedPEMBody(lines, password, EndLine("OPENSSH PRIVATE KEY"), &comment);
            // An OpenSSH file is encrypted inside its body and not by PEM headers, so the password
            // goes to the inner reader too.
            SetValues(key, sshkey::ReadOpenSSHPrivateKey(blob, password));
        } else if (first == BeginLine("PUBLIC KEY")) {
            ImportPublicKeyInfo(key, ReadPEMBody(lines, EndLine("PUBLIC KEY"), &comment));
        } else if (first == BeginLine("PRIVATE KEY")) {
            ImportPKCS8(key, ReadPEMBody(lines, EndLine("PRIVATE KEY"), &comment));
        } else if (first == BeginLine("ENCRYPTED PRIVATE KEY")) {
            ImportEncryptedPKCS8(key, ReadPEMBody(lines, EndLine("ENCRYPTED PRIVATE KEY"), &comment), password);
        } else if (first == IETFBeginLine(IETFPrivateLabel)) {
            const TSecureBytes blob = ReadPEMBody(lines, IETFEndLine(IETFPrivateLabel), &comment);
            bool found = false;
            sshkey::TSSHKeyValues values = sshkey::ReadIETFPrivateKey(blob, password, found);
            // When nothing was found the key stays not ready, and ImportFrom raises seBrokenKey.
            if (found) {
                SetValues(key, std::move(values));
            }
        } else if (first == IETFBeginLine(IETFPublicLabel)) {
            SetValues(key, sshkey::ReadPublicBlob(ReadPEMBody(lines, IETFEndLine(IETFPublicLabel), &comment)));
        } else {
            // The original bytes are passed, not the text cut at a marker: binary data could
            // contain the marker by chance and would lose its beginning.
            ImportBinary(key, bytes, password);
        }
    }

    // --- CryptoAPI key blobs ------------------------------------------------------------------

    // A PUBLICKEYBLOB or PRIVATEKEYBLOB (type 6 or 7) with an RSAPUBKEY or DSSPUBKEY header,
    // all integers little-endian. Field sizes follow the bit length L (B = L / 8, H = L / 16),
    // so L is held to the sizes whose fields these formulas describe exactly: RSA 384 to 16384
    // bits in steps of 16, DSA 512 to 3072 in steps of 64 (openssl rounds the fields of other
    // sizes up, which the layout cannot hold). Every field is checked against the blob's end
    // before it is read, and the values pass the checks of every other key reader.
    static void ImportCryptoAPIBlob(TScKey& key, std::span<const uint8_t> data) {
        // The fixed header is 16 bytes long. This test is what allows the unchecked reads at
        // offsets 4, 8 and 12 below.
        if (data.size() < 16) {
            BrokenFormat();
        }
        const uint8_t type = data[0];
        if (type != BlobPublic && type != BlobPrivate) {
            throw EScError(seWrongDataFormat);
        }
        const bool isPrivate = type == BlobPrivate;
        const uint32_t algorithmId = ReadUInt32LE(data, 4);
        const std::string_view magic(reinterpret_cast<const char*>(data.data()) + 8, 4);
        const uint64_t bits = ReadUInt32LE(data, 12);
        // For a private RSA key of 2048 bits b is 256 and h is 128. The blob then takes 16 + 4 +
        // 256 + 5 * 128 + 256 = 1172 bytes.
        const uint64_t b = bits / 8;
        const uint64_t h = bits / 16;
        TBlobReader reader{data, 16};
        if (algorithmId == 0x2400 || algorithmId == 0xA400) {
            // The magic must agree with the type byte, so a blob that calls itself public but has
            // a private header is refused.
            if (magic != (isPrivate ? "RSA2" : "RSA1")) {
                BrokenFormat();
            }
            if (bits < 384 || bits > 16384 || bits % 16 != 0) {
                BrokenFormat();
            }
            TScRSAData rsa;
            // The order of these reads is the layout of the blob, as each one starts where the
            // last one ended. Bytes after the last field are not looked at.
            rsa.E = reader.Next(4);
            rsa.N = reader.Next(b);
            if (isPrivate) {
                rsa.P = reader.Next(h);
                rsa.Q = reader.Next(h);
                reader.Skip(2 * h);  // exponent1 and exponent2: recomputed from d
                rsa.QInv = reader.Next(h);
                rsa.D = reader.Next(b);
            }
            SetRSA(key, std::move(rsa));
            return;
        }
        if (algorithmId != 0x2200) {
            throw EScError(seWrongDataFormat);
        }
        if (magic != (isPrivate ? "DSS2" : "DSS1")) {
            BrokenFormat();
        }
        if (bits < 512 || bits > 3072 || bits % 64 != 0) {
            BrokenFormat();
        }
        TScDSAData dsa;
        // For 1024 bits a public blob takes 16 + 128 + 20 + 128 + 128 = 420 bytes. A private one
        // has the 20 bytes of x in place of y and takes 312. The length of q is fixed at 20 bytes
        // whatever the size of p.
        dsa.P = reader.Next(b);
        dsa.Q = reader.Next(20);
        dsa.G = reader.Next(b);
        if (isPrivate) {
            dsa.X = reader.Next(20);
            // A private blob has no y, so it is computed here. The power needs an odd modulus and
            // an x in range, and the checks in SetDSA would come too late for that.
            if (dsa.X.IsZeroOrNegative() || dsa.X.GreaterOrEqual(dsa.Q) || dsa.P.BitCount() < 2 || !dsa.P.IsOdd()) {
                BrokenFormat();
            }
            dsa.Y = dsa.G.ModPow(dsa.X, dsa.P, TExponentPrivacy::epSecret);
        } else {
            dsa.Y = reader.Next(b);
        }
        SetDSA(key, std::move(dsa));
    }

    // --- DER writers --------------------------------------------------------------------------

    // The fields of an RSAPrivateKey, looked up by name below node: the root of a PKCS#1
    // key, or the SEQUENCE encapsulated in a PKCS#8 one.
    static void WriteRSAPrivateFields(TScLexemInfo& node, const TScRSAData& rsa) {
        // Version 0 stands for a key with two primes, the only version that ReadRSAPrivate
        // accepts.
        node.Lexems("Version").SetAsInteger(0);
        node.Lexems("PubMod").SetAsBigInteger(rsa.N);
        node.Lexems("PubExp").SetAsBigInteger(rsa.E);
        node.Lexems("D").SetAsBigInteger(rsa.D);
        node.Lexems("P").SetAsBigInteger(rsa.P);
        node.Lexems("Q").SetAsBigInteger(rsa.Q);
        // These are the values PrepareRSACRT worked out, not those of the imported file. If the
        // primes were swapped there, P, Q, DP, DQ and U are all written in the new order and fit
        // together.
        node.Lexems("DP").SetAsBigInteger(rsa.DP);
        node.Lexems("DQ").SetAsBigInteger(rsa.DQ);
        node.Lexems("U").SetAsBigInteger(rsa.QInv);
    }

    // Does not ask whether the key has a private part; callers must do so before they pass
    // publicOnly as false.
    static TSecureBytes ExportPKCS1(const TScKey& key, bool publicOnly) {
        TScASN1Compiler c;
        if (key.FAlgorithm == aaEC) {
            if (key.FEC.Curve == x25519 && !publicOnly) {
                // Their own private form is the OpenSSH one.
                return sshkey::WriteOpenSSHPrivateKey(key.FEC, {}, saAES256_ctr);
            }
            if (publicOnly) {
                // Only the bare point is returned, without its curve. ImportPKCS1 cannot read that
                // back, which is why ExportTo writes SubjectPublicKeyInfo for EC keys instead.
                const std::vector<uint8_t> point = key.FEC.Public;
                return TSecureBytes(point.begin(), point.end());
            }
            return ec::WriteSEC1(key.FEC, true);
        }
        if (key.FAlgorithm == aaRSA) {
            if (publicOnly) {
                c.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
                c.GetLexem("PubMod").SetAsBigInteger(key.FRSA.N);
                c.GetLexem("PubExp").SetAsBigInteger(key.FRSA.E);
                return c.Build();
            }
            c.Parse(asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
            WriteRSAPrivateFields(*c.GetRoot(), key.FRSA);
            return c.Build();
        }
        c.Parse(publicOnly ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC);
        if (!publicOnly) {
            c.GetLexem("Version").SetAsInteger(0);
            c.GetLexem("X").SetAsBigInteger(key.FDSA.X);
        }
        c.GetLexem("P").SetAsBigInteger(key.FDSA.P);
        c.GetLexem("Q").SetAsBigInteger(key.FDSA.Q);
        c.GetLexem("G").SetAsBigInteger(key.FDSA.G);
        c.GetLexem("Y").SetAsBigInteger(key.FDSA.Y);
        return c.Build();
    }

    static TSecureBytes ExportPKCS8(const TScKey& key) {
        if (key.FAlgorithm == aaEC) {
            return ec::WritePKCS8(key.FEC);
        }
        TScASN1Compiler c;
        if (key.FAlgorithm == aaRSA) {
            c.Parse(asn1_RSA_PKCS8_KEY_DESC);
            // Set by position, because the encapsulated key has a "Version" of its own and a
            // search by name could hit the wrong one.
            TScLexemInfo& outerVersion = *c.GetRoot()->Children()[0];
            outerVersion.SetAsInteger(0);
            // The inner RSAPrivateKey's fields; its "Version" is found first by name search
            // only inside the encapsulated SEQUENCE, so set them through that node.
            WriteRSAPrivateFields(*c.GetLexem("PrivateKey").Children()[0], key.FRSA);
            return c.Build();
        }
        // No y is written, as this structure has no place for it; ImportPKCS8 computes it again
        // from x.
        c.Parse(asn1_DSA_PKCS8_KEY_DESC);
        c.GetLexem("Version").SetAsInteger(0);
        c.GetLexem("P").SetAsBigInteger(key.FDSA.P);
        c.GetLexem("Q").SetAsBigInteger(key.FDSA.Q);
        c.GetLexem("G").SetAsBigInteger(key.FDSA.G);
        c.GetLexem("X").SetAsBigInteger(key.FDSA.X);
        return c.Build();
    }

    static std::vector<uint8_t> ExportPublicKeyInfo(const TScKey& key) {
        if (key.FAlgorithm == aaEC) {
            return ec::WritePublicKeyInfo(key.FEC);
        }
        TScASN1Compiler c;
        if (key.FAlgorithm == aaRSA) {
            c.Parse(asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2);
            c.GetLexem("PubMod").SetAsBigInteger(key.FRSA.N);
            c.GetLexem("PubExp").SetAsBigInteger(key.FRSA.E);
        } else {
            c.Parse(asn1_DSA_PUBLIC_KEY_OPENSSL_DESC);
            c.GetLexem("P").SetAsBigInteger(key.FDSA.P);
            c.GetLexem("Q").SetAsBigInteger(key.FDSA.Q);
            c.GetLexem("G").SetAsBigInteger(key.FDSA.G);
            c.GetLexem("Y").SetAsBigInteger(key.FDSA.Y);
        }
        // The builder returns secure memory, but this structure is public, so an ordinary vector
        // will do.
        const TSecureBytes der = c.Build();
        return {der.begin(), der.end()};
    }
};

// --- TScKey entry points ---------------------------------------------------------------------

void TScKey::ImportFrom(std::span<const uint8_t> data, std::string_view password) {
    std::string comment;
    ImportFrom(data, password, comment);
}

void TScKey::ImportFrom(std::span<const uint8_t> data, std::string_view password, std::string& comment) {
    // Cleared first, so that a comment from an earlier call cannot be taken for one from this
    // file. It may be filled even when the import fails later on.
    comment.clear();
    {
        std::scoped_lock lock(FLock);
        // The old key is given up before the new data is looked at, so after a failed import,
        // empty data included, the object holds no key.
        FreeData();
        if (data.empty()) {
            throw EScError(std::string(ErrorMessage(seBrokenKey)) + ": Stream.Position = Stream.Size",
                           seBrokenKey);
        }
        // Longer input is cut at 1,048,576 bytes and not refused; the rest is ignored.
        const auto bytes = data.first(std::min(data.size(), MaxKeyFileSize));
        try {
            TScKeyFormats::Import(*this, bytes, password, comment);
        } catch (...) {
            // A reader may throw with some fields already set. Clearing them keeps a half-filled
            // key from being seen once the lock is released.
            FreeData();
            throw;
        }
    }
    // Turns the quiet returns of the readers into an error. The lock has been released by now, so
    // neither this call nor SaveToStorage runs while it is held.
    if (!GetReady()) {
        throw EScError(seBrokenKey);
    }
    SaveToStorage();
}

void TScKey::ImportFromFile(const std::string& fileName, std::string_view password) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw EScError(seKeyPathNotFound);
    }
    TSecureBytes data(MaxKeyFileSize);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer ends the read early, and gcount tells how much arrived. An
    // empty file gives no bytes, and ImportFrom raises its error for empty data.
    data.resize(static_cast<size_t>(in.gcount()));
    ImportFrom(data, password);
}

void TScKey::ImportKeyData(std::span<const uint8_t> data, TScKeyExFormat format,
                           TScAsymmetricAlgorithm algorithm, bool isPublic) {
    {
        std::scoped_lock lock(FLock);
        // As in ImportFrom, the old key goes first. This entry takes raw structures without armour
        // or password, and it does not save the result to the storage.
        FreeData();
        try {
            switch (format) {
                case kefDefault:
                    if (algorithm != aaEC && isPublic) {
                        // Certificates hand in the key's own structure; a SubjectPublicKeyInfo
                        // is read as well.
                        TScKeyFormats::ImportPKCS1(*this, data, algorithm, true);
                        // Only a structure that did not match gets a second chance as
                        // SubjectPublicKeyInfo. Values that matched but failed their checks have
                        // already thrown.
                        if (!FReady) {
                            TScKeyFormats::ImportPublicKeyInfo(*this, data);
                        }
                    } else {
                        // An EC public key also comes this way and is refused by ImportPKCS1,
                        // because its curve is not known.
                        TScKeyFormats::ImportPKCS1(*this, data, algorithm, isPublic);
                    }
                    break;
                case kefPKCS8:
                    TScKeyFormats::ImportPKCS8(*this, data);
                    break;
                case kefOpenSSL:
                    if (isPublic) {
                        TScKeyFormats::ImportPublicKeyInfo(*this, data);
                    } else {
                        TScKeyFormats::ImportPKCS8(*this, data);
                    }
                    break;
                case kefPVK:
                    TScKeyFormats::ImportCryptoAPIBlob(*this, data);
                    break;
                default:
                    throw EScError(seWrongDataFormat);
            }
        } catch (...) {
            FreeData();
            throw;
        }
    }
    if (!GetReady()) {
        throw EScError(seBrokenKey);
    }
}

TPKCS12EmptyPassword TScKey::ImportEncryptedPKCS8(std::span<const uint8_t> data, std::string_view password,
                                                  std::span<const TPKCS12EmptyPassword> emptyForms) {
    TPKCS12EmptyPassword form = epTerminator;
    {
        std::scoped_lock lock(FLock);
        FreeData();
        try {
            // The reader either leaves a ready key or throws, so no test for readiness follows.
            // The form returned tells the caller which bytes stood for an empty password.
            form = TScKeyFormats::ImportEncryptedPKCS8(*this, data, password, emptyForms);
        } catch (...) {
            FreeData();
            throw;
        }
    }
    return form;
}

TSecureBytes TScKey::ExportKeyData() const {
    std::scoped_lock lock(FLock);
    RequireReady();
    // A key without a private part is written in its public form, so this never fails for want of
    // private values as ExportPKCS1 does.
    return TScKeyFormats::ExportPKCS1(*this, !IsPrivateLocked());
}

TSecureBytes TScKey::ExportPKCS1(bool publicOnly) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (!publicOnly && !IsPrivateLocked()) {
        throw EScError(seKeyNotPrivate);
    }
    return TScKeyFormats::ExportPKCS1(*this, publicOnly);
}

TSecureBytes TScKey::ExportPKCS8() const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (!IsPrivateLocked()) {
        throw EScError(seKeyNotPrivate);
    }
    return TScKeyFormats::ExportPKCS8(*this);
}

std::vector<uint8_t> TScKey::ExportSSHPublicBlob() const {
    std::scoped_lock lock(FLock);
    RequireReady();
    return sshkey::WritePublicBlob(TScKeyFormats::ValuesOf(*this, false));
}

// Runs fill under the lock after the old key is dropped, then saves. The other public methods here
// take the same lock, so fill should write through TScKeyFormats and not call them.
void TScKey::ReplaceData(const std::function<void()>& fill) {
    {
        std::scoped_lock lock(FLock);
        FreeData();
        try {
            fill();
        } catch (...) {
            FreeData();
            throw;
        }
    }
    if (!GetReady()) {
        throw EScError(seBrokenKey);
    }
    SaveToStorage();
}

void TScKey::ImportSSHPublicBlob(std::span<const uint8_t> blob) {
    ReplaceData([&] { TScKeyFormats::SetValues(*this, sshkey::ReadPublicBlob(blob)); });
}

void TScKey::SetRSAData(TScRSAData data) {
    // Going through SetValues gives values set by a program the same checks as those read from a
    // file, and recomputes dP and dQ.
    ReplaceData([&] {
        sshkey::TSSHKeyValues values;
        values.Algorithm = aaRSA;
        values.RSA = std::move(data);
        TScKeyFormats::SetValues(*this, std::move(values));
    });
}

void TScKey::ImportKeyRecord(std::span<const uint8_t> payload, bool allowPKCS8) {
    {
        std::scoped_lock lock(FLock);
        FreeData();
        try {
            // The result is not saved to the storage, unlike with ImportFrom and ReplaceData.
            TScKeyFormats::ImportKeyRecord(*this, payload, allowPKCS8);
        } catch (...) {
            FreeData();
            throw;
        }
    }
    if (!GetReady()) {
        throw EScError(seBrokenKey);
    }
}

TSecureBytes TScKey::ExportKeyRecord() const {
    std::scoped_lock lock(FLock);
    RequireReady();
    return TScKeyFormats::ExportKeyRecord(*this);
}

std::vector<uint8_t> TScKey::ExportPublicKeyInfo() const {
    std::scoped_lock lock(FLock);
    RequireReady();
    return TScKeyFormats::ExportPublicKeyInfo(*this);
}

TSecureBytes TScKey::ExportTo(bool publicKeyOnly, TScKeyFormat format, std::string_view password,
                              std::string_view comment, TScSymmetricAlgorithm cipherAlgorithm) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (publicKeyOnly) {
        // The remaining formats are all private structures. Refusing them here is also what keeps
        // a public-only call from reaching the PKCS#8 branches below.
        if (format != kfDefault && format != kfIETF && format != kfPKCS1) {
            throw EScError(seNotCompatibleFormatWithPublicKeyOnly);
        }
        if (!password.empty()) {
            throw EScError(seNotCompatibleFormatWithPassphrase);
        }
    } else if (!IsPrivateLocked()) {
        throw EScError(seKeyNotPrivate);
    }
    // Both formats write the key unencrypted. An error is better than ignoring the password, which
    // would leave the caller believing that the file is protected; kfPKCS8enc is the encrypted
    // form.
    if (!password.empty() && (format == kfDER || format == kfPKCS8)) {
        throw EScError(seNotCompatibleFormatWithPassphrase);
    }
    // After this test the comment is empty for all private formats but IETF, so the private Armour
    // calls below pass on an empty one.
    if (!comment.empty() && !publicKeyOnly && format != kfIETF) {
        throw EScError(seNotCompatibleFormatWithComment);
    }
    if (format == kfIETF) {
        if (publicKeyOnly) {
            const std::vector<uint8_t> blob = sshkey::WritePublicBlob(TScKeyFormats::ValuesOf(*this, false));
            return ArmourLines(IETFBeginLine(IETFPublicLabel), IETFEndLine(IETFPublicLabel), blob, comment, {}, 64);
        }
        if (FAlgorithm == aaEC) {
            throw EScError(seNotCompatibleFormatWithECKey);
        }
        // The cipher matters only when there is a password, so an unencrypted export may name any
        // algorithm.
        if (!password.empty() && cipherAlgorithm != saTripleDES_cbc) {
            throw EScError(seCipherNotSupported);
        }
        const TSecureBytes blob = sshkey::WriteIETFPrivateKey(TScKeyFormats::ValuesOf(*this, true), password);
        return ArmourLines(IETFBeginLine(IETFPrivateLabel), IETFEndLine(IETFPrivateLabel), blob, comment, {}, 70);
    }
    const bool isRSA = FAlgorithm == aaRSA;
    switch (format) {
        case kfDefault:
        case kfPKCS1:
            if (publicKeyOnly) {
                if (format == kfDefault) {
                    const std::vector<uint8_t> line =
                        sshkey::WritePublicKeyLine(TScKeyFormats::ValuesOf(*this, false), comment);
                    return TSecureBytes(line.begin(), line.end());
                }
                if (FAlgorithm == aaEC) {
                    // EC public keys have no structure of their own: SubjectPublicKeyInfo.
                    const std::vector<uint8_t> der = TScKeyFormats::ExportPublicKeyInfo(*this);
                    return Armour("PUBLIC KEY", der, comment);
                }
                const TSecureBytes der = TScKeyFormats::ExportPKCS1(*this, true);
                return Armour(isRSA ? "RSA PUBLIC KEY" : "DSA PUBLIC KEY", der, comment);
            } else if (FAlgorithm == aaEC && FEC.Curve == x25519) {
                // Curve25519 and Ed25519 private keys: the OpenSSH file, encrypted inside.
                const TSecureBytes blob = sshkey::WriteOpenSSHPrivateKey(FEC, password, cipherAlgorithm);
                return Armour("OPENSSH PRIVATE KEY", blob, comment);
            } else {
                // Not const, because WritePEMEncryption encrypts it in place. The header must
                // therefore be made before Armour reads der, which is why it gets a statement of
                // its own.
                TSecureBytes der = TScKeyFormats::ExportPKCS1(*this, false);
                const std::string header =
                    password.empty() ? std::string() : WritePEMEncryption(password, cipherAlgorithm, der);
                const char* name =
                    FAlgorithm == aaEC ? "EC PRIVATE KEY" : (isRSA ? "RSA PRIVATE KEY" : "DSA PRIVATE KEY");
                return Armour(name, der, comment, header);
            }
        case kfDER:
            // Returned as plain DER without armour; ImportBinary recognises it by trying the
            // structures in turn.
            return TScKeyFormats::ExportPKCS8(*this);
        case kfPKCS8: {
            const TSecureBytes der = TScKeyFormats::ExportPKCS8(*this);
            return Armour("PRIVATE KEY", der, comment);
        }
        case kfPKCS8enc: {
            const TSecureBytes der = TScKeyFormats::ExportEncryptedPKCS8(*this, password, cipherAlgorithm);
            return Armour("ENCRYPTED PRIVATE KEY", der, comment);
        }
        default:
            throw EScError(seInvalidInputArgs);
    }
}

void TScKey::ExportToFile(const std::string& fileName, bool publicKeyOnly, TScKeyFormat format,
                          std::string_view password, std::string_view comment,
                          TScSymmetricAlgorithm cipherAlgorithm) const {
    // The export is complete before the file is touched, so a refused format or a missing private
    // key writes nothing.
    const TSecureBytes bytes = ExportTo(publicKeyOnly, format, password, comment, cipherAlgorithm);
    // Mode 0644 lets everyone read a public key, while 0600 keeps a private one to its owner.
    WritePrivateFile(fileName, bytes, publicKeyOnly ? 0644 : 0600);
}

}  // namespace halvik
