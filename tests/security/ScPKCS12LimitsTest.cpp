// Hostile PKCS#12 containers made here: many bags, many empty content blocks, one huge bag,
// each also behind the wallet wrapper, and a large container of many certificates. Each
// opens or fails with a clear error, and opening one of a megabyte or more grows the peak
// memory of the process that opens it (sckey, in a child process) by at most 20 times the
// file (12 times for openssl's container of certificates that share one key).

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "crypto/hash/ScHMAC.h"
#include "security/keystore/ODBCSsoStorage.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/keystore/ScStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::ReadFileBytes;
using test::TScratchDir;
using test::WriteFileBytes;

using TBytes = std::vector<uint8_t>;

// --- a small DER writer ----------------------------------------------------------------------

TBytes Tlv(uint8_t tag, const TBytes& content) {
    TBytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        TBytes length;
        for (size_t v = n; v != 0; v >>= 8) {
            length.insert(length.begin(), static_cast<uint8_t>(v));
        }
        out.push_back(static_cast<uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TBytes Repeat(const TBytes& one, size_t count) {
    TBytes out;
    out.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// OIDs as content octets.
const TBytes OidData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};                // 1.2.840.113549.1.7.1
const TBytes OidSecretBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x05};  // ...12.10.1.5
const TBytes OidUnknown = {0x2A, 0x03, 0x04};                                                  // 1.2.3.4

// ContentInfo of plain data around a SafeContents (or an authenticated safe).
TBytes DataContent(const TBytes& inner) { return Tlv(0x30, Cat({Tlv(0x06, OidData), Tlv(0xA0, Tlv(0x04, inner))})); }

// A PFX without a MAC over the content blocks.
TBytes Pfx(const TBytes& blocks) {
    return Tlv(0x30, Cat({Tlv(0x02, {0x03}), DataContent(Tlv(0x30, blocks))}));
}

TBytes UnknownBag() { return Tlv(0x30, Cat({Tlv(0x06, OidUnknown), Tlv(0xA0, Tlv(0x05, {}))})); }

TBytes ManyBags(size_t size) {
    const TBytes bag = UnknownBag();
    return Pfx(DataContent(Tlv(0x30, Repeat(bag, size / bag.size()))));
}

TBytes ManyEmptyBlocks(size_t size) {
    const TBytes block = DataContent(Tlv(0x30, {}));
    return Pfx(Repeat(block, size / block.size()));
}

// One secret bag whose value is size octets.
TBytes OneHugeBag(size_t size) {
    const TBytes secret = Tlv(0x30, Cat({Tlv(0x06, OidUnknown), Tlv(0xA0, Tlv(0x04, TBytes(size, 0x41)))}));
    const TBytes bag = Tlv(0x30, Cat({Tlv(0x06, OidSecretBag), Tlv(0xA0, secret)}));
    return Pfx(DataContent(Tlv(0x30, bag)));
}

// Bags that each carry as many attributes as fit.
TBytes ManyAttributes(size_t size) {
    const TBytes attribute = Tlv(0x30, Cat({Tlv(0x06, OidUnknown), Tlv(0x31, Tlv(0x05, {}))}));
    const TBytes bag =
        Tlv(0x30, Cat({Tlv(0x06, OidUnknown), Tlv(0xA0, Tlv(0x05, {})), Tlv(0x31, Repeat(attribute, size / 9))}));
    return Pfx(DataContent(Tlv(0x30, bag)));
}

std::string WalletDir() { return test::SourceDir() + "/tests/data/wallet"; }
// The password in the wrapper of the checked-in wallet.
const std::string WalletPassword = "Wallet-Pass-0016";
// The error of a container that asks for more key derivation than the reader allows.
const std::string DerivationBoundError =
    "PKCS #12 container asks for more key derivation work in all than 40000000 SHA-1 iterations";

// The container behind the wrapper of the checked-in wallet (its password opens nothing
// here: the hostile containers are neither encrypted nor MAC'd).
TBytes BehindWallet(const TBytes& container) {
    const TBytes wallet = ReadFileBytes(WalletDir() + "/cwallet.sso");
    constexpr size_t WrapperSize = 13 + 16 + 16;  // header, key and password block ("!" variant)
    TBytes out(wallet.begin(), wallet.begin() + WrapperSize);
    out.insert(out.end(), container.begin(), container.end());
    return out;
}

// Opens a container from a file: bare with password (inspect then sees the processor), or
// behind the wallet wrapper as a wallet storage does. The error's text, empty when it opened;
// every error is seWrongPKCS12Context.
std::string OpenContainer(const TBytes& container, bool wallet, std::string_view password,
                          const std::function<void(TScPKCS12Processor&)>& inspect = {}) {
    TScratchDir dir;
    WriteFileBytes(dir.File("cwallet.sso"), wallet ? BehindWallet(container) : container);
    try {
        if (wallet) {
            auto storage = TODBCSsoFileStorage::Create();
            storage->SetLocation(dir.Path());
            storage->GetKeys();
        } else {
            TScPKCS12Processor processor;
            processor.ImportFromFile(dir.File("cwallet.sso"), password);
            if (inspect) {
                inspect(processor);
            }
        }
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongPKCS12Context);
        return e.Message();
    }
    return {};
}

