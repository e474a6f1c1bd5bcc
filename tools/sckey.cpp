// sckey: the key class on the command line, for interoperability scripts and tests.
//
//   sckey generate rsa|dsa BITS OUTFILE [FORMAT]
//   sckey generate ec CURVE OUTFILE [FORMAT]
//   sckey generate x25519 OUTFILE [FORMAT]
//   sckey export INFILE OUTFILE FORMAT [CIPHER]
//   sckey info INFILE
//   sckey sign INFILE HASH PADDING DATAFILE SIGFILE [SALT]
//   sckey verify INFILE HASH PADDING DATAFILE SIGFILE [SALT]
//   sckey encrypt INFILE PADDING DATAFILE OUTFILE
//   sckey decrypt INFILE PADDING DATAFILE OUTFILE
//   sckey derive INFILE PEERFILE OUTFILE
//   sckey kdf pbkdf2|bytestokey|pkcs12|bcrypt HASH SALTHEX COUNT LENGTH [ID]
//   sckey argon2 d|i|id SALTHEX LANES MEMORYKIB PASSES LENGTH
//   sckey totp SECRET [PERIOD [DIGITS [HASH]]]
//   sckey storage list DIR
//   sckey storage load DIR NAME
//   sckey storage save DIR NAME INFILE
//   sckey storage rename DIR NAME NEWNAME
//   sckey storage passwd DIR
//   sckey storage import DIR INFILE
//   sckey pkcs12 INFILE
//   sckey wallet LOCATION
//   sckey blob INFILE OUTFILE FORMAT
//
// The password comes from the environment variable SCKEY_PASSWORD (never the command
// line, which other users can read): key files are imported with it, and exports with a
// password are encrypted (pkcs1 as classic PEM, pkcs8enc as PBES2). kdf and argon2 print
// the derived bytes in hex (ID: the PKCS#12 purpose 1, 2 or 3; bcrypt ignores HASH); totp
// prints the code for now. derive writes the ECDH or X25519 secret with the peer's public key.
// storage works on a file storage in DIR whose password is SCKEY_PASSWORD: list prints its
// keys, users, certificates and CRLs by kind, load prints a stored key's info, save imports
// INFILE (with the password) and stores it as NAME, rename renames a key, passwd changes the
// storage's password to SCKEY_NEW_PASSWORD, import adds the keys, certificates and CRLs of
// the PKCS#12 container INFILE (opened with SCKEY_PKCS12_PASSWORD, or SCKEY_PASSWORD when
// that is unset; TScStorage::ImportFromPKCS12File). A save of a name that exists fails
// ("Object name is duplicated"), also when another process saved it a moment before; names compare without
// regard to case ("K1" finds a stored "k1"), and a new name may not start with ".". When the
// storage held a password change that a crash cut short, a line on stderr says whether it was
// finished or undone.
// pkcs12 lists a PKCS#12 container opened with the password, one line per bag: "key",
// "certificate", "crl" or "secret", the friendly name in quotes, then the algorithm and size
// of a key, the subject of a certificate (and "with private key" when one was linked to it)
// or the type OID of a secret. wallet opens a wallet file (LOCATION: the file, or the
// directory holding cwallet.sso; no password needed) and lists its items: "key" with name,
// algorithm and size, "certificate" with name, subject (and "with private key"), "crl" with
// name. blob reads a CryptoAPI key blob and writes the key in FORMAT.
//
// FORMAT: pkcs1 (traditional PEM), pkcs8 (PEM), pkcs8enc (encrypted PKCS#8 PEM), der (PKCS#8
// DER), pub (PEM PKCS#1 public), spki (SubjectPublicKeyInfo DER). CIPHER: aes128, aes192,
// aes256 (default), des3, or for pkcs1 also aes128-ctr, aes192-ctr, aes256-ctr. HASH: none,
// sha1, sha224, sha256, sha384, sha512, md5. PADDING: pkcs1, pss (salt length SALT, default
// 20), dsa or ecdsa (DER), ssh (DSA r||s, ECDSA two mpints) for signatures (Ed25519 keys sign
// with HASH none); oaep, pkcs1, none for encryption. CURVE: secp160r1 ... secp521r1
// (prime256v1 for secp256r1), sect163k1 ... sect571r1, x25519. Private keys are written with
// mode 0600.
// Exit status: 0 on success (a signature that verifies), 1 for a signature that does not
// verify or any failure, 2 on a bad argument.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <cstdlib>

