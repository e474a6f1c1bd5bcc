// SSH key files: every fixture that ssh-keygen and puttygen made (tests/data/ssh, see
// make-ssh-keys.sh) imports with the fingerprint ssh-keygen gave it and refuses wrong
// passwords; public-key blobs and lines; our own exports read back; and the hostile or
// damaged files (cut cipher blocks, a private part of another key, Argon2 parameters
// beyond the limits, a wrong MAC).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSHData.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AsBytes;
using test::ReadFileBytes;

// Feeds SSH key files, public-key blobs and PuTTY files to TScKey's importers and compares the
// resulting key, or the error code, with what is expected. Fixture files come from tests/data/ssh,
// and a list there gives each one's password, fingerprint and size. Where no tool would write the
// wanted file, small builders put the bytes together field by field, or edit a good file's text,
// so that a table row differs from a sound file in a chosen place. Exports are taken apart again
// with TSSHDataReader to check their layout as well as their round trip.
std::string SSHFile(const std::string& name) { return test::SourceDir() + "/tests/data/ssh/" + name; }

// Turns an outcome into one value, with seSuccess when nothing is thrown, so a table can hold good
// and refused inputs in the same column. Other exception types pass through and fail the test.
TScErrorCode CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

// "SHA256:" and the unpadded Base64 of the blob's SHA-256, as ssh-keygen -l prints it.
std::string Fingerprint(const TScKey& key) {
    const Bytes blob = key.ExportSSHPublicBlob();
    const Bytes digest = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(blob);
    std::string text = "SHA256:";
    // The 32 digest bytes encode to 44 characters, the last of them '='; dropping it leaves the 43
    // that ssh-keygen prints.
    for (uint8_t c : TBase64::Encode(digest)) {
        if (c != '=') {
            text.push_back(static_cast<char>(c));
        }
    }
    return text;
}

// One line of keys.txt, its fields separated by '|' in this order: file, password, fingerprint,
// bits.
struct TFixture {
    std::string File;
    std::string Password;
    std::string Fingerprint;
    int Bits = 0;
};