// --- the cases -------------------------------------------------------------------------------

struct THostileCase {
    const char* Name;
    TBytes (*Make)(size_t size);
    const char* Error;    // the error's text; nullptr: the container opens
    int PeakFactor = 20;  // ContainerMemory: the peak's growth at most this many times the file
};

const THostileCase HostileCases[] = {
    {"ManyBags", ManyBags, "PKCS #12 container holds more than 10000 bags"},
    {"ManyEmptyBlocks", ManyEmptyBlocks, "PKCS #12 container holds more than 10000 content blocks"},
    {"OneHugeBag", OneHugeBag, nullptr},
    {"ManyAttributes", ManyAttributes, "PKCS #12 structure holds more elements than the reader allows"},
};

class HostileContainers : public testing::TestWithParam<THostileCase> {};

// In this process: a clear error, or the container's one secret.
TEST_P(HostileContainers, OpenOrFailClearly) {
    const THostileCase& c = GetParam();
    const TBytes container = c.Make(2'000'000);
    ASSERT_GE(container.size(), 1'000'000u);
    for (const bool wallet : {false, true}) {
        SCOPED_TRACE(wallet ? "behind the wallet wrapper" : "bare");
        size_t secrets = 0;
        const std::string error =
            OpenContainer(container, wallet, "", [&secrets](TScPKCS12Processor& processor) {
                secrets = processor.SecretBags().size();
                if (secrets == 1) {
                    EXPECT_EQ(processor.SecretBags()[0].Value.size(), 2'000'000u);
                }
            });
        if (c.Error != nullptr) {
            EXPECT_EQ(error, c.Error);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(secrets, wallet ? 0u : 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PKCS12, HostileContainers, testing::ValuesIn(HostileCases),
                         [](const testing::TestParamInfo<THostileCase>& info) {
                             return std::string(info.param.Name);
                         });

// --- containers of many certificates ------------------------------------------------------

// 1.2.840.113549.1.12.10.1.1, .2, .3 and .6 (bag types), 1.2.840.113549.1.9.22.1 (X.509
// certificate), 1.2.840.113549.1.9.21 (localKeyID).
const TBytes OidKeyBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
const TBytes OidShroudedKeyBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
const TBytes OidCertBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
const TBytes OidSafeContentsBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
const TBytes OidX509Certificate = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const TBytes OidLocalKeyId = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};

// The octets of a DER element's header (identifier and length) at the start of der, and
// of the whole element.
size_t HeaderSize(std::span<const uint8_t> der) {
    return der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
}

size_t ElementSize(std::span<const uint8_t> der) {
    size_t length = der[1];
    if (length >= 0x80) {
        length = 0;
        for (size_t i = 0; i < (der[1] & 0x7Fu); ++i) {
            length = (length << 8) | der[2 + i];
        }
    }
    return HeaderSize(der) + length;
}

// A key (PKCS#8 DER) and one certificate of it (DER) made by openssl: the model of many
// certificates, which differ from it in their serial numbers and, but for the first, in
// their public keys (nothing checks the signatures).
struct TCertificateModel {
    TBytes Key;
    TBytes Certificate;
    size_t SerialAt = 0;  // the serial number's last content octet
    size_t KeyAt = 0;     // an octet in the middle of the subject public key's bits
};

// "rsa": the RSA-2048 key of tests/data/pkcs12/signer.key, long names (about 1.2 KB);
// "ed25519": a fresh key, a short name (about 250 bytes). Made once; empty without openssl.
const TCertificateModel& CertificateModel(const std::string& kind) {
    static std::map<std::string, TCertificateModel> made;
    static std::mutex lock;
    std::scoped_lock hold(lock);
    auto found = made.find(kind);
    if (found != made.end()) {
        return found->second;
    }
    TCertificateModel& model = made[kind];
    const TScratchDir dir;
    const std::string data = test::SourceDir() + "/tests/data/pkcs12";
    const std::string name(60, 'x');
    const std::string key = kind == "rsa" ? data + "/signer.key" : dir.File("key.pem");
    const std::string subject =
        kind == "rsa" ? "'/CN=bench certificate 000001/O=" + name + "/OU=" + name + "/L=" + name + "'"
                      : "/CN=c";
    const std::string command =
        (kind == "rsa" ? std::string()
                       : "openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null && ") +
        "openssl req -new -x509 -key " + key + " -days 3650 -subj " + subject +
        (kind == "rsa" ? " -sha256 -addext subjectAltName=DNS:host1.example" : "") + " -outform DER -out " +
        dir.File("one.der") + " 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in " + key +
        " -outform DER -out " + dir.File("key.der") + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return model;
    }
    model.Key = ReadFileBytes(dir.File("key.der"));
    model.Certificate = ReadFileBytes(dir.File("one.der"));
    const std::span<const uint8_t> der(model.Certificate);
    size_t at = HeaderSize(der);        // Certificate SEQUENCE
    at += HeaderSize(der.subspan(at));  // TBSCertificate SEQUENCE
    if (der[at] == 0xA0) {              // [0] version
        at += ElementSize(der.subspan(at));
    }
    model.SerialAt = at + ElementSize(der.subspan(at)) - 1;
    at += ElementSize(der.subspan(at));     // serialNumber
    for (int skip = 0; skip < 4; ++skip) {  // signature, issuer, validity, subject
        at += ElementSize(der.subspan(at));
    }
    at += HeaderSize(der.subspan(at));                         // SubjectPublicKeyInfo SEQUENCE
    at += ElementSize(der.subspan(at));                        // algorithm
    const size_t bits = at + HeaderSize(der.subspan(at)) + 1;  // after the unused-bits octet
    model.KeyAt = bits + (at + ElementSize(der.subspan(at)) - bits) / 2;
    return model;
}

TBytes LocalKeyIdAttributes() {
    return Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, OidLocalKeyId), Tlv(0x31, Tlv(0x04, {0x01}))})));
}