#include "base/Exceptions.h"
#include "security/keys/ScArgon2.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/keys/ScPrivateFile.h"
#include "security/keys/ScTOTPToken.h"
#include "security/keystore/ODBCSsoStorage.h"
#include "security/keystore/ScStorage.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/x509/ScCertificate.h"

using namespace halvik;

namespace {

struct TBadArgument {
    std::string Message;
};

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw TBadArgument{"cannot read " + path};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, std::span<const uint8_t> bytes, bool secret) {
    WritePrivateFile(path, bytes, secret ? 0600 : 0644);
}

TScHashAlgorithm HashByName(const std::string& name) {
    static const std::pair<const char*, TScHashAlgorithm> names[] = {
        {"none", haNone},      {"sha1", haSHA1},     {"sha224", haSHA2_224}, {"sha256", haSHA2_256},
        {"sha384", haSHA2_384}, {"sha512", haSHA2_512}, {"md5", haMD5},
    };
    for (const auto& [n, h] : names) {
        if (name == n) {
            return h;
        }
    }
    throw TBadArgument{"unknown hash " + name};
}

TScECName CurveByName(const std::string& name) {
    static const std::pair<const char*, TScECName> names[] = {
        {"x25519", x25519},       {"secp160r1", secp160r1}, {"secp160r2", secp160r2}, {"secp160k1", secp160k1},
        {"secp192r1", secp192r1}, {"prime192v1", secp192r1}, {"secp192k1", secp192k1}, {"secp224r1", secp224r1},
        {"secp224k1", secp224k1}, {"secp256r1", secp256r1}, {"prime256v1", secp256r1}, {"secp256k1", secp256k1},
        {"secp384r1", secp384r1}, {"secp521r1", secp521r1},
    };
    for (const auto& [n, c] : names) {
        if (name == n) {
            return c;
        }
    }
    throw TBadArgument{"unknown curve " + name};
}

std::string AlgorithmName(const TScKey& key) {
    switch (key.GetAlgorithm()) {
        case aaRSA:
            return "RSA";
        case aaDSA:
            return "DSA";
        default: {
            const TScECData ec = key.GetECData();
            return ec.Curve != x25519 ? "EC" : ec.Mode == 1 ? "Ed25519" : "X25519";
        }
    }
}

TScPaddingMode EncryptionPadding(const std::string& name) {
    if (name == "oaep") {
        return pmOAEP;
    }
    if (name == "pkcs1") {
        return pmPKCS2;
    }
    if (name == "none") {
        return pmNone;
    }
    throw TBadArgument{"unknown padding " + name};
}

std::string Password() {
    const char* password = std::getenv("SCKEY_PASSWORD");
    return password == nullptr ? std::string() : std::string(password);
}

TScSymmetricAlgorithm CipherByName(const std::string& name) {
    static const std::pair<const char*, TScSymmetricAlgorithm> names[] = {
        {"aes128", saAES128_cbc},         {"aes192", saAES192_cbc},         {"aes256", saAES256_cbc},
        {"des3", saTripleDES_cbc},        {"aes128-ctr", saAES128_ctr},     {"aes192-ctr", saAES192_ctr},
        {"aes256-ctr", saAES256_ctr},
    };
    for (const auto& [n, c] : names) {
        if (name == n) {
            return c;
        }
    }
    throw TBadArgument{"unknown cipher " + name};
}

std::vector<uint8_t> FromHexArgument(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw TBadArgument{"odd hex " + hex};
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void PrintHex(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
        std::cout << Digits[b >> 4] << Digits[b & 15];
    }
    std::cout << "\n";
}