std::vector<TFixture> Fixtures() {
    std::vector<TFixture> rows;
    std::ifstream in(SSHFile("keys.txt"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        TFixture row;
        std::string bits;
        std::getline(fields, row.File, '|');
        std::getline(fields, row.Password, '|');
        std::getline(fields, row.Fingerprint, '|');
        std::getline(fields, bits, '|');
        // std::stoi throws when the field is empty or not a number, so a blank or malformed line
        // stops the test instead of being passed over.
        row.Bits = std::stoi(bits);
        // A lone "-" stands for a file without a password, and the empty string is what the tests
        // check for.
        if (row.Password == "-") {
            row.Password.clear();
        }
        rows.push_back(row);
    }
    return rows;
}

// Takes the part from the last dot, so "rsa1024.key.pub" gives ".pub". The name must have a dot:
// without one, substr throws.
std::string Extension(const std::string& file) { return file.substr(file.rfind('.')); }

TEST(SSHKeyFiles, EveryFixtureImportsWithItsFingerprint) {
    const std::vector<TFixture> rows = Fixtures();
    // A list that cannot be opened yields no rows, and the loop below would then pass without
    // testing anything.
    ASSERT_GE(rows.size(), 40u);
    for (const TFixture& row : rows) {
        SCOPED_TRACE(row.File);
        const Bytes bytes = ReadFileBytes(SSHFile(row.File));
        TScKey key;
        std::string comment;
        // The password is passed for each row, empty for the unencrypted files.
        ASSERT_NO_THROW(key.ImportFrom(bytes, row.Password, comment));
        EXPECT_TRUE(key.GetIsPrivate());
        EXPECT_EQ(Fingerprint(key), row.Fingerprint);
        EXPECT_EQ(key.GetBitCount(), row.Bits);
        if (Extension(row.File) == ".ppk") {
            EXPECT_FALSE(comment.empty());  // the file's "Comment"
        }
        // The private part works: it signs what its public part verifies.
        const Bytes message = AsBytes("signed with an SSH key file");
        const Bytes signature = key.Sign(message, haSHA2_256);
        // Built from the exported blob alone, so the verification shows both that the private part
        // belongs to the public one and that the blob carries the whole public key.
        TScKey publicKey;
        publicKey.ImportSSHPublicBlob(key.ExportSSHPublicBlob());
        EXPECT_TRUE(publicKey.VerifySign(message, signature, haSHA2_256));
    }
}

TEST(SSHKeyFiles, WrongOrMissingPasswordsAreRefused) {
    for (const TFixture& row : Fixtures()) {
        if (row.Password.empty()) {
            continue;
        }
        SCOPED_TRACE(row.File);
        const Bytes bytes = ReadFileBytes(SSHFile(row.File));
        TScKey key;
        const std::string ext = Extension(row.File);
        // The same key object goes through both refused imports, and GetReady is checked after
        // each to show that no half-loaded key remains.
        const TScErrorCode wrong = CodeOf([&] { key.ImportFrom(bytes, "not the password"); });
        if (ext == ".key") {
            EXPECT_EQ(wrong, seWrongDataFormat);  // the check values differ
        } else if (ext == ".ppk") {
            EXPECT_EQ(wrong, seBrokenKey);  // the MAC differs
        } else {
            // IETF files have no check value: the length field or the key checks catch it
            // (a DSA key with a garbled x no longer loads).
            EXPECT_TRUE(wrong == seBrokenKey || wrong == seUnexpectedEOP) << wrong;
        }
        EXPECT_FALSE(key.GetReady());
        // An empty password counts as none given and has its own code, which lets a caller tell
        // "ask for a password" from "the password was wrong".
        EXPECT_EQ(CodeOf([&] { key.ImportFrom(bytes, ""); }), sePasswordNotSpecified);
        EXPECT_FALSE(key.GetReady());
    }
}

TEST(SSHKeyFiles, PublicKeysAsLinesAndRFC4716) {
    for (const char* name : {"rsa1024", "rsa4096", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519256"}) {
        SCOPED_TRACE(name);
        TScKey privateKey;
        privateKey.ImportFromFile(SSHFile(std::string(name) + ".key"));
        TScKey line;
        std::string comment;
        line.ImportFrom(ReadFileBytes(SSHFile(std::string(name) + ".key.pub")), {}, comment);
        EXPECT_FALSE(line.GetIsPrivate());
        EXPECT_EQ(comment, std::string(name) + " comment");  // two words, space kept
        EXPECT_EQ(Fingerprint(line), Fingerprint(privateKey));
        TScKey rfc;
        rfc.ImportFrom(ReadFileBytes(SSHFile(std::string(name) + ".rfc")), {}, comment);
        EXPECT_EQ(Fingerprint(rfc), Fingerprint(privateKey));
        // The converted file carries ssh-keygen's own comment text, not the comment of the
        // one-line form.
        EXPECT_NE(comment.find("converted by"), std::string::npos) << comment;

        // Our public exports carry the same blob, the comment after it.
        const TSecureBytes oneLine = privateKey.ExportTo(true, kfDefault, {}, "a b");
        // The comment "a b" has a space, so the reader must take the whole rest of the line and
        // not just the third word.
        TScKey again;
        again.ImportFrom(oneLine, {}, comment);
        EXPECT_EQ(comment, "a b");
        EXPECT_EQ(Fingerprint(again), Fingerprint(privateKey));
        const TSecureBytes ietf = privateKey.ExportTo(true, kfIETF, {}, "x");
        const std::string text(ietf.begin(), ietf.end());
        // rfind with position 0 can match only at the start, so this is a "starts with" check that
        // also fixes the place of the Comment header.
        EXPECT_EQ(text.rfind("---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\n", 0), 0u) << text;
        again.ImportFrom(ietf);
        EXPECT_EQ(Fingerprint(again), Fingerprint(privateKey));
    }
    TScKey noComment;
    // Starts out non-empty to show that an import without a comment clears the caller's string
    // rather than leaving it alone.
    std::string comment = "old";
    const Bytes line = ReadFileBytes(SSHFile("ed25519256.key.pub"));
    const std::string text(line.begin(), line.end());
    // Cuts the line at its second space, which leaves the key type and the Base64 and drops the
    // comment.
    noComment.ImportFrom(AsBytes(text.substr(0, text.find(' ', text.find(' ') + 1))), {}, comment);
    EXPECT_TRUE(comment.empty());
}

TEST(SSHKeyFiles, RefusedKinds) {
    // OpenSSH's own DSA format is not read; the same key as PEM is.
    EXPECT_EQ(CodeOf([] { TScKey().ImportFromFile(SSHFile("dsa1024.key")); }), seWrongDataFormat);
    EXPECT_EQ(CodeOf([] { TScKey().ImportFromFile(SSHFile("dsa1024-pem.key")); }), seSuccess);
}

// --- public-key blobs -----------------------------------------------------------------------

Bytes Blob(const std::function<void(TSSHDataStream&)>& write) {
    // The callback writes the fields in wire order, and the returned vector is a copy that
    // outlives the stream.
    TSSHDataStream s;
    write(s);
    const auto data = s.Data();
    return {data.begin(), data.end()};
}

TEST(SSHPublicBlob, EdgeCases) {
    // The values come from real keys, so a refused row fails for the flaw it was given and not
    // because its other numbers are nonsense.
    TScKey p384;
    p384.ImportFromFile(SSHFile("ecdsa384.key"));
    const std::vector<uint8_t> p384Point = p384.GetECData().Public;
    TScKey rsa;
    rsa.ImportFromFile(SSHFile("rsa1024.key"));
    const TScRSAData rsaData = rsa.GetRSAData();

    struct TCase {
        const char* Name;
        Bytes Blob;
        TScErrorCode Code;
    };
    // The first two rows are used again by index after the loop, so new rows go below them.
    const TCase cases[] = {
        {"rsa-sha2-256 is an RSA key",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("rsa-sha2-256");
             s.WriteBigInteger(rsaData.E);
             s.WriteBigInteger(rsaData.N);
         }),
         seSuccess},
        {"the curve identifier decides, not the name",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("ecdsa-sha2-nistp256");
             // The point is a P-384 point, too long for the P-256 that the name above claims. The
             // import succeeds only if this identifier selects the curve.
             s.WriteAString("nistp384");
             s.WriteAsString(p384Point);
         }),
         seSuccess},
        {"one byte after the last field",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("ssh-rsa");
             s.WriteBigInteger(rsaData.E);
             s.WriteBigInteger(rsaData.N);
             // The fields before this byte form a complete key, so the refusal shows that the
             // reader insists on reaching the end of the blob.
             s.WriteByte(0);
         }),
         seBrokenKey},
        {"a short blob", Blob([&](TSSHDataStream& s) { s.WriteAString("ssh-rsa"); s.WriteBigInteger(rsaData.E); }),
         seUnexpectedEOP},
        {"an unknown name", Blob([&](TSSHDataStream& s) { s.WriteAString("ssh-foo"); }), seInvalidPublicKeyAlgorithm},
        {"an unknown curve",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("ecdsa-sha2-nistp999");
             s.WriteAString("nistp999");
             s.WriteAsString(p384Point);
         }),
         seUnknownEllipticCurveId},
        {"a point off the curve",
         Blob([&](TSSHDataStream& s) {
             Bytes point = p384Point;
             // Flipping the lowest bit of the last byte keeps the length and the format byte as
             // they were, so only the curve equation can show that the point is wrong.
             point.back() ^= 1;
             s.WriteAString("ecdsa-sha2-nistp384");
             s.WriteAString("nistp384");
             s.WriteAsString(point);
         }),
         seWrongECPointFormat},
        {"an Ed25519 key of 31 bytes",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("ssh-ed25519");
             // An Ed25519 public key has 32 bytes. The string's own length prefix is correct here,
             // so the reader gets through and the key size check has to refuse it.
             s.WriteAsString(Bytes(31, 1));
         }),
         seWrongECPointFormat},
        {"an RSA key with an even e",
         Blob([&](TSSHDataStream& s) {
             s.WriteAString("ssh-rsa");
             // 65536 is one less than the usual exponent 65537. An even e shares the factor 2 with
             // p - 1 and q - 1, so no private exponent can exist for it.
             s.WriteBigInteger(TBigInteger::CreateFromInt64(65536));
             s.WriteBigInteger(rsaData.N);
         }),
         seBrokenKey},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScKey key;
        EXPECT_EQ(CodeOf([&] { key.ImportSSHPublicBlob(c.Blob); }), c.Code);
        EXPECT_EQ(key.GetReady(), c.Code == seSuccess);
    }

    TScKey renamed;
    // The name "rsa-sha2-256" is accepted on input but not kept: the export goes back to the plain
    // key type.
    renamed.ImportSSHPublicBlob(cases[0].Blob);
    const Bytes renamedBlob = renamed.ExportSSHPublicBlob();
    TSSHDataReader name(renamedBlob);
    EXPECT_EQ(name.ReadAString(), "ssh-rsa");
    TScKey curve;
    curve.ImportSSHPublicBlob(cases[1].Blob);
    // The size is that of the curve identifier, not of the nistp256 in the row's name.
    EXPECT_EQ(curve.GetBitCount(), 384);

    // An X25519 key is written as "ssh-ed25519" and reads back as an Ed25519 key.
    TScKey x25519Key;
    x25519Key.GenerateEC(x25519);
    TScKey back;
    back.ImportSSHPublicBlob(x25519Key.ExportSSHPublicBlob());
    EXPECT_EQ(back.GetECData().Mode, 1);
}