// A container without MAC or encryption: the model's key and count certificates, the first
// of the key (both with localKeyID 01), the others of other keys (or, with sameKey, of the
// key too), none named; the bags sit depth safe-contents bags deep.
TBytes CertificateContainer(const TCertificateModel& model, size_t count, int depth = 0,
                            bool sameKey = false) {
    TBytes bags = Tlv(0x30, Cat({Tlv(0x06, OidKeyBag), Tlv(0xA0, model.Key), LocalKeyIdAttributes()}));
    TBytes certificate = model.Certificate;
    for (size_t i = 0; i < count; ++i) {
        certificate[model.SerialAt] = static_cast<uint8_t>(i);
        certificate[model.SerialAt - 1] = static_cast<uint8_t>(i >> 8);
        certificate[model.KeyAt] =
            static_cast<uint8_t>(model.Certificate[model.KeyAt] ^ (i == 0 || sameKey ? 0 : 0x5A));
        const TBytes value =
            Tlv(0x30, Cat({Tlv(0x06, OidX509Certificate), Tlv(0xA0, Tlv(0x04, certificate))}));
        const TBytes bag = Tlv(
            0x30, Cat({Tlv(0x06, OidCertBag), Tlv(0xA0, value), i == 0 ? LocalKeyIdAttributes() : TBytes{}}));
        bags.insert(bags.end(), bag.begin(), bag.end());
    }
    TBytes contents = Tlv(0x30, bags);
    for (int level = 0; level < depth; ++level) {
        contents = Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, OidSafeContentsBag), Tlv(0xA0, contents)})));
    }
    return Pfx(DataContent(contents));
}