std::span<const uint8_t> AsSpan(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// kdf, argon2 and totp: derivations without a key file.
int RunDerivation(const std::vector<std::string>& a) {
    const std::string& command = a[0];
    const std::string password = Password();
    if (command == "kdf" && a.size() >= 6) {
        const std::string& kind = a[1];
        const TScHashAlgorithm hash = kind == "bcrypt" ? haNone : HashByName(a[2]);
        const std::vector<uint8_t> salt = FromHexArgument(a[3]);
        const int count = std::stoi(a[4]);
        const size_t length = std::stoul(a[5]);
        if (kind == "pbkdf2") {
            PrintHex(TScKeyDerivationProcessor::PBKDF2(hash, password, salt, length, count));
        } else if (kind == "bytestokey") {
            PrintHex(TScKeyDerivationProcessor::BytesToKey(hash, password, salt, length, count, false));
        } else if (kind == "pkcs12" && a.size() == 7) {
            PrintHex(TScKeyDerivationProcessor::PKCS12KDF(hash, password, salt,
                                                          static_cast<TKeyPurpose>(std::stoi(a[6])), count, length));
        } else if (kind == "bcrypt") {
            PrintHex(TScKeyDerivationProcessor::BcryptPBKDF(password, salt, count, length));
        } else {
            throw TBadArgument{"unknown derivation " + kind};
        }
        return 0;
    }
    if (command == "argon2" && a.size() == 7) {
        const TArgon2Type type = a[1] == "d"   ? TArgon2Type::Argon2d
                                 : a[1] == "i" ? TArgon2Type::Argon2i
                                 : a[1] == "id"
                                     ? TArgon2Type::Argon2id
                                     : throw TBadArgument{"unknown Argon2 type " + a[1]};
        TArgon2 argon(type, std::stoi(a[6]));
        argon.Salt = FromHexArgument(a[2]);
        argon.DegreeOfParallelism = std::stoi(a[3]);
        argon.MemorySize = std::stoi(a[4]);
        argon.Iterations = std::stoi(a[5]);
        PrintHex(argon.Hash(AsSpan(password)));
        return 0;
    }
    if (command == "totp" && a.size() >= 2 && a.size() <= 5) {
        const int period = a.size() > 2 ? std::stoi(a[2]) : 30;
        const int digits = a.size() > 3 ? std::stoi(a[3]) : 6;
        const TScHashAlgorithm hash = a.size() > 4 ? HashByName(a[4]) : haSHA1;
        std::string code = std::to_string(TTOTPToken::GenerateCode(a[1], period, digits, hash));
        if (code.size() < static_cast<size_t>(digits)) {
            code.insert(0, static_cast<size_t>(digits) - code.size(), '0');
        }
        std::cout << code << "\n";
        return 0;
    }
    throw TBadArgument{"bad command line"};
}

std::vector<uint8_t> Export(const TScKey& key, const std::string& format, const std::string& cipher = "aes256") {
    TSecureBytes out;
    const std::string password = Password();
    if (format == "pkcs1") {
        out = key.ExportTo(false, kfPKCS1, password, {}, CipherByName(cipher));
    } else if (format == "pkcs8enc") {
        out = key.ExportTo(false, kfPKCS8enc, password, {}, CipherByName(cipher));
    } else if (format == "pkcs8") {
        out = key.ExportTo(false, kfPKCS8);
    } else if (format == "der") {
        out = key.ExportTo(false, kfDER);
    } else if (format == "pub") {
        out = key.ExportTo(true, kfPKCS1);
    } else if (format == "spki") {
        return key.ExportPublicKeyInfo();
    } else {
        throw TBadArgument{"unknown format " + format};
    }
    return {out.begin(), out.end()};
}

int RunStorage(const std::vector<std::string>& a) {
    if (a.size() < 3) {
        throw TBadArgument{"bad storage command line"};
    }
    auto storage = TScFileStorage::Create();
    storage->SetPath(a[2]);
    storage->SetPassword(Password());
    // A password change a crash cut short is repaired by the first use; say what was done.
    struct TRecoveryNote {
        TScFileStorage& Storage;
        ~TRecoveryNote() {
            switch (Storage.GetLastRecovery()) {
                case TScFileStorage::TScRecovery::rcCompleted:
                    std::cerr << "sckey: an interrupted password change was finished: the keys are under the new password\n";
                    break;
                case TScFileStorage::TScRecovery::rcUndone:
                    std::cerr << "sckey: an interrupted password change was undone: the keys are under the old password\n";
                    break;
                case TScFileStorage::TScRecovery::rcNone:
                    break;
            }
        }
    } note{*storage};
    const std::string& action = a[1];
    if (action == "list" && a.size() == 3) {
        const std::pair<const char*, std::shared_ptr<TScStorageList>> lists[] = {
            {"key", storage->GetKeys()},
            {"user", storage->GetUsers()},
            {"certificate", storage->GetCertificates()},
            {"crl", storage->GetCRLs()},
        };
        for (const auto& [kind, list] : lists) {
            for (const std::string& name : list->GetItemNames()) {
                std::cout << kind << " " << name << "\n";
            }
        }
        return 0;
    }
    if (action == "load" && a.size() == 4) {
        const auto key = storage->GetKeys()->KeyByName(a[3]);
        std::cout << AlgorithmName(*key) << " " << key->GetBitCount() << " "
                  << (key->GetIsPrivate() ? "private" : "public") << "\n";
        return 0;
    }
    if (action == "save" && a.size() == 5) {
        auto key = TScKey::Create();
        key->ImportFromFile(a[4], Password());
        key->SetName(a[3]);
        storage->GetKeys()->Add(key);
        return 0;
    }
    if (action == "rename" && a.size() == 5) {
        storage->GetKeys()->KeyByName(a[3])->SetName(a[4]);
        return 0;
    }
    if (action == "import" && a.size() == 4) {
        const char* containerPassword = std::getenv("SCKEY_PKCS12_PASSWORD");
        storage->ImportFromPKCS12File(
            a[3], containerPassword == nullptr ? Password() : std::string(containerPassword));
        return 0;
    }
    if (action == "passwd" && a.size() == 3) {
        const char* next = std::getenv("SCKEY_NEW_PASSWORD");
        storage->ChangePassword(next == nullptr ? "" : next);
        return 0;
    }
    throw TBadArgument{"bad storage command line"};
}

int ListPKCS12(const std::string& fileName) {
    TScPKCS12Processor processor;
    processor.ImportFromFile(fileName, Password());
    for (const TScPKCS12Bag& bag : processor.KeyBags()) {
        const auto& key = static_cast<const TScKey&>(*bag.Item);
        std::cout << "key \"" << bag.FriendlyName << "\" " << AlgorithmName(key) << " " << key.GetBitCount() << "\n";
    }
    for (const TScPKCS12Bag& bag : processor.CertificateBags()) {
        const auto& certificate = static_cast<const TScCertificate&>(*bag.Item);
        std::cout << "certificate \"" << bag.FriendlyName << "\" " << certificate.GetSubject()
                  << (certificate.GetHasPrivateKey() ? " with private key" : "") << "\n";
    }
    for (const TScPKCS12Bag& bag : processor.CRLBags()) {
        std::cout << "crl \"" << bag.FriendlyName << "\"\n";
    }
    for (const TScPKCS12Bag& bag : processor.SecretBags()) {
        std::cout << "secret \"" << bag.FriendlyName << "\" " << bag.TypeId << "\n";
    }
    return 0;
}

int ListWallet(const std::string& location) {
    auto wallet = TODBCSsoFileStorage::Create();
    wallet->SetLocation(location);
    const auto keys = wallet->GetKeys();
    for (size_t i = 0; i < keys->GetCount(); ++i) {
        const auto key = keys->GetKey(i);
        std::cout << "key " << key->GetName() << " " << AlgorithmName(*key) << " " << key->GetBitCount() << "\n";
    }
    const auto certificates = wallet->GetCertificates();
    for (size_t i = 0; i < certificates->GetCount(); ++i) {
        const auto certificate = certificates->GetCertificate(i);
        std::cout << "certificate " << certificate->GetName() << " " << certificate->GetSubject()
                  << (certificate->GetHasPrivateKey() ? " with private key" : "") << "\n";
    }
    for (const std::string& name : wallet->GetCRLs()->GetItemNames()) {
        std::cout << "crl " << name << "\n";
    }
    return 0;
}

int Run(const std::vector<std::string>& a) {
    if (a.empty()) {
        throw TBadArgument{"no command"};
    }
    const std::string& command = a[0];
    if (command == "storage") {
        return RunStorage(a);
    }
    if (command == "kdf" || command == "argon2" || command == "totp") {
        return RunDerivation(a);
    }
    TScKey key;
    if (command == "generate" && (a.size() >= 4 || (a.size() == 3 && a[1] == "x25519"))) {
        if (a[1] == "ec" || a[1] == "x25519") {
            const bool isX25519 = a[1] == "x25519";
            key.GenerateEC(isX25519 ? x25519 : CurveByName(a[2]));
            const size_t next = isX25519 ? 2 : 3;
            const std::string format = a.size() > next + 1 ? a[next + 1] : isX25519 ? "pkcs8" : "pkcs1";
            WriteAll(a[next], Export(key, format), format != "pub" && format != "spki");
            return 0;
        }
        const TScAsymmetricAlgorithm algorithm = a[1] == "rsa" ? aaRSA : a[1] == "dsa" ? aaDSA : aaEC;
        key.Generate(algorithm, std::stoi(a[2]));
        const std::string format = a.size() > 4 ? a[4] : "pkcs1";
        WriteAll(a[3], Export(key, format), format != "pub" && format != "spki");
        return 0;
    }
    if (a.size() < 2) {
        throw TBadArgument{"missing key file"};
    }
    if (command == "pkcs12" && a.size() == 2) {
        return ListPKCS12(a[1]);
    }
    if (command == "wallet" && a.size() == 2) {
        return ListWallet(a[1]);
    }
    if (command == "blob" && a.size() == 4) {
        key.ImportKeyData(ReadAll(a[1]), kefPVK, aaRSA, false);
        WriteAll(a[2], Export(key, a[3]), a[3] != "pub" && a[3] != "spki");
        return 0;
    }
    key.ImportFromFile(a[1], Password());
    if (command == "info") {
        std::cout << AlgorithmName(key) << " " << key.GetBitCount() << " "
                  << (key.GetIsPrivate() ? "private" : "public") << "\n";
        return 0;
    }
    if (command == "export" && (a.size() == 4 || a.size() == 5)) {
        WriteAll(a[2], Export(key, a[3], a.size() == 5 ? a[4] : "aes256"), a[3] != "pub" && a[3] != "spki");
        return 0;
    }
    if ((command == "sign" || command == "verify") && a.size() >= 6) {
        const TScHashAlgorithm hash = HashByName(a[2]);
        const std::string& padding = a[3];
        TScPSSParams pss;
        pss.SaltLength = a.size() > 6 ? std::stoi(a[6]) : 20;
        pss.MGFHashAlgorithm = hash == haNone ? haSHA1 : hash;
        const TScPaddingMode mode = padding == "pss" ? pmPSS : pmPKCS1;
        const TScSignatureForm form = padding == "ssh" ? sfSSH : sfDER;
        const std::vector<uint8_t> data = ReadAll(a[4]);
        if (command == "sign") {
            WriteAll(a[5], key.Sign(data, hash, mode, &pss, form), false);
            return 0;
        }
        return key.VerifySign(data, ReadAll(a[5]), hash, mode, &pss, form) ? 0 : 1;
    }
    if (command == "derive" && a.size() == 4) {
        TScKey peer;
        peer.ImportFromFile(a[2]);
        WriteAll(a[3], key.DeriveSecret(peer), true);
        return 0;
    }
    if (command == "encrypt" && a.size() == 5) {
        WriteAll(a[4], key.Encrypt(ReadAll(a[3]), EncryptionPadding(a[2])), false);
        return 0;
    }
    if (command == "decrypt" && a.size() == 5) {
        const TSecureBytes plain = key.Decrypt(ReadAll(a[3]), EncryptionPadding(a[2]));
        WriteAll(a[4], plain, true);
        return 0;
    }
    throw TBadArgument{"bad command line"};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const TBadArgument& e) {
        std::cerr << "sckey: " << e.Message << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "sckey: " << e.what() << "\n";
        return 1;
    }
}