// --- our exports ----------------------------------------------------------------------------

std::string Armour(const std::string& label, std::span<const uint8_t> body) {
    // The body goes out as one long line, so these files also need an importer that does not
    // depend on wrapped Base64.
    std::string text = "-----BEGIN " + label + "-----\n";
    const Bytes base64 = TBase64::Encode(body);
    text.append(base64.begin(), base64.end());
    return text + "\n-----END " + label + "-----\n";
}

Bytes ArmouredBody(std::span<const uint8_t> file) {
    std::istringstream in(std::string(file.begin(), file.end()));
    std::string base64;
    for (std::string line; std::getline(in, line);) {
        // Neither '-' nor ':' occurs in Base64, so this drops the BEGIN and END lines of both the
        // PEM and the SSH2 style as well as the headers. A header continued on a second line would
        // be taken for data, so the exports read here need comments short enough for one line.
        if (line.find("----") == std::string::npos && line.find(':') == std::string::npos) {
            base64 += line;
        }
    }
    return TBase64::Decode(AsBytes(base64));
}

TEST(SSHKeyExports, Ed25519AsOpenSSHFileReadsBack) {
    TScKey key;
    key.ImportFromFile(SSHFile("ed25519256.key"));
    // Covers counter and chaining modes, two AES key sizes, and Triple DES with its 8-byte block.
    for (const TScSymmetricAlgorithm cipher : {saAES256_ctr, saAES128_ctr, saAES256_cbc, saTripleDES_cbc}) {
        SCOPED_TRACE(static_cast<int>(cipher));
        const TSecureBytes file = key.ExportTo(false, kfDefault, "pw", {}, cipher);
        TScKey back;
        back.ImportFrom(file, "pw");
        EXPECT_TRUE(back.IsEqual(key));
        const Bytes body = ArmouredBody(file);
        TSSHDataReader blob(body);
        // Skips the magic: the 14 characters of "openssh-key-v1" and the zero byte after them.
        blob.ReadBytes(15);
        EXPECT_EQ(blob.ReadAString(), CipherFactory::CipherAlgorithmToSSHName(cipher));
        EXPECT_EQ(blob.ReadAString(), "bcrypt");
        // The bcrypt options are a string of their own inside the blob, holding a 16-byte salt and
        // then the number of rounds, also 16.
        const Bytes optionBytes = blob.ReadString();
        TSSHDataReader options(optionBytes);
        EXPECT_EQ(options.ReadString().size(), 16u);
        EXPECT_EQ(options.ReadUInt32(), 16u);
    }
    // Without a password the cipher and the derivation are both "none" and the options are empty,
    // but the strings are still written, so the fields keep their places. The 1 after them is the
    // number of keys.
    const TSecureBytes plain = key.ExportTo(false, kfDefault);
    const Bytes plainBody = ArmouredBody(plain);
    TSSHDataReader blob(plainBody);
    blob.ReadBytes(15);
    EXPECT_EQ(blob.ReadAString(), "none");
    EXPECT_EQ(blob.ReadAString(), "none");
    EXPECT_TRUE(blob.ReadString().empty());
    EXPECT_EQ(blob.ReadUInt32(), 1u);
    // Steps over the public blob to reach the private section.
    blob.ReadString();
    const Bytes section = blob.ReadString();
    // The section is padded to 16 even though nothing encrypts it: 130 bytes of content, for
    // instance, would take 14 more to reach 144.
    EXPECT_EQ(section.size() % 16, 0u);
    TScKey back;
    back.ImportFrom(plain);
    EXPECT_TRUE(back.IsEqual(key));
    // ExportPKCS1 of the private part is the same OpenSSH blob.
    TScKey fromPKCS1;
    // ExportPKCS1 gives the bare bytes, so the armour is put on here before the importer can
    // recognise them.
    fromPKCS1.ImportFrom(AsBytes(Armour("OPENSSH PRIVATE KEY", key.ExportPKCS1(false))));
    EXPECT_TRUE(fromPKCS1.IsEqual(key));
    // An X25519 key-agreement key has no OpenSSH form.
    TScKey agreement;
    agreement.GenerateEC(x25519);
    EXPECT_EQ(CodeOf([&] { agreement.ExportTo(false, kfDefault); }), seNotCompatibleFormatWithECKey);
}