// As many certificates as fit in size octets (at most 9,990: the bags stay under the cap).
TBytes CertificatesOfSize(const std::string& kind, size_t size, int depth) {
    const TCertificateModel& model = CertificateModel(kind);
    if (model.Certificate.empty()) {
        return {};
    }
    return CertificateContainer(model, std::min<size_t>(9'990, size / (model.Certificate.size() + 40)),
                                depth);
}

TBytes Ed25519Certificates(size_t size) {
    return CertificatesOfSize("ed25519", size, 0);
}

// openssl's own container (its defaults: PBES2 with AES-256 for the key and the certificates,
// a SHA-256 MAC; the wallet's password) of the model's key and as many certificates of that
// key as fit in size octets (at most 9,990), each one a certificate of the container's key.
TBytes Ed25519CertificatesOfOneKey(size_t size) {
    const TCertificateModel& model = CertificateModel("ed25519");
    if (model.Certificate.empty()) {
        return {};
    }
    const size_t count = std::min<size_t>(9'990, size / model.Certificate.size());
    const TScratchDir dir;
    WriteFileBytes(dir.File("key.pem"), ScEncodePem(model.Key, "PRIVATE KEY"));
    TBytes certificate = model.Certificate;
    TBytes others;
    for (size_t i = 0; i < count; ++i) {
        certificate[model.SerialAt] = static_cast<uint8_t>(i);
        certificate[model.SerialAt - 1] = static_cast<uint8_t>(i >> 8);
        const TBytes pem = ScEncodePem(certificate, "CERTIFICATE");
        if (i == 0) {
            WriteFileBytes(dir.File("first.pem"), pem);
        } else {
            others.insert(others.end(), pem.begin(), pem.end());
        }
    }
    WriteFileBytes(dir.File("others.pem"), others);
    const std::string command = "openssl pkcs12 -export -inkey " + dir.File("key.pem") + " -in " +
                                dir.File("first.pem") + " -certfile " + dir.File("others.pem") +
                                " -passout pass:" + WalletPassword + " -out " + dir.File("all.p12") +
                                " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    return ReadFileBytes(dir.File("all.p12"));
}

TBytes RSACertificatesNestedEightDeep(size_t size) {
    return CertificatesOfSize("rsa", size, TScPKCS12Processor::MaxNesting);
}

// --- peak memory -----------------------------------------------------------------------------

// Peak memory (KB), CPU time (user and system) and exit code of sckey opening a container,
// with the first line it wrote to stderr; Peak -1 when it did not run. A small python process
// starts it: a process forked from this one would count this one's pages too. The allocator's
// quarantine of the sanitizers is turned off, so that freed trees do not count. With
// cpuLimitSeconds, sckey is killed once it has used that much CPU.
struct TSckeyRun {
    long Peak = -1;
    int Exit = -1;
    double CpuSeconds = -1;
    std::string Error;
};

TSckeyRun RunSckey(const std::string& command, const std::string& argument,
                   const std::string& password = "pw", int cpuLimitSeconds = 0) {
    const std::string line = "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0 SCKEY_PASSWORD='" + password +
                             "' /usr/bin/python3 -c '"
                             "import resource, subprocess, sys\n"
                             "limit = int(sys.argv[1])\n"
                             "def cap():\n"
                             "    if limit:\n"
                             "        resource.setrlimit(resource.RLIMIT_CPU, (limit, limit))\n"
                             "r = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, "
                             "stderr=subprocess.PIPE, preexec_fn=cap)\n"
                             "u = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
                             "print(u.ru_maxrss, r.returncode, u.ru_utime + u.ru_stime)\n"
                             "print((r.stderr.decode(errors=\"replace\").splitlines() or [\"\"])[0])' " +
                             std::to_string(cpuLimitSeconds) + " " + std::string(HALVIK_SCKEY) + " " +
                             command + " '" + argument + "'";
    TSckeyRun run;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char error[512] = {};
    if (std::fscanf(pipe, "%ld %d %lf ", &run.Peak, &run.Exit, &run.CpuSeconds) != 3) {
        run = TSckeyRun{};
    } else if (std::fgets(error, sizeof error, pipe) != nullptr) {
        run.Error = error;
        while (!run.Error.empty() && (run.Error.back() == '\n' || run.Error.back() == '\r')) {
            run.Error.pop_back();
        }
    }
    ::pclose(pipe);
    return run;
}

// Peak memory of sckey opening a container that opens (exit 0) or is refused (exit 1);
// -1 for anything else (a crash, a sanitizer report).
long PeakKilobytes(const std::string& command, const std::string& argument) {
    const TSckeyRun run = RunSckey(command, argument);
    return run.Exit == 0 || run.Exit == 1 ? run.Peak : -1;
}

// The hostile containers, and containers that open: small certificates, whose objects
// must stay a small multiple of their DER (no key object for a certificate without its
// private key; one private key object shared by the certificates of the container's key,
// none of them building a key of its own until asked), and certificates nested as deep as
// the reader allows (each level read in place, not copied).
const THostileCase PeakCases[] = {
    HostileCases[0],
    HostileCases[1],
    HostileCases[2],
    HostileCases[3],
    {"Ed25519Certificates", Ed25519Certificates, nullptr},
    {"RSACertificatesNestedEightDeep", RSACertificatesNestedEightDeep, nullptr},
    // openssl takes about 7 times this file.
    {"Ed25519CertificatesOfOneKey", Ed25519CertificatesOfOneKey, nullptr, 12},
};

class ContainerMemory : public testing::TestWithParam<THostileCase> {};

TEST_P(ContainerMemory, PeakMemoryWithinTheRowsFactorOfTheFile) {
    const THostileCase& c = GetParam();
    const long baseline = PeakKilobytes("pkcs12", test::SourceDir() + "/tests/data/pkcs12/default.p12");
    ASSERT_GT(baseline, 0) << "sckey did not run";
    for (const size_t size : {size_t{1'000'000}, size_t{2'500'000}}) {
        const TBytes container = c.Make(size);
        if (container.empty()) {
            GTEST_SKIP() << "openssl is not installed";
        }
        for (const bool wallet : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (wallet ? " behind the wallet wrapper" : " bare"));
            TScratchDir dir;
            WriteFileBytes(dir.File("cwallet.sso"), wallet ? BehindWallet(container) : container);
            // The hostile containers are neither encrypted nor MAC'd: any password opens them.
            const TSckeyRun run = wallet ? RunSckey("wallet", dir.Path())
                                         : RunSckey("pkcs12", dir.File("cwallet.sso"), WalletPassword);
            ASSERT_EQ(run.Exit, c.Error == nullptr ? 0 : 1) << "sckey did not open or refuse it as expected";
            const long growthBytes = (run.Peak - baseline) * 1024;
            EXPECT_LE(growthBytes, static_cast<long>(c.PeakFactor) * static_cast<long>(container.size()))
                << "peak " << run.Peak << " KB against " << baseline << " KB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PKCS12, ContainerMemory, testing::ValuesIn(PeakCases),
                         [](const testing::TestParamInfo<THostileCase>& info) {
                             return std::string(info.param.Name);
                         });

// The certificates take the memory here, not the reader: each one must stay a small
// multiple of its DER once read (openssl takes about 5x this file). All 8,500 are
// certificates of the container's key, so each takes the private key.
TEST(PKCS12Limits, ManyCertificatesPeakWithinTwentyTimesTheFile) {
    const TCertificateModel& model = CertificateModel("rsa");
    if (model.Certificate.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TScratchDir dir;
    const TBytes container = CertificateContainer(model, 8500, 0, true);
    ASSERT_GE(container.size(), 10'000'000u);
    WriteFileBytes(dir.File("large.p12"), container);
    const long baseline = PeakKilobytes("pkcs12", test::SourceDir() + "/tests/data/pkcs12/default.p12");
    ASSERT_GT(baseline, 0) << "sckey did not run";
    const TSckeyRun run = RunSckey("pkcs12", dir.File("large.p12"));
    ASSERT_EQ(run.Exit, 0) << "sckey did not open the container";
    const long growthBytes = (run.Peak - baseline) * 1024;
    EXPECT_LE(growthBytes, static_cast<long>(20 * container.size()))
        << "peak " << run.Peak << " KB against " << baseline << " KB for " << container.size() << " bytes";
}

// The certificates of one key share one copy of it until asked, then each has its own: a
// change made through one certificate's key (emptied, other PSS parameters), or through the
// key bag's own object (which a storage takes into its list), reaches no other.
TEST(PKCS12Limits, CertificatesOfOneKeyTakeNoChangeFromEachOther) {
    const TCertificateModel& model = CertificateModel("ed25519");
    if (model.Certificate.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TScPKCS12Processor processor;
    processor.ImportFromBytes(CertificateContainer(model, 3, 0, true), "");
    ASSERT_EQ(processor.KeyBags().size(), 1u);
    ASSERT_EQ(processor.CertificateBags().size(), 3u);
    const auto certificate = [&processor](size_t i) {
        return std::static_pointer_cast<TScCertificate>(processor.CertificateBags()[i].Item);
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(certificate(i)->GetHasPrivateKey()) << i;
    }
    auto original = TScKey::Create();
    original->Assign(*processor.KeyBags()[0].Item);
    ASSERT_TRUE(original->GetIsPrivate());
    processor.KeyBags()[0].Item->SetReady(false);

    const std::shared_ptr<TScKey> first = certificate(0)->GetKey();
    ASSERT_TRUE(first->GetIsPrivate());
    EXPECT_TRUE(first->IsEqual(*original));
    TScPSSParams pss;
    pss.SaltLength = 7;
    first->SetPSSParams(pss);
    first->SetReady(false);

    for (const size_t i : {size_t{1}, size_t{2}}) {
        const std::shared_ptr<TScKey> other = certificate(i)->GetKey();
        EXPECT_NE(other, first);
        ASSERT_TRUE(other->GetReady()) << i;
        EXPECT_TRUE(other->GetIsPrivate()) << i;
        EXPECT_TRUE(other->IsEqual(*original)) << i;
        EXPECT_EQ(other->GetPSSParams().SaltLength, TScPSSParams().SaltLength) << i;
    }
    const std::vector<uint8_t> data = {1, 2, 3};
    EXPECT_TRUE(original->VerifySign(data, certificate(2)->Sign(data, haNone), haNone));
}

// CPU time of this thread, in nanoseconds: what a loaded machine's other work does not add to.
int64_t ThreadNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Importing unnamed certificates into a storage costs the same per certificate at 500 and
// at 8,000: each takes the next free name ("crt0", "crt1", ...) and is told apart from the
// items listed by its fingerprint, not by a walk over them. The CPU time of the import (the
// less of two runs) grows at most 3 times faster than the count; a walk over the list per
// certificate makes 2,000 take 4 times longer per certificate than 500, 8,000 16 times.
TEST(PKCS12Limits, ImportOfUnnamedCertificatesIsLinear) {
    const TCertificateModel& model = CertificateModel("ed25519");
    if (model.Certificate.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto importTime = [&model](size_t count) {
        const TBytes container = CertificateContainer(model, count);
        int64_t least = INT64_MAX;
        for (int run = 0; run < 2; ++run) {
            TScPKCS12Processor processor;
            processor.ImportFromBytes(container, "");
            auto storage = TScMemoryStorage::Create();
            const int64_t start = ThreadNanoseconds();
            storage->ImportFromPKCS12(processor);
            least = std::min(least, ThreadNanoseconds() - start);
            const auto certificates = storage->GetCertificates();
            EXPECT_EQ(certificates->GetCount(), count);
            EXPECT_EQ(storage->GetKeys()->GetCount(), 1u);
            for (const size_t i : {size_t{0}, count / 2, count - 1}) {
                EXPECT_NE(certificates->FindCertificate("crt" + std::to_string(i)), nullptr) << i;
            }
        }
        return std::max<int64_t>(least, 1);
    };
    const int64_t base = importTime(500);
    for (const size_t count : {size_t{2'000}, size_t{8'000}}) {
        const int64_t time = importTime(count);
        const double scale = static_cast<double>(count) / 500;
        ASSERT_LE(static_cast<double>(time) / static_cast<double>(base), 3 * scale)
            << count << " certificates: " << time / 1000 << " us against " << base / 1000 << " us for 500";
    }
}

// A file storage that counts its readings of the directory, the bytes they return (each entry
// as the kernel's directory record has it: the name and about 24 bytes) and the files an
// import gives their names.
class TCountingFileStorage final : public TScFileStorage {
public:
    size_t Readings() const { return FReadings; }
    size_t Bytes() const { return FBytes; }
    size_t Committed() const { return FCommitted; }

protected:
    std::vector<TScFolderEntry> ReadFolder(const std::string& directory) const override {
        std::vector<TScFolderEntry> entries = TScFileStorage::ReadFolder(directory);
        ++FReadings;
        for (const TScFolderEntry& entry : entries) {
            FBytes += entry.Name.size() + 24;
        }
        return entries;
    }
    bool CommitImportedFile(TScPrivateFileWriter& file) override {
        ++FCommitted;
        return TScFileStorage::CommitImportedFile(file);
    }

private:
    mutable size_t FReadings = 0;
    mutable size_t FBytes = 0;
    size_t FCommitted = 0;
};

// Importing unnamed certificates into a file storage grows with their count, as counted: the
// import takes the lock once and reads the directory a fixed number of times (the lists, then
// once under the lock), not twice per certificate, so the directory bytes read grow with the
// directory only; each item's file is written and named once, every item is stored whole and
// nothing else is left. (Saves that each read the directory read 15.7 times the directory's
// bytes for 2,000 certificates as for 500, and took 28 s of CPU for 8,000.) The CPU time of the
// import, user and system, is a backstop only, with room for a loaded machine: the faster of
// two imports of 2,000 takes at most 3 times the proportion of the faster of two of 500 (under
// AddressSanitizer 30 to 50 ms at 500 and about 100 ms at 2,000; with saves that each read the
// directory, 13.6 times as long). The counts are small: every file written durably costs its
// removal afterwards; bench/pkcs12-import.sh measures 500, 2,000 and 8,000.
TEST(PKCS12Limits, ImportIntoAFileStorageIsLinear) {
    const TCertificateModel& model = CertificateModel("ed25519");
    if (model.Certificate.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    struct TRun {
        size_t Readings = 0;
        size_t Bytes = 0;
        int64_t Cpu = INT64_MAX;
    };
    const auto import = [&model](size_t count) {
        SCOPED_TRACE(count);
        const TBytes container = CertificateContainer(model, count);
        TRun fastest;
        for (int attempt = 0; attempt < 2; ++attempt) {
            TScPKCS12Processor processor;
            processor.ImportFromBytes(container, "");
            TScratchDir dir;
            auto storage = std::make_shared<TCountingFileStorage>();
            storage->SetPath(dir.Path());
            storage->SetPassword("pw");
            const int64_t start = ThreadNanoseconds();
            storage->ImportFromPKCS12(processor);
            fastest.Cpu = std::min(fastest.Cpu, std::max<int64_t>(ThreadNanoseconds() - start, 1));
            // A directory of its own each time: every attempt counts the same.
            fastest.Readings = storage->Readings();
            fastest.Bytes = storage->Bytes();
            EXPECT_EQ(storage->Committed(), count + 1) << "each certificate and the key named once";
            auto reader = TScFileStorage::Create();
            reader->SetPath(dir.Path());
            reader->SetPassword("pw");
            const auto certificates = reader->GetCertificates();
            EXPECT_EQ(certificates->GetCount(), count);
            EXPECT_TRUE(reader->GetKeys()->KeyByName("key0")->GetIsPrivate());
            for (const size_t i : {size_t{0}, count / 2, count - 1}) {
                EXPECT_NO_THROW(certificates->CertificateByName("crt" + std::to_string(i))) << i;
            }
            EXPECT_EQ(test::FilesIn(dir.Path()).size(), count + 2) << "the items and the lock only";
        }
        return fastest;
    };
    constexpr size_t BaseCount = 500;
    constexpr size_t Count = 2'000;
    constexpr double Scale = static_cast<double>(Count) / BaseCount;
    const TRun base = import(BaseCount);
    const TRun run = import(Count);
    EXPECT_EQ(run.Readings, base.Readings);
    EXPECT_LE(static_cast<double>(run.Bytes), 1.125 * Scale * static_cast<double>(base.Bytes))
        << run.Bytes << " bytes of directory read against " << base.Bytes << " for " << BaseCount;
    EXPECT_LE(static_cast<double>(run.Cpu) / static_cast<double>(base.Cpu), 3 * Scale)
        << run.Cpu / 1000 << " us against " << base.Cpu / 1000 << " us for " << BaseCount;
}

// --- key derivation ----------------------------------------------------------------------

// 1.2.840.113549.2.2 (MD2), 1.2.840.113549.1.5.1 (pbeWithMD2AndDES-CBC), 1.2.840.113549.1.7.6
// (encrypted data), PBES2 and PBKDF2 (1.2.840.113549.1.5.13, .12), hmacWithSHA256 and
// hmacWithSHA512 (1.2.840.113549.2.9, .11), AES-256-CBC.
const TBytes OidMD2 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};
const TBytes OidPbeMD2DES = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x01};
const TBytes OidEncryptedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const TBytes OidPBES2 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
const TBytes OidPBKDF2 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
const TBytes OidHmacSHA256 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
const TBytes OidHmacSHA512 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B};
const TBytes OidAES256CBC = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

TBytes Integer(uint32_t value) {
    TBytes content;
    for (uint64_t v = value; v != 0 || content.empty() || (content.front() & 0x80) != 0; v >>= 8) {
        content.insert(content.begin(), static_cast<uint8_t>(v));
    }
    return Tlv(0x02, content);
}

const TBytes Salt(8, 0x11);

// The algorithm identifiers: PBES1 with MD2 and DES, PBES2 with AES-256-CBC and the PRF.
TBytes PbeMD2DES(uint32_t count) {
    return Tlv(0x30, Cat({Tlv(0x06, OidPbeMD2DES), Tlv(0x30, Cat({Tlv(0x04, Salt), Integer(count)}))}));
}

TBytes PBES2(const TBytes& prfOid, uint32_t count) {
    const TBytes prf = Tlv(0x30, Cat({Tlv(0x06, prfOid), Tlv(0x05, {})}));
    const TBytes kdf =
        Tlv(0x30, Cat({Tlv(0x06, OidPBKDF2), Tlv(0x30, Cat({Tlv(0x04, Salt), Integer(count), prf}))}));
    const TBytes cipher = Tlv(0x30, Cat({Tlv(0x06, OidAES256CBC), Tlv(0x04, TBytes(16, 0x22))}));
    return Tlv(0x30, Cat({Tlv(0x06, OidPBES2), Tlv(0x30, Cat({kdf, cipher}))}));
}

TBytes ShroudedKeyBag(const TBytes& algorithm, const TBytes& body) {
    return Tlv(0x30,
               Cat({Tlv(0x06, OidShroudedKeyBag), Tlv(0xA0, Tlv(0x30, Cat({algorithm, Tlv(0x04, body)})))}));
}

// A content block of encrypted data.
TBytes EncryptedContent(const TBytes& algorithm, const TBytes& body) {
    const TBytes info = Tlv(0x30, Cat({Tlv(0x06, OidData), algorithm, Tlv(0x80, body)}));
    return Tlv(0x30, Cat({Tlv(0x06, OidEncryptedData), Tlv(0xA0, Tlv(0x30, Cat({Integer(0), info})))}));
}

// A PFX over the content blocks with a MAC of the digest OID at count iterations.
TBytes PfxWithMac(const TBytes& blocks, const TBytes& digestOid, uint32_t count, const TBytes& digest) {
    const TBytes algorithm = Tlv(0x30, Cat({Tlv(0x06, digestOid), Tlv(0x05, {})}));
    const TBytes macData =
        Tlv(0x30, Cat({Tlv(0x30, Cat({algorithm, Tlv(0x04, digest)})), Tlv(0x04, Salt), Integer(count)}));
    return Tlv(0x30, Cat({Integer(3), DataContent(Tlv(0x30, blocks)), macData}));
}

// 9,999 shrouded key bags at the iteration cap fit in 2 MB and ask for hours of key
// derivation; the container's total is bounded and the reader refuses it before deriving
// anything (the bags' bodies are no keys: nothing is ever decrypted), bare and behind the
// wallet wrapper (where no password is asked).
TEST(PKCS12Limits, TotalKeyDerivationIsBounded) {
    const TBytes bag = ShroudedKeyBag(PBES2(OidHmacSHA256, 10'000'000), TBytes(64, 0x33));
    const TBytes container = Pfx(DataContent(Tlv(0x30, Repeat(bag, 9'999))));
    for (const bool wallet : {false, true}) {
        SCOPED_TRACE(wallet ? "behind the wallet wrapper" : "bare");
        EXPECT_EQ(OpenContainer(container, wallet, WalletPassword), DerivationBoundError);
    }
}

// Small containers that ask for more derivation work than the bound, counted by what each
// derivation's hash costs: MD2 costs about 80 times SHA-1, so 10,000,000 iterations of a MAC
// over MD2 took 103 s (an empty password tries the MAC twice) before "PKCS #12 data is
// broken". sckey opens each in a child process killed after 5 s of CPU; each is refused
// before its derivations with the bound named, in well under 3 s of CPU (the start of an
// ASan build's process included), bare with an empty password and behind the wallet
// wrapper.
struct TWorkCase {
    const char* Name;
    TBytes (*Make)();
    bool Wallet;  // behind the wallet wrapper too (where the password is not empty)
};

const TWorkCase WorkCases[] = {
    {"MD2MacAtTenMillion",
     [] { return PfxWithMac(DataContent(Tlv(0x30, {})), OidMD2, 10'000'000, TBytes(16, 0x44)); }, true},
    // One try of the MAC fits in the bound, the second try of an empty password does not.
    {"MD2MacTriedTwice",
     [] { return PfxWithMac(DataContent(Tlv(0x30, {})), OidMD2, 300'000, TBytes(16, 0x44)); }, false},
    {"PBES1MD2ContentAtTenMillion",
     [] { return Pfx(EncryptedContent(PbeMD2DES(10'000'000), TBytes(16, 0x55))); }, true},
    // Each key fits in the bound, the three together do not.
    {"ThreeMD2KeysAt200000",
     [] {
         return Pfx(DataContent(Tlv(0x30, Repeat(ShroudedKeyBag(PbeMD2DES(200'000), TBytes(16, 0x66)), 3))));
     },
     true},
    // PBKDF2 over SHA-512 costs about 10 times one SHA-1 iteration.
    {"PBES2SHA512KeyAtTenMillion",
     [] {
         return Pfx(
             DataContent(Tlv(0x30, ShroudedKeyBag(PBES2(OidHmacSHA512, 10'000'000), TBytes(64, 0x33)))));
     },
     true},
};

class DerivationWork : public testing::TestWithParam<TWorkCase> {};

TEST_P(DerivationWork, RefusedBeforeDerivingWithTheBoundNamed) {
    const TWorkCase& c = GetParam();
    const TBytes container = c.Make();
    for (const bool wallet : {false, true}) {
        if (wallet && !c.Wallet) {
            continue;
        }
        SCOPED_TRACE(wallet ? "behind the wallet wrapper" : "bare, empty password");
        TScratchDir dir;
        WriteFileBytes(dir.File("cwallet.sso"), wallet ? BehindWallet(container) : container);
        const TSckeyRun run = wallet ? RunSckey("wallet", dir.Path(), "", 5)
                                     : RunSckey("pkcs12", dir.File("cwallet.sso"), "", 5);
        EXPECT_EQ(run.Exit, 1);
        EXPECT_EQ(run.Error, "sckey: " + DerivationBoundError);
        EXPECT_GE(run.CpuSeconds, 0);
        EXPECT_LT(run.CpuSeconds, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(PKCS12, DerivationWork, testing::ValuesIn(WorkCases),
                         [](const testing::TestParamInfo<TWorkCase>& info) {
                             return std::string(info.param.Name);
                         });

// MD2 and PBES1 stay readable at the counts their writers used, and much derivation over fast
// hashes stays within the bound: openssl's defaults (PBES2 and a SHA-256 MAC at 2,048) and
// -legacy files, three PBES2 keys at 2,000,000 iterations with a MAC at 2,000,000 (about 1 s
// of CPU in a Release build), and a container of an MD2 MAC and certificates under
// pbeWithMD2AndDES-CBC at 2,048 (written here: no peer writes MD2 any more).
TBytes MD2Container(uint32_t count) {
    const TBytes leaf = ReadFileBytes(test::SourceDir() + "/tests/data/pkcs12/leaf.der");
    const TBytes value = Tlv(0x30, Cat({Tlv(0x06, OidX509Certificate), Tlv(0xA0, Tlv(0x04, leaf))}));
    const TBytes certificates = Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, OidCertBag), Tlv(0xA0, value)})));
    // pbeWithMD2AndDES-CBC: key and IV from the bytes-to-key over MD2, the PKCS#5 fill.
    TSecureBytes body(certificates.begin(), certificates.end());
    const size_t fill = 8 - body.size() % 8;
    body.insert(body.end(), fill, static_cast<uint8_t>(fill));
    const int iterations = static_cast<int>(count);
    const TSecureBytes derived =
        TScKeyDerivationProcessor::BytesToKey(haMD2, "pw", Salt, 16, iterations, false);
    auto cipher = CipherFactory::CreateCipherEx(sa_DES, cmCBC);
    cipher->SetKey(std::span<const uint8_t>(derived).first(8));
    cipher->SetIV(std::span<const uint8_t>(derived).subspan(8, 8));
    cipher->EncodeInPlace(body);
    const TBytes blocks = EncryptedContent(PbeMD2DES(count), TBytes(body.begin(), body.end()));
    // The MAC: the PKCS#12 derivation and HMAC over MD2.
    const TSecureBytes macKey =
        TScKeyDerivationProcessor::PKCS12KDF(haMD2, "pw", Salt, kpMacKey, iterations, 16);
    THMAC mac(CipherFactory::CreateHash(haMD2), macKey);
    return PfxWithMac(blocks, OidMD2, count, mac.ComputeHash(Tlv(0x30, blocks)));
}

TEST(PKCS12Limits, DerivationWithinTheBoundOpens) {
    const std::string data = test::SourceDir() + "/tests/data/pkcs12/";
    const struct {
        std::string Name;
        TBytes Container;
        size_t Keys;
        size_t Certificates;
    } rows[] = {
        {"default.p12", ReadFileBytes(data + "default.p12"), 1, 2},
        {"legacy.p12", ReadFileBytes(data + "legacy.p12"), 1, 2},
        {"pbes2-2m.p12", ReadFileBytes(data + "pbes2-2m.p12"), 3, 1},
        {"MD2 at 2,048", MD2Container(2'048), 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScPKCS12Processor processor;
        processor.ImportFromBytes(row.Container, "pw");
        EXPECT_EQ(processor.KeyBags().size(), row.Keys);
        ASSERT_EQ(processor.CertificateBags().size(), row.Certificates);
        EXPECT_EQ(static_cast<const TScCertificate&>(*processor.CertificateBags()[0].Item).GetHasPrivateKey(),
                  row.Keys > 0);
    }
}

// Containers past 64 MiB are refused before a byte of them is read (a sparse file: nothing
// is allocated for it).
TEST(PKCS12Limits, InputOverTheBoundIsRefusedUnread) {
    TScratchDir dir;
    const std::string file = dir.File("big.p12");
    {
        std::ofstream out(file, std::ios::binary);
    }
    std::filesystem::resize_file(file, TScPKCS12Processor::MaxInputSize + 1);
    TScPKCS12Processor processor;
    try {
        processor.ImportFromFile(file, "pw");
        FAIL() << "opened";
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongPKCS12Context);
        EXPECT_NE(e.Message().find("larger than"), std::string::npos) << e.Message();
    }
}

}  // namespace
}  // namespace halvik
