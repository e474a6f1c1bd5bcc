// sckey: the key class on the command line, for interoperability scripts and tests.
//
//   sckey generate rsa|dsa BITS OUTFILE [FORMAT]
//   sckey generate ec CURVE OUTFILE [FORMAT]
//   sckey generate x25519 OUTFILE [FORMAT]
//   sckey export INFILE OUTFILE FORMAT
//   sckey info INFILE
//   sckey sign INFILE HASH PADDING DATAFILE SIGFILE [SALT]
//   sckey verify INFILE HASH PADDING DATAFILE SIGFILE [SALT]
//   sckey encrypt INFILE PADDING DATAFILE OUTFILE
//   sckey decrypt INFILE PADDING DATAFILE OUTFILE
//   sckey derive INFILE PEERFILE OUTFILE
//
// FORMAT: pkcs1 (traditional PEM), pkcs8 (PEM), der (PKCS#8 DER), pub (PEM PKCS#1 public),
// spki (SubjectPublicKeyInfo DER). HASH: none, sha1, sha224, sha256, sha384, sha512, md5.
// PADDING: pkcs1, pss (salt length SALT, default 20), dsa or ecdsa (DER), ssh (DSA r||s,
// ECDSA two mpints) for signatures (Ed25519 keys sign with HASH none); oaep, pkcs1, none
// for encryption. CURVE: secp160r1 ... secp521r1 (prime256v1 for secp256r1), x25519.
// derive writes the ECDH or X25519 secret with the peer's public key. Private keys are
// written with mode 0600.
// Exit status: 0 on success (a signature that verifies), 1 for a signature that does not
// verify or any failure, 2 on a bad argument.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScPrivateFile.h"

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

std::vector<uint8_t> Export(const TScKey& key, const std::string& format) {
    TSecureBytes out;
    if (format == "pkcs1") {
        out = key.ExportTo(false, kfPKCS1);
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

int Run(const std::vector<std::string>& a) {
    if (a.empty()) {
        throw TBadArgument{"no command"};
    }
    const std::string& command = a[0];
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
    key.ImportFromFile(a[1]);
    if (command == "info") {
        std::cout << AlgorithmName(key) << " " << key.GetBitCount() << " "
                  << (key.GetIsPrivate() ? "private" : "public") << "\n";
        return 0;
    }
    if (command == "export" && a.size() == 4) {
        WriteAll(a[2], Export(key, a[3]), a[3] != "pub" && a[3] != "spki");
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