TEST(SSHKeyExports, IETFRSAAndDSAReadBack) {
    for (const char* name : {"rsa1024.key", "dsa1024-pem.key"}) {
        SCOPED_TRACE(name);
        TScKey key;
        key.ImportFromFile(SSHFile(name));
        const TSecureBytes plain = key.ExportTo(false, kfIETF, {}, "c");
        const std::string text(plain.begin(), plain.end());
        // The marker says ENCRYPTED for a plain file too. Whether the data is encrypted is told
        // only by the cipher name inside the blob, read below.
        EXPECT_EQ(text.rfind("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", 0), 0u);
        // Base64 in lines of 70 characters after the comment header.
        const size_t body = text.find("Comment: c\n") + 11;
        EXPECT_EQ(text.find('\n', body) - body, 70u);
        TScKey back;
        std::string comment;
        back.ImportFrom(plain, {}, comment);
        EXPECT_TRUE(back.IsEqual(key));
        EXPECT_EQ(comment, "c");
        // Plain: the total length and the key-data length are the blob's and the string's.
        const Bytes blob = ArmouredBody(plain);
        TSSHDataReader r(blob);
        EXPECT_EQ(r.ReadUInt32(), 0x3F6FF9EBu);
        // The total counts the whole blob, including the leading word and this length field
        // itself.
        EXPECT_EQ(r.ReadUInt32(), blob.size());
        r.ReadString();
        EXPECT_EQ(r.ReadAString(), "none");
        const Bytes keyData = r.ReadString();
        TSSHDataReader data(keyData);
        // The inner length counts only what follows it, unlike the outer one: a string of 604
        // bytes would say 600 here.
        EXPECT_EQ(data.ReadUInt32(), keyData.size() - 4);

        const TSecureBytes encrypted = key.ExportTo(false, kfIETF, "pw", {}, saTripleDES_cbc);
        // The object still holds the key from the plain file, so this import also has to replace
        // an earlier key.
        back.ImportFrom(encrypted, "pw");
        EXPECT_TRUE(back.IsEqual(key));
        const Bytes encryptedBody = ArmouredBody(encrypted);
        TSSHDataReader e(encryptedBody);
        e.ReadUInt32();
        e.ReadUInt32();
        e.ReadString();
        EXPECT_EQ(e.ReadAString(), "3des-cbc");
        // Triple DES works in blocks of 8 bytes, so the encrypted key data has to be padded to a
        // multiple of that.
        EXPECT_EQ(e.ReadString().size() % 8, 0u);
        // The same call with Triple DES succeeded above, so it is the cipher that this format
        // refuses.
        EXPECT_EQ(CodeOf([&] { key.ExportTo(false, kfIETF, "pw", {}, saAES256_cbc); }), seCipherNotSupported);
    }
    TScKey ecKey;
    ecKey.ImportFromFile(SSHFile("ecdsa256.key"));
    EXPECT_EQ(CodeOf([&] { ecKey.ExportTo(false, kfIETF); }), seNotCompatibleFormatWithECKey);
}

