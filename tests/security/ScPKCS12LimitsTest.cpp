// Hostile PKCS#12 containers made here: many bags, many empty content blocks, one huge bag,
// each also behind the wallet wrapper, and a large container of many certificates. Each
// opens or fails with a clear error, and opening one of a megabyte or more grows the peak
// memory of the process that opens it (sckey, in a child process) by at most 20 times the
// file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>

#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keystore/ODBCSsoStorage.h"
#include "security/keystore/ScPKCS12Processor.h"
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

// The container behind the wrapper of the checked-in wallet (its password opens nothing
// here: the hostile containers are neither encrypted nor MAC'd).
TBytes BehindWallet(const TBytes& container) {
    const TBytes wallet = ReadFileBytes(WalletDir() + "/cwallet.sso");
    constexpr size_t WrapperSize = 13 + 16 + 16;  // header, key and password block ("!" variant)
    TBytes out(wallet.begin(), wallet.begin() + WrapperSize);
    out.insert(out.end(), container.begin(), container.end());
    return out;
}

// --- the cases -------------------------------------------------------------------------------

struct THostileCase {
    const char* Name;
    TBytes (*Make)(size_t size);
    const char* Error;  // the error's text; nullptr: the container opens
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
        TScratchDir dir;
        WriteFileBytes(dir.File("cwallet.sso"), wallet ? BehindWallet(container) : container);
        std::string error;
        size_t secrets = 0;
        try {
            if (wallet) {
                auto storage = TODBCSsoFileStorage::Create();
                storage->SetLocation(dir.Path());
                storage->GetKeys();
            } else {
                TScPKCS12Processor processor;
                processor.ImportFromFile(dir.File("cwallet.sso"), "");
                secrets = processor.SecretBags().size();
                if (secrets == 1) {
                    EXPECT_EQ(processor.SecretBags()[0].Value.size(), 2'000'000u);
                }
            }
        } catch (const EScError& e) {
            error = e.Message();
            EXPECT_EQ(e.ErrorCode(), seWrongPKCS12Context);
        }
        if (c.Error != nullptr) {
            EXPECT_EQ(error, c.Error);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(secrets, wallet ? 0u : 1u);
        }
    }
}

// Peak memory (KB) of sckey opening a container and its exit code; Peak -1 when it did not
// run. A small python process starts it: a process forked from this one would count this
// one's pages too. The allocator's quarantine of the sanitizers is turned off, so that freed
// trees do not count.
struct TSckeyRun {
    long Peak = -1;
    int Exit = -1;
};

TSckeyRun RunSckey(const std::string& command, const std::string& argument) {
    const std::string line =
        "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0 SCKEY_PASSWORD=pw /usr/bin/python3 -c '"
        "import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.returncode)' " +
        std::string(HALVIK_SCKEY) + " " + command + " '" + argument + "'";
    TSckeyRun run;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    if (std::fscanf(pipe, "%ld %d", &run.Peak, &run.Exit) != 2) {
        run = TSckeyRun{};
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

TEST_P(HostileContainers, PeakMemoryWithinTwentyTimesTheFile) {
    const THostileCase& c = GetParam();
    const long baseline = PeakKilobytes("pkcs12", test::SourceDir() + "/tests/data/pkcs12/default.p12");
    ASSERT_GT(baseline, 0) << "sckey did not run";
    for (const size_t size : {size_t{1'000'000}, size_t{2'500'000}}) {
        for (const bool wallet : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (wallet ? " behind the wallet wrapper" : " bare"));
            TScratchDir dir;
            const TBytes container = c.Make(size);
            WriteFileBytes(dir.File("cwallet.sso"), wallet ? BehindWallet(container) : container);
            const long peak = wallet ? PeakKilobytes("wallet", dir.Path()) : PeakKilobytes("pkcs12", dir.File("cwallet.sso"));
            ASSERT_GT(peak, 0);
            const long growthBytes = (peak - baseline) * 1024;
            EXPECT_LE(growthBytes, static_cast<long>(20 * container.size()))
                << "peak " << peak << " KB against " << baseline << " KB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PKCS12, HostileContainers, testing::ValuesIn(HostileCases),
                         [](const testing::TestParamInfo<THostileCase>& info) { return std::string(info.param.Name); });

// --- a large container of many certificates ----------------------------------------------

const TBytes OidKeyBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};   // ...12.10.1.1
const TBytes OidCertBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};  // ...12.10.1.3
const TBytes OidX509Certificate = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};  // ...9.22.1

// The octets of a DER element's header (identifier and length) at the start of der.
size_t HeaderSize(std::span<const uint8_t> der) {
    return der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
}

// Where the serial number's content octets lie in a certificate's DER.
std::pair<size_t, size_t> SerialNumberAt(std::span<const uint8_t> certificate) {
    size_t at = HeaderSize(certificate);                 // Certificate SEQUENCE
    at += HeaderSize(certificate.subspan(at));           // TBSCertificate SEQUENCE
    if (certificate[at] == 0xA0) {                       // [0] version
        at += HeaderSize(certificate.subspan(at)) + certificate[at + 1];
    }
    return {at + HeaderSize(certificate.subspan(at)), certificate[at + 1]};
}

// A container of one unencrypted RSA-2048 key (tests/data/pkcs12/signer.key) and count
// certificates of that key, each about 1.2 KB: one certificate made by openssl with long
// names, its serial number changed for each copy (nothing checks the signatures). Empty
// when openssl is missing.
TBytes ManyCertificates(size_t count, const TScratchDir& dir) {
    const std::string data = test::SourceDir() + "/tests/data/pkcs12";
    const std::string name(60, 'x');
    const std::string command = "openssl req -new -x509 -key " + data + "/signer.key -days 3650 -sha256 -subj "
                                "'/CN=bench certificate 000001/O=" + name + "/OU=" + name + "/L=" + name +
                                "' -addext subjectAltName=DNS:host1.example -outform DER -out " +
                                dir.File("one.der") + " 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in " +
                                data + "/signer.key -outform DER -out " + dir.File("key.der") + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    TBytes certificate = ReadFileBytes(dir.File("one.der"));
    const auto [serialAt, serialSize] = SerialNumberAt(certificate);
    TBytes bags = Tlv(0x30, Cat({Tlv(0x06, OidKeyBag), Tlv(0xA0, ReadFileBytes(dir.File("key.der")))}));
    for (size_t i = 0; i < count; ++i) {
        certificate[serialAt + serialSize - 1] = static_cast<uint8_t>(i);
        certificate[serialAt + serialSize - 2] = static_cast<uint8_t>(i >> 8);
        const TBytes value = Tlv(0x30, Cat({Tlv(0x06, OidX509Certificate), Tlv(0xA0, Tlv(0x04, certificate))}));
        const TBytes bag = Tlv(0x30, Cat({Tlv(0x06, OidCertBag), Tlv(0xA0, value)}));
        bags.insert(bags.end(), bag.begin(), bag.end());
    }
    return Pfx(DataContent(Tlv(0x30, bags)));
}

// The certificates take the memory here, not the reader: each one must stay a small
// multiple of its DER once read (openssl takes about 5x this file).
TEST(PKCS12Limits, ManyCertificatesPeakWithinTwentyTimesTheFile) {
    TScratchDir dir;
    const TBytes container = ManyCertificates(8500, dir);
    if (container.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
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