// --- damaged and hostile files ----------------------------------------------------------------

Bytes OpenSSHBlob(std::string_view cipher, std::string_view kdf, std::span<const uint8_t> options,
                  std::span<const uint8_t> publicBlob, std::span<const uint8_t> section) {
    // Nothing is encrypted here: a caller that names a real cipher passes a section that merely
    // stands where ciphertext would be.
    return Blob([&](TSSHDataStream& s) {
        // The count of 15 takes in the literal's terminating zero, which is part of the magic.
        // Without it the string would stop after 14 characters and the fields behind it would
        // shift by one byte.
        s.WriteBytes(AsBytes(std::string("openssh-key-v1", 15)));
        s.WriteAString(cipher);
        s.WriteAString(kdf);
        s.WriteAsString(options);
        s.WriteInt32(1);
        s.WriteAsString(publicBlob);
        s.WriteAsString(section);
    });
}

Bytes Ed25519Section(std::span<const uint8_t> publicKey, std::span<const uint8_t> seed,
                     std::span<const uint8_t> secondPublic) {
    return Blob([&](TSSHDataStream& s) {
        // The check pair: two equal words at the start of the section. After decryption with a
        // wrong password they would differ.
        s.WriteInt32(7);
        s.WriteInt32(7);
        s.WriteAString("ssh-ed25519");
        s.WriteAsString(publicKey);
        // This is the length prefix for the next two writes together, so seed and secondPublic
        // must have 32 bytes each.
        s.WriteInt32(64);
        s.WriteBytes(seed);
        s.WriteBytes(secondPublic);
        s.WriteAString("");
        // Padding counts up from 1. The fields before it take 8 + 15 + 36 + 68 + 4 = 131 bytes,
        // and five more make 136, a multiple of 8. A longer name or comment would need another
        // count.
        for (uint8_t i = 1; i <= 5; ++i) {
            s.WriteByte(i);
        }
    });
}

TEST(SSHKeyFiles, OpenSSHPrivateParts) {
    TScKey a;
    a.ImportFromFile(SSHFile("ed25519256.key"));
    const TScECData ea = a.GetECData();

    const Bytes blobA = a.ExportSSHPublicBlob();
    struct TCase {
        const char* Name;
        Bytes File;
        TScErrorCode Code;
    };
    TScKey p256;
    p256.ImportFromFile(SSHFile("ecdsa256.key"));
    // The sound file comes first to prove the builders: with it accepted, the refusals below come
    // from the changed field. The public key is stored three times, once outside and twice in the
    // section, and the rows break the agreement in different places. The 33-byte section is two
    // AES blocks and one byte over, and the 3-byte one ends before the first check word is
    // complete.
    const TCase cases[] = {
        {"a sound file", OpenSSHBlob("none", "none", {}, blobA, Ed25519Section(ea.Public, ea.D, ea.Public)),
         seSuccess},
        {"a private part of another key",
         OpenSSHBlob("none", "none", {}, p256.ExportSSHPublicBlob(), Ed25519Section(ea.Public, ea.D, ea.Public)),
         seBrokenKey},
        {"a seed that is not the public key's",
         OpenSSHBlob("none", "none", {}, blobA, Ed25519Section(ea.Public, Bytes(32, 7), ea.Public)), seBrokenKey},
        {"a second public copy that differs",
         OpenSSHBlob("none", "none", {}, blobA, Ed25519Section(ea.Public, ea.D, Bytes(32, 9))), seBrokenKey},
        {"an encrypted section cut inside a block",
         OpenSSHBlob("aes256-ctr", "bcrypt",
                     Blob([](TSSHDataStream& s) { s.WriteAsString(Bytes(16, 1)); s.WriteInt32(1); }), blobA,
                     Bytes(33, 0)),
         seBrokenKey},
        {"an unknown KDF", OpenSSHBlob("aes256-ctr", "scrypt", {}, blobA, Bytes(48, 0)), seUnsupportedKeyEncryption},
        {"an unknown cipher",
         OpenSSHBlob("chacha20-poly1305@openssh.com", "bcrypt",
                     Blob([](TSSHDataStream& s) { s.WriteAsString(Bytes(16, 1)); s.WriteInt32(1); }), blobA,
                     Bytes(48, 0)),
         seInvalidCipherAlgorithm},
        {"two keys", Blob([](TSSHDataStream& s) {
             s.WriteBytes(AsBytes(std::string("openssh-key-v1", 15)));
             s.WriteAString("none");
             s.WriteAString("none");
             s.WriteAString("");
             // The blob ends right after this count and is still expected to give
             // seWrongDataFormat, not seUnexpectedEOP, so the count has to be judged before any
             // key is read.
             s.WriteInt32(2);
         }),
         seWrongDataFormat},
        {"a bad magic", AsBytes("openssh-key-v2"), seWrongDataFormat},
        {"a cut blob", OpenSSHBlob("none", "none", {}, blobA, Bytes(3, 0)), seUnexpectedEOP},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScKey key;
        // The password is given to the unencrypted files as well, where it must not get in the
        // way.
        EXPECT_EQ(CodeOf([&] { key.ImportFrom(AsBytes(Armour("OPENSSH PRIVATE KEY", c.File)), "pw"); }), c.Code);
        EXPECT_EQ(key.GetReady(), c.Code == seSuccess);
    }
}

// A PuTTY file's text with one header's value replaced.
std::string WithHeader(std::string text, const std::string& name, const std::string& value) {
    // Searching with the ": " attached keeps a longer header that merely begins with the name from
    // matching.
    const size_t at = text.find(name + ": ");
    EXPECT_NE(at, std::string::npos) << name;
    // The newline stays outside the replaced range. With "Argon2-Passes" and "0" the line becomes
    // "Argon2-Passes: 0" and the following lines keep their places. If the name is not found,
    // replace throws, so a misspelt header cannot pass unnoticed.
    const size_t end = text.find('\n', at);
    return text.replace(at, end - at, name + ": " + value);
}

std::string Text(const std::string& file) {
    const Bytes bytes = ReadFileBytes(SSHFile(file));
    return {bytes.begin(), bytes.end()};
}

// A PuTTY file's text with its private blob one byte shorter (in one Base64 line).
std::string WithPrivateBlobCut(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Other lines are copied as they stand, including the MAC after the private lines.
        if (line.rfind("Private-Lines: ", 0) != 0) {
            out += line + "\n";
            continue;
        }
        std::string base64;
        // The header says how many lines to join. Reading them here also takes them out of the
        // copy, and the new blob goes back as a single line, which is why the count written below
        // is 1.
        for (int n = std::stoi(line.substr(15)); n > 0 && std::getline(in, line); --n) {
            base64 += line;
        }
        Bytes blob = TBase64::Decode(AsBytes(base64));
        // An encrypted blob is a whole number of 16-byte blocks, so one byte less always ends
        // inside a block: 48 bytes become 47.
        blob.pop_back();
        const Bytes encoded = TBase64::Encode(blob);
        out += "Private-Lines: 1\n" + std::string(encoded.begin(), encoded.end()) + "\n";
    }
    return out;
}

TEST(SSHKeyFiles, PuTTYArgon2ParametersAndMAC) {
    const std::string v3 = Text("ed25519256-v3-argon2id-m8192-t1-p1.ppk");
    struct TCase {
        const char* Name;
        std::string Text;
        TScErrorCode Code;
    };
    // The memory header is in KiB, so 1 GiB is 1048576 and the first row is one above it. The
    // second has 20 digits and overflows 64 bits, so the number parser has to refuse it rather
    // than wrap round. With one lane the minimum is 8, which makes 7 the first value below it.
    const TCase cases[] = {
        {"memory above 1 GiB", WithHeader(v3, "Argon2-Memory", "1048577"), seBrokenKey},
        {"memory beyond any integer", WithHeader(v3, "Argon2-Memory", "99999999999999999999"), seBrokenKey},
        {"memory below 8 KiB per lane", WithHeader(v3, "Argon2-Memory", "7"), seBrokenKey},
        {"no passes", WithHeader(v3, "Argon2-Passes", "0"), seBrokenKey},
        {"passes not a number", WithHeader(v3, "Argon2-Passes", "x"), seBrokenKey},
        {"no lanes", WithHeader(v3, "Argon2-Parallelism", "0"), seBrokenKey},
        {"a million lanes", WithHeader(v3, "Argon2-Parallelism", "1000000"), seBrokenKey},
        {"another derivation", WithHeader(v3, "Key-Derivation", "scrypt"), seUnsupportedKeyEncryption},
        {"a MAC with one bit flipped",
         WithHeader(v3, "Private-MAC",
                    [&] {
                        // "Private-MAC: " has 13 characters, and the MAC after it is 64
                        // hexadecimal digits, the 32 bytes of HMAC-SHA-256.
                        std::string mac = v3.substr(v3.find("Private-MAC: ") + 13, 64);
                        // The digit is sure to change: '0' becomes '1' and anything else becomes
                        // '0', so the text stays valid hexadecimal with another value.
                        mac[0] = mac[0] == '0' ? '1' : '0';
                        return mac;
                    }()),
         seBrokenKey},
        {"a MAC cut short", WithHeader(v3, "Private-MAC", "00"), seBrokenKey},
        {"a MAC that is no hexadecimal", WithHeader(v3, "Private-MAC", "zz"), seBrokenKey},
        {"no public lines", WithHeader(v3, "Public-Lines", "0"), seBrokenKey},
        {"more public lines than the file has", WithHeader(v3, "Public-Lines", "99"), seBrokenKey},
        {"an unknown key type", WithHeader(v3, "PuTTY-User-Key-File-3", "ssh-foo"), seUnknownAlgorithm},
        {"an unknown cipher", WithHeader(v3, "Encryption", "aes512-cbc"), seInvalidCipherAlgorithm},
        {"an encrypted blob cut inside a block", WithPrivateBlobCut(v3), seBrokenKey},
        {"a version 2 blob cut inside a block", WithPrivateBlobCut(Text("rsa1024-v2.ppk")), seBrokenKey},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScKey key;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CodeOf([&] { key.ImportFrom(AsBytes(c.Text), "secret"); }), c.Code);
        // Parameters beyond the limits have to be refused before the derivation starts. The bound
        // is loose because rows with valid parameters, such as the changed MAC, still run Argon2.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(key.GetReady());
    }
    // The table above already requires this import to throw. Here only the message counts, which
    // must repeat the type name found in the file.
    try {
        TScKey().ImportFrom(AsBytes(WithHeader(v3, "PuTTY-User-Key-File-3", "ssh-foo")), "secret");
    } catch (const EScError& e) {
        EXPECT_EQ(e.Message(), "Unknown algorithm ssh-foo");
    }
}

// A version-3 PuTTY file without encryption (HMAC-SHA-256 with an empty key) around
// the given blobs.
std::string PuTTYv3Plain(const std::string& type, std::span<const uint8_t> publicBlob,
                         std::span<const uint8_t> privateBlob) {
    // The MAC covers five length-prefixed strings: type, encryption, comment and the two blobs.
    // "none" and "k" must match the header lines in the text returned below, or the file's MAC
    // would be wrong.
    const Bytes macInput = Blob([&](TSSHDataStream& s) {
        s.WriteAString(type);
        s.WriteAString("none");
        s.WriteAString("k");
        s.WriteAsString(publicBlob);
        s.WriteAsString(privateBlob);
    });
    const Bytes mac = CipherFactory::CreateHMAC(hmacSHA2_256, {})->ComputeHash(macInput);
    const Bytes pub = TBase64::Encode(publicBlob);
    const Bytes priv = TBase64::Encode(privateBlob);
    return "PuTTY-User-Key-File-3: " + type + "\nEncryption: none\nComment: k\nPublic-Lines: 1\n" +
           std::string(pub.begin(), pub.end()) + "\nPrivate-Lines: 1\n" + std::string(priv.begin(), priv.end()) +
           "\nPrivate-MAC: " + test::ToHex(mac) + "\n";
}

TEST(SSHKeyFiles, PuTTYEd25519SeedsShorterThan32Bytes) {
    // PuTTY writes the seed as a little-endian integer in the bytes it needs: a seed whose
    // last byte is zero takes 31 bytes. Such a key must load (1 key in 256).
    TScKey seedKey;
    TScECData probe;
    probe.Curve = x25519;
    probe.Mode = 1;
    probe.D.assign(32, 0x5A);
    // Only the last byte is zero. In little-endian order that is the highest one, so the integer
    // fits in the 31 bytes before it.
    probe.D[31] = 0;
    // Computed from the full 32-byte seed, so the import succeeds only if the reader restores the
    // same 32 bytes.
    const Bytes publicKey = ec::PublicFromPrivate(probe);
    const Bytes publicBlob = Blob([&](TSSHDataStream& s) {
        s.WriteAString("ssh-ed25519");
        s.WriteAsString(publicKey);
    });
    const Bytes privateBlob = Blob([&](TSSHDataStream& s) { s.WriteAsString(std::span(probe.D).first(31)); });
    std::string comment;
    seedKey.ImportFrom(AsBytes(PuTTYv3Plain("ssh-ed25519", publicBlob, privateBlob)), {}, comment);
    EXPECT_EQ(comment, "k");
    // The zero has to be put back at the end. Added at the front it would shift each byte and give
    // another seed.
    EXPECT_EQ(seedKey.GetECData().D, probe.D);

    // The header's name is covered by the MAC, but the blob decides the key.
    TScKey named;
    // The MAC is computed with "ssh-rsa" in it, so the file is consistent and the import gets as
    // far as the blob.
    named.ImportFrom(AsBytes(PuTTYv3Plain("ssh-rsa", publicBlob, privateBlob)));
    EXPECT_EQ(named.GetAlgorithm(), aaEC);

    // A seed of another key is refused.
    const Bytes wrongSeed = Blob([&](TSSHDataStream& s) { s.WriteAsString(Bytes(32, 1)); });
    EXPECT_EQ(CodeOf([&] { TScKey().ImportFrom(AsBytes(PuTTYv3Plain("ssh-ed25519", publicBlob, wrongSeed))); }),
              seBrokenKey);
}

TEST(SSHKeyFiles, PuTTYWithoutPrivateLinesIsAPublicKey) {
    std::string text = Text("rsa1024-v2-plain.ppk");
    // Everything from this header on is dropped, the MAC after the private lines included, so the
    // public part has to load without one.
    text = text.substr(0, text.find("Private-Lines"));
    TScKey key;
    key.ImportFrom(AsBytes(text));
    EXPECT_FALSE(key.GetIsPrivate());
    EXPECT_EQ(key.GetBitCount(), 1024);
}

TEST(SSHKeyFiles, IETFEncryptedDataMustBeWholeBlocks) {
    TScKey key;
    key.ImportFromFile(SSHFile("rsa1024.key"));
    const TSecureBytes file = key.ExportTo(false, kfIETF, "pw", {}, saTripleDES_cbc);
    // Decoded to raw bytes because the edit below must reach a length field, which Base64 text
    // does not expose.
    Bytes blob = ArmouredBody(file);
    // Cut the key data (the last string of the blob) by one byte and fix its length.
    TSSHDataReader r(blob);
    r.ReadUInt32();
    r.ReadUInt32();
    r.ReadString();
    r.ReadString();
    // Taken before the length is read, so that at is the offset of the length field itself. All
    // reads through r come before the blob is changed.
    const size_t at = r.GetPosition();
    const uint32_t length = r.ReadUInt32();
    blob.pop_back();
    // The length is big-endian, so its lowest byte is the fourth. A length of 0x0158 would become
    // 0x0157 by this one write, which is enough as long as the low byte is not zero.
    blob[at + 3] = static_cast<uint8_t>(length - 1);
    const std::string text = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n" +
                             [&] {
                                 const Bytes b64 = TBase64::Encode(blob);
                                 return std::string(b64.begin(), b64.end());
                             }() +
                             "\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n";
    EXPECT_EQ(CodeOf([&] { TScKey().ImportFrom(AsBytes(text), "pw"); }), seBrokenKey);
}

// The TDS login's server key is an RSA public key only: the SSH forms are refused before
// the importer (and any key derivation: here Argon2 over 1 GiB) runs, even one-line RSA
// public keys.
TEST(SSHKeyFiles, TheServerKeyOfALoginIsNeverAnSSHFile) {
    // 1048576 KiB is exactly the 1 GiB limit, so the importer would not refuse these parameters as
    // too large. With 64 passes the derivation would be slow enough for the time check below to
    // notice.
    const std::string costly = WithHeader(WithHeader(Text("rsa1024-v3-argon2id-m1024-t3-p1.ppk"), "Argon2-Memory",
                                                     "1048576"),
                                          "Argon2-Passes", "64");
    // The first file is an unencrypted key that TScKey loads without a password elsewhere in these
    // tests, so its refusal comes from the server-key path and not from the file.
    const std::vector<Bytes> files = {ReadFileBytes(SSHFile("rsa1024.key")), AsBytes(costly),
                                      ReadFileBytes(SSHFile("rsa1024-enc.ietf")),
                                      ReadFileBytes(SSHFile("rsa1024.key.pub")), ReadFileBytes(SSHFile("rsa1024.rfc"))};
    for (const Bytes& file : files) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CodeOf([&] { ScRSAEncryptOAEPWithServerKey(file, AsBytes("password")); }), seBrokenKey);
        // One second is the proof that no derivation ran: the error code alone would be the same
        // if the file had been refused only after Argon2.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

}  // namespace
}  // namespace halvik
