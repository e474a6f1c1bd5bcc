// Revocation lists over the fixtures of tests/data/certs/crl (make-crls.sh): reading and
// the malformed rows, the revocation check of chain verification with a CRL source that
// serves fixture files by address, delta and indirect CRLs, and the rule that a chain
// which fails requests no CRL.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificateChain.h"
#include "tests/security/CRLRevocationRows.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

using test::CertsFixtureTime;
using test::ErrorCodeOf;
using test::LoadChain;
using test::StatusText;

const std::string Url = "http://127.0.0.1/";

// A file that cannot be opened gives an empty vector and no error here, so a misspelt fixture name
// only shows when the bytes are parsed or compared.
std::vector<uint8_t> ReadCRLFile(const std::string& name) {
    std::ifstream in(test::CertsDir() + "/crl/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns a new object on every call. Tests rely on this to get a CRL whose entries nothing has
// read yet.
std::shared_ptr<TScCRL> LoadCRL(const std::string& name) {
    auto crl = TScCRL::Create();
    crl->ImportFrom(ReadCRLFile(name));
    return crl;
}

// Names go from the leaf towards the root, the order VerifyChain is given throughout; "crl-leaf"
// becomes the path "crl/crl-leaf".
std::vector<std::shared_ptr<TScCertificate>> CRLChain(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) {
        paths.push_back("crl/" + name);
    }
    return LoadChain(paths);
}

// Serves fixture CRLs by the file name at the end of the address and logs every request.
struct TFixtureSource {
    std::map<std::string, std::shared_ptr<TScCRL>> Files;  // "inter.crl" -> CRL
    // One item per call of the event, in call order, so a test can compare the whole sequence.
    std::vector<std::string> Requests;

    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place for as long as the event is in use.
    TScObtainCRLEvent Event() {
        return [this](const TScCertificate&, const TScCertificate&, const TScGeneralNames& names, bool update,
                      std::shared_ptr<TScCRL>& crl) {
            const std::string& address = names.GetName(0).Value();
            Requests.push_back(address + (update ? " update" : ""));
            const auto found = Files.find(address.substr(Url.size()));
            if (found != Files.end()) {
                crl = found->second;
            }
        };
    }
};

// --- reading --------------------------------------------------------------------------------

TEST(CRL, ReadsPemAndDerAndRoundTrips) {
    const auto crl = LoadCRL("inter.crl");  // PEM from openssl ca -gencrl
    EXPECT_EQ(crl->GetVersion(), 2);
    EXPECT_EQ(crl->GetIssuer(), "Halvik CRL Intermediate");
    EXPECT_TRUE(crl->HasNextUpdate());
    EXPECT_EQ(ScDateTimeToUnix(crl->GetNextUpdate()), 2019686400);  // 2034-01-01
    const auto& entries = crl->GetRevokedCertificates();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].SerialNumber, "1001");
    const auto* reason = entries[0].Extensions->FindExtension<TScCRLReasonCodeExtension>();
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->Reason(), crKeyCompromise);

    const std::vector<uint8_t> der = crl->ExportTo(cfCER);
    const std::vector<uint8_t> pem = crl->ExportTo(cfPEM);
    auto fromDer = TScCRL::Create();
    fromDer->ImportFrom(der);
    EXPECT_EQ(fromDer->ExportTo(cfPEM), pem);
    // The shorter "CRL" label reads too.
    std::string text(pem.begin(), pem.end());
    // Keeps the first word with its space and puts "CRL" after it: "BEGIN X509 CRL" becomes "BEGIN
    // CRL" and "END X509 CRL" becomes "END CRL". Both lines have to change, or the labels would no
    // longer pair up.
    for (const std::string_view marker : {"BEGIN X509 CRL", "END X509 CRL"}) {
        const size_t at = text.find(marker);
        text.replace(at, marker.size(), std::string(marker.substr(0, marker.find(' ') + 1)) + "CRL");
    }
    auto fromShortLabel = TScCRL::Create();
    fromShortLabel->ImportFrom(std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(fromShortLabel->ExportTo(cfCER), der);

    // A CRL that was created but never filled has nothing to export and raises instead of
    // returning empty output.
    EXPECT_EQ(ErrorCodeOf([] { TScCRL::Create()->ExportTo(cfPEM); }), seCRLNotReady);
    EXPECT_EQ(ErrorCodeOf([&] { fromDer->Assign(*test::LoadCert("crl/crl-leaf")); }), seAssignError);
    // The refused assignment of a certificate must leave the target's earlier contents intact,
    // byte for byte.
    EXPECT_EQ(fromDer->ExportTo(cfCER), der);
}

TEST(CRL, MalformedListsEndInCleanErrors) {
    // The export gives plain DER whatever form the fixture file has, so the byte edits below work
    // on the encoding itself.
    const std::vector<uint8_t> good = LoadCRL("base-hold.crl")->ExportTo(cfCER);
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    // The outer SEQUENCE in indefinite form, closed by an end-of-contents pair.
    ASSERT_EQ(good[1], 0x82);
    std::vector<uint8_t> indefinite = {0x30, 0x80};
    // The byte 0x82 at index 1 announces a length held in two more bytes, so the outer header is 4
    // bytes long: tag, 0x82 and the two length bytes. Skipping those 4 leaves the contents, which
    // go behind the new header 30 80.
    indefinite.insert(indefinite.end(), good.begin() + 4, good.end());
    indefinite.insert(indefinite.end(), {0, 0});

    struct TRow {
        const char* Name;
        std::vector<uint8_t> Data;
        int AtImport;      // the code SetRawData raises, or -1
        int AtExtensions;  // the code GetExtensions raises (every time), or -1
    };
    const TRow rows[] = {
        {"trailing byte", trailing, seWrongCRLContext, -1},
        {"indefinite length", indefinite, seWrongCRLContext, -1},
        {"empty", {}, seWrongCRLContext, -1},
        {"v1 with extensions", ReadCRLFile("mal-v1-extensions.der"), seWrongCRLContext, -1},
        {"duplicate extension", ReadCRLFile("mal-duplicate-extension.der"), -1, seWrongExtensionData},
        {"IDP BOOLEAN 01", ReadCRLFile("mal-idp-boolean.der"), -1, seWrongExtensionData},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto crl = TScCRL::Create();
        EXPECT_EQ(ErrorCodeOf([&] { crl->SetRawData(row.Data); }), row.AtImport);
        // A list refused at import must not count as ready, and there is nothing further to ask of
        // it. The other rows import without error because their fault lies in the extensions,
        // which are only decoded on request.
        if (row.AtImport != -1) {
            EXPECT_FALSE(crl->GetReady());
            continue;
        }
        // The second attempt shows that a failed decoding is not remembered as a finished one:
        // GetExtensions must raise again, not hand out an empty or half-filled set.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(ErrorCodeOf([&] { crl->GetExtensions(); }), row.AtExtensions);
        }
    }
}

TEST(CRL, DistributionPointExtensionsOfTheLeaf) {
    const auto leaf = test::LoadCert("crl/crl-leaf");
    const auto* points = leaf->GetExtensions().FindExtension<TScCertCRLDistributionPointsExtension>();
    ASSERT_NE(points, nullptr);
    ASSERT_EQ(points->Points().size(), 1u);
    EXPECT_EQ(points->Points()[0].DistributionPoint.GetName(0).Value(), Url + "inter.crl");
    // Zero means that the point names no reasons, so it is not limited to some of them.
    EXPECT_EQ(points->Points()[0].Reasons, 0);
    // Searching backwards from position 0 can only match at the very start, so this tests a prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(points->GetText().rfind("[1]CRL Distribution Point \r\nDistribution Point Name: \r\n", 0), 0u);
    // The freshest CRL extension is its own class, not found as its parent.
    const auto* freshest = leaf->GetExtensions().FindExtension<TScCertFreshestCRLExtension>();
    ASSERT_NE(freshest, nullptr);
    EXPECT_EQ(freshest->Points()[0].DistributionPoint.GetName(0).Value(), Url + "delta.crl");
}

TEST(CRL, CRLNumbersCompareAsIntegers) {
    struct TRow {
        const char* A;
        const char* B;
        int Expected;
    };
    // The strings are hexadecimal two's complement integers of any length, so neither text order
    // nor length decides. "FF" is -1 and sorts below "00", while "00FF" is 255 and sorts above
    // "7F", which is 127. "0100" against "FF" compares 256 with -1, and "0080" against "0100"
    // compares 128 with 256.
    const TRow rows[] = {{"0A", "0B", -1}, {"0100", "FF", 1}, {"00FF", "7F", 1},
                         {"10", "10", 0},  {"FF", "00", -1},  {"0080", "0100", -1}};
    for (const TRow& row : rows) {
        EXPECT_EQ(CompareCRLNumbers(row.A, row.B), row.Expected) << row.A << " vs " << row.B;
    }
}

// The answer and its reason come from the same index whether or not the entries were read
// first: an indirect CRL's entry for another CA's certificate never revokes ours, and a hold
// keeps its reason.
TEST(CRL, IsRevokedAnswersTheSameBeforeAndAfterTheEntriesAreRead) {
    struct TRow {
        const char* CRL;
        const char* Certificate;
        bool Revoked;
        TScCRLReason Reason;  // when revoked
    };
    // IsRevoked reports that an entry applies, whatever its reason. The removal entry of
    // delta-remove.crl therefore answers true with crRemoveFromCRL, and a caller has to look at
    // the reason to tell a lifted hold from a revocation.
    const TRow rows[] = {
        {"inter.crl", "crl-leaf-revoked", true, crKeyCompromise},
        {"inter.crl", "crl-leaf", false, crUnspecified},
        {"root.crl", "crl-inter-revoked", true, crCACompromise},
        {"base-hold.crl", "crl-leaf", true, crCertificateHold},
        {"delta-remove.crl", "crl-leaf", true, crRemoveFromCRL},
        {"indirect-other.crl", "crl-leaf", false, crUnspecified},
        {"indirect-ours.crl", "crl-leaf", true, crSuperseded},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.CRL) + " / " + row.Certificate);
        const auto certificate = test::LoadCert("crl/" + std::string(row.Certificate));
        for (const bool entriesFirst : {false, true}) {
            SCOPED_TRACE(entriesFirst ? "entries read first" : "fresh CRL");
            // Loaded anew for both passes; a shared object would carry the entries read in one
            // pass into the other.
            const auto crl = LoadCRL(row.CRL);
            if (entriesFirst) {
                crl->GetRevokedCertificates();
            }
            // The second question meets whatever state the first one left in the CRL and must get
            // the same answer.
            for (int ask = 0; ask < 2; ++ask) {
                // Starts with a reason that no row expects, so an IsRevoked that returns true
                // without setting the reason fails the comparison.
                TScCRLReason reason = crAACompromise;
                EXPECT_EQ(crl->IsRevoked(*certificate, reason), row.Revoked);
                if (row.Revoked) {
                    EXPECT_EQ(reason, row.Reason);
                }
            }
        }
    }
}

// --- the revocation check -------------------------------------------------------------------

class RevocationRows : public testing::TestWithParam<test::TRevocationRow> {};

// Every row runs twice on new CRL objects, once with the entries untouched and once with them
// already read, and both runs must give the row's status set. The sets are compared as text so
// that a failure shows the flag names.
TEST_P(RevocationRows, VerdictMatchesTheRow) {
    const test::TRevocationRow& row = GetParam();
    TScFixedClock clock(CertsFixtureTime);
    // The verdict may not depend on whether the entries were read before.
    for (const bool entriesFirst : {false, true}) {
        SCOPED_TRACE(entriesFirst ? "entries read first" : "fresh CRLs");
        TFixtureSource source;
        for (const auto& [address, file] : row.Files) {
            // The key is the name in the requested address and the value is the fixture served for
            // it. The two may differ, which lets a row put an unsuitable list behind an ordinary
            // address.
            source.Files[address] = LoadCRL(file);
            if (entriesFirst) {
                source.Files[address]->GetRevokedCertificates();
            }
        }
        TScCertificateStatusSet status = 0;
        TScCertificateChain::VerifyChain(source.Event(), CRLChain(row.Chain), status);
        EXPECT_EQ(StatusText(status), StatusText(row.Expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Certs, RevocationRows, testing::ValuesIn(test::RevocationTable()),
                         [](const testing::TestParamInfo<test::TRevocationRow>& info) {
                             return info.param.Name;
                         });

TEST(CRLCheck, AChainThatFailsRequestsNoCRL) {
    TScFixedClock clock(CertsFixtureTime);
    struct TRow {
        const char* Name;
        std::vector<std::string> Chain;
    };
    // The three chains break in different places: the first stops before the root, the second has
    // an intermediate that did not issue the leaf, and the third puts an end certificate in the
    // issuer's place.
    const TRow rows[] = {
        {"no anchor", {"crl-leaf", "crl-inter"}},
        {"wrong issuer", {"crl-leaf", "crl-inter-revoked", "crl-root"}},
        {"leaf as issuer", {"crl-leaf", "crl-leaf-revoked", "crl-root"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TFixtureSource source;
        TScCertificateStatusSet status = 0;
        TScCertificateChain::VerifyChain(source.Event(), CRLChain(row.Chain), status);
        EXPECT_NE(status, 0);
        // The streamed text is evaluated only when the check fails, and then the list has a first
        // element; calling front() on an empty vector would be undefined.
        EXPECT_TRUE(source.Requests.empty()) << source.Requests.front();
    }
    // One link alone reaches no anchor either.
    TFixtureSource source;
    TScCertificateStatusSet status = 0;
    const auto chain = CRLChain({"crl-leaf", "crl-inter"});
    // The issuer is passed in, but the status starts at 0, so nothing has vouched for that issuer
    // and the revocation step must not start.
    TScCertificateChain::VerifyCertificate(*chain[0], source.Event(), chain[1].get(), status);
    EXPECT_TRUE(source.Requests.empty());
}

TEST(CRLCheck, AnchorSideFirstAndStaleCRLsAskedAgain) {
    TScFixedClock clock(CertsFixtureTime);
    TFixtureSource source;
    source.Files["root.crl"] = LoadCRL("root.crl");
    // The expired list is also the answer to the repeated request, so the test shows that the
    // check asks once more and then goes on instead of looping.
    source.Files["inter.crl"] = LoadCRL("inter-expired.crl");
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source.Event(), CRLChain({"crl-leaf", "crl-inter", "crl-root"}), status);
    // The intermediate is checked against the root's list before the leaf is checked against the
    // intermediate's. The delta address comes last, after its base list, and has no fixture here.
    const std::vector<std::string> expected = {Url + "root.crl", Url + "inter.crl", Url + "inter.crl update",
                                               Url + "delta.crl"};
    EXPECT_EQ(source.Requests, expected);
}

TEST(CRLCheck, ASourceThatRaisesCountsAsNoCRL) {
    TScFixedClock clock(CertsFixtureTime);
    // Throws on every call. The exception must stay inside VerifyChain and turn into the same
    // status as a source that finds nothing.
    const TScObtainCRLEvent raising = [](const TScCertificate&, const TScCertificate&, const TScGeneralNames&,
                                         bool, std::shared_ptr<TScCRL>&) { throw EScError(seNotAvailable); };
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(raising, CRLChain({"crl-leaf", "crl-inter", "crl-root"}), status);
    EXPECT_EQ(StatusText(status), "csCRLNotFound");
    const auto chain = CRLChain({"crl-leaf", "crl-inter"});
    // A direct call without any source is a caller's mistake, not a missing list, so it raises
    // instead of setting a status flag.
    EXPECT_EQ(
        ErrorCodeOf([&] { TScCertificateChain::CheckRevocation(*chain[0], nullptr, *chain[1], status); }),
        seInvalidInputArgs);
}

TEST(CRLCheck, EcdsaSignedCRLVerifies) {
    TScFixedClock clock(CertsFixtureTime);
    TFixtureSource source;
    // Only this one list is on offer and the chain still comes out valid, so nothing else is
    // needed for the two certificates.
    source.Files["ec.crl"] = LoadCRL("ec.crl");
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source.Event(), CRLChain({"crl-leaf-ec", "crl-ec-ca"}), status);
    EXPECT_EQ(StatusText(status), "valid");
    EXPECT_TRUE(LoadCRL("ec.crl")->VerifySignature(*test::LoadCert("crl/crl-ec-ca")));
    // A key of another algorithm gives a plain false; VerifySignature must not raise for it.
    EXPECT_FALSE(LoadCRL("ec.crl")->VerifySignature(*test::LoadCert("crl/crl-dsa-ca")));
}

TEST(CRLCheck, DsaSignedCRLVerifies) {
    const auto crl = LoadCRL("dsa.crl");
    const auto ca = test::LoadCert("crl/crl-dsa-ca");
    EXPECT_TRUE(crl->VerifySignature(*ca));
    EXPECT_FALSE(LoadCRL("inter.crl")->VerifySignature(*ca));
}

// --- the storage, cache and download source -------------------------------------------------

// A scratch cache folder, removed with its files.
struct TScratchDir {
    std::filesystem::path Path;
    // mkdtemp replaces the six X characters in place, so it needs a writable string. It creates
    // only the outer folder; the "CRL" folder below it is left to the storage under test.
    TScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvik-crl-XXXXXX").string();
        Path = ::mkdtemp(pattern.data());
    }
    ~TScratchDir() { std::filesystem::remove_all(Path); }
    // The cache's files but the writers' lock file.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        // Throws if the "CRL" folder does not exist yet. The order of the names is unspecified, so
        // callers compare the count or a list with a single name.
        for (const auto& entry : std::filesystem::directory_iterator(Path / "CRL")) {
            if (entry.path().filename() != ".lock") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
};

// Answers each download with the next fixture of its script (the last one repeats).
struct TScriptedDownloads {
    // The script must hold at least one name, because the index computed for a download has no
    // valid value for an empty one.
    explicit TScriptedDownloads(std::vector<std::string> script) : Script(std::move(script)) {}
    std::vector<std::string> Script;
    std::vector<std::string> Requests;
    TScCRLDownloader Downloader() {
        return [this](const std::string& url, const TScCRLDownloadLimits&, const TProxyOptions*) {
            Requests.push_back(url);
            // The request is already logged here, so the count starts at 1. With three names,
            // request 1 takes index 0, request 3 takes index 2, and request 4 takes min(4, 3) - 1
            // = 2 again.
            return LoadCRL(Script[std::min(Requests.size(), Script.size()) - 1])->ExportTo(cfCER);
        };
    }
};

// Runs the same three-certificate chain each time, so differences between two calls come from the
// source and what it has stored.
TScCertificateStatusSet VerifyLeafWith(const TScCRLSource& source) {
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source.Event(), CRLChain({"crl-leaf", "crl-inter", "crl-root"}), status);
    return status;
}

TEST(CRLSource, CacheIsWrittenReusedAndReplacedAfterExpiry) {
    TScFixedClock clock(CertsFixtureTime);
    TScratchDir dir;
    TScriptedDownloads downloads{{"root.crl", "inter-expired.crl", "inter-empty.crl"}};
    TScCRLSource source;
    source.Cache = TScFileStorage::CRLCache((dir.Path / "CRL").string());
    source.Downloader = downloads.Downloader();
    // The root's point downloads root.crl; the leaf's gets an expired CRL, then a fresh one.
    // The delta point answers with the fresh CRL too, which is no delta: not valid.
    EXPECT_EQ(StatusText(VerifyLeafWith(source)), "csCRLIsNotValid");
    const std::string interName = TScCRLSource::GetCacheItemName(Url + "inter.crl") + ".crl";
    auto cachedBytes = [&] {
        std::ifstream in(dir.Path / "CRL" / interName, std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function named data.
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        return data;
    };
    // The downloader delivers DER and the cache file holds PEM, so the expected bytes are exported
    // as PEM. They are those of the second answer, which shows that the expired list did not stay
    // in the file.
    EXPECT_EQ(cachedBytes(), LoadCRL("inter-empty.crl")->ExportTo(cfPEM));
    // The file must be readable and writable by its owner alone, so the mode may not depend on the
    // umask of the process.
    EXPECT_EQ(std::filesystem::status(dir.Path / "CRL" / interName).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const size_t requests = downloads.Requests.size();
    EXPECT_EQ(requests, 4u);  // root, inter, inter again (expired), delta

    // A second check takes everything from the cache; the temporary files are gone.
    VerifyLeafWith(source);
    EXPECT_EQ(downloads.Requests.size(), requests);
    // One file for each of the three addresses. The delta address has one too, although its list
    // was no use as a delta.
    EXPECT_EQ(dir.Files().size(), 3u);
}

TEST(CRLSource, AnotherIssuersCRLIsNeverCached) {
    TScFixedClock clock(CertsFixtureTime);
    TScratchDir dir;
    // Every address answers with the root's CRL: right for the root's point, forged for the
    // leaf's (another issuer, next update 2034).
    TScriptedDownloads downloads{{"root.crl"}};
    TScCRLSource source;
    source.Cache = TScFileStorage::CRLCache((dir.Path / "CRL").string());
    source.Storage = std::make_shared<TScCRLList>();
    source.Downloader = downloads.Downloader();
    EXPECT_EQ(StatusText(VerifyLeafWith(source)), "csCRLNotFound");
    EXPECT_EQ(dir.Files(),
              std::vector<std::string>{TScCRLSource::GetCacheItemName(Url + "root.crl") + ".crl"});
    // The storage follows the same rule as the cache: it takes the root's list and not the one
    // with the wrong issuer.
    EXPECT_EQ(source.Storage->GetCount(), 1u);
    const size_t first = downloads.Requests.size();
    VerifyLeafWith(source);
    // The root's CRL comes from the cache; the leaf's point is asked for again.
    EXPECT_EQ(downloads.Requests.size(), first + 1);
    EXPECT_EQ(downloads.Requests.back(), Url + "inter.crl");
}

// A file storage's CRL list as the source's storage: downloads are stored there, and a
// source on a fresh storage of the same folder checks without downloading.
TEST(CRLSource, AFileStoragesCRLListServesAsTheStorage) {
    TScFixedClock clock(CertsFixtureTime);
    TScratchDir dir;
    TScriptedDownloads downloads{{"root.crl", "inter-empty.crl"}};
    auto storage = TScFileStorage::Create();
    storage->SetPath((dir.Path / "CRL").string());
    TScCRLSource source;
    source.Storage = storage->GetCRLs();
    source.Downloader = downloads.Downloader();
    const std::string status = StatusText(VerifyLeafWith(source));
    const size_t requests = downloads.Requests.size();
    ASSERT_GE(storage->GetCRLs()->GetCount(), 2u);
    // The list files a CRL under the name derived from its download address, so it can be found
    // again without knowing the issuer.
    EXPECT_NE(storage->GetCRLs()->FindCRL(TScCRLSource::GetCacheItemName(Url + "inter.crl")), nullptr);
    EXPECT_EQ(dir.Files().size(), storage->GetCRLs()->GetCount());

    auto fresh = TScFileStorage::Create();
    // A second storage object on the same folder shares no memory with the first, so what it finds
    // must have come from the files.
    fresh->SetPath((dir.Path / "CRL").string());
    TScCRLSource offline;
    offline.Storage = fresh->GetCRLs();
    offline.AllowDownload = false;
    // Compared with the first run's verdict, not a fixed one: what matters is that the stored
    // lists lead to the same result as the downloaded ones.
    EXPECT_EQ(StatusText(VerifyLeafWith(offline)), status);
    EXPECT_EQ(downloads.Requests.size(), requests);
}

// Two processes, each with its own storage on one cache folder, refresh one address in a
// loop, alternating two CRLs. Every read between the writes finds a whole entry.
TEST(CRLSource, TwoProcessesRefreshingOneAddressNeverSeeTheEntryMissingOrPartial) {
    TScFixedClock clock(CertsFixtureTime);
    TScratchDir dir;
    const std::string cacheDir = (dir.Path / "CRL").string();
    const auto chain = CRLChain({"crl-leaf", "crl-inter", "crl-root"});
    // Takes a copy of the name in the leaf's first distribution point, so both sources are asked
    // for the address that verification would use.
    const TScGeneralNames names = chain[0]
                                      ->GetExtensions()
                                      .FindExtension<TScCertCRLDistributionPointsExtension>()
                                      ->Points()[0]
                                      .DistributionPoint;
    // These are the only two contents the entry may ever have, in PEM because that is what the
    // cache writes.
    const std::vector<uint8_t> first = LoadCRL("inter.crl")->ExportTo(cfPEM);
    const std::vector<uint8_t> second = LoadCRL("inter-empty.crl")->ExportTo(cfPEM);
    const std::filesystem::path entry =
        dir.Path / "CRL" / (TScCRLSource::GetCacheItemName(Url + "inter.crl") + ".crl");

    // One refresh loop; returns the number of faults seen.
    auto run = [&](int rounds) {
        TScCRLSource writer;
        writer.Cache = TScFileStorage::CRLCache(cacheDir);
        int download = 0;
        writer.Downloader = [&](const std::string&, const TScCRLDownloadLimits&, const TProxyOptions*) {
            // Odd downloads give inter.crl and even ones inter-empty.crl, so each refresh changes
            // the file's contents and a mix of old and new bytes would match neither.
            return LoadCRL(++download % 2 != 0 ? "inter.crl" : "inter-empty.crl")->ExportTo(cfCER);
        };
        TScCRLSource reader;
        reader.Cache = writer.Cache;
        reader.AllowDownload = false;
        int faults = 0;
        for (int i = 0; i < rounds; ++i) {
            std::shared_ptr<TScCRL> crl;
            // The update flag asks for a newer list although the cached one is still current;
            // without it the entry would be written once and the loop would race over nothing.
            writer.Obtain(*chain[0], *chain[1], names, true, crl);
            faults += crl == nullptr;
            std::ifstream in(entry, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            // A missing file reads as no bytes, which matches neither list, so this one comparison
            // catches both an absent and a partly written entry.
            faults += bytes != first && bytes != second;
            reader.Obtain(*chain[0], *chain[1], names, false, crl);
            faults += crl == nullptr;
        }
        return faults;
    };
    ASSERT_EQ(run(1), 0);  // the entry exists before the race starts

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor destroys dir,
    // which would delete the folder while the parent still uses it.
    if (child == 0) {
        ::_exit(run(60) == 0 ? 0 : 1);
    }
    EXPECT_EQ(run(60), 0);
    int status = 0;
    // The child has to be finished before the folder is listed, as its temporary files could still
    // be there while it runs.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's result reaches the parent only through its exit code, 0 for no faults. WIFEXITED
    // comes first because the code means nothing if a signal ended the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Only the entry is left: no temporary file survives.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{entry.filename().string()});
}

TEST(CRLSource, WithoutHomeThereIsNoFileCache) {
    const char* saved = std::getenv("HOME");
    // Copied before the environment changes, since the text returned by getenv may be overwritten
    // or released by setenv and unsetenv.
    const std::string home = saved != nullptr ? saved : "";
    ::unsetenv("HOME");
    EXPECT_EQ(TScCRLSource::DefaultCacheDir(), "");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(TScCRLSource::DefaultCacheDir(), "");
    // An unusable home gives no cache object at all, so callers of CRLCache have to expect null.
    EXPECT_EQ(TScFileStorage::CRLCache(), nullptr);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(TScCRLSource::DefaultCacheDir(), "/home/someone/CRL");
    // Only the pointer is compared, not the text behind it. It tells an unset HOME from an empty
    // one, so each is restored as it was.
    if (saved != nullptr) {
        ::setenv("HOME", home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }

    TScFixedClock clock(CertsFixtureTime);
    TScriptedDownloads downloads{{"root.crl", "inter-empty.crl"}};
    TScCRLSource source;
    source.Downloader = downloads.Downloader();
    VerifyLeafWith(source);
    // This is the path that an empty home joined with the folder name would give.
    EXPECT_FALSE(std::filesystem::exists("/CRL"));
}

TEST(CRLSource, CacheNamesAndAddressesWithoutDownload) {
    const std::string name = TScCRLSource::GetCacheItemName("http://a.example/x.crl");
    EXPECT_EQ(name.size(), 40u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The name depends on the exact spelling of the address: a capital letter in the host gives
    // another cache entry, even though host names ignore case.
    EXPECT_NE(name, TScCRLSource::GetCacheItemName("http://A.example/x.crl"));
    // Without downloads the source falls through to the fallback.
    TScFixedClock clock(CertsFixtureTime);
    TScCRLSource source;
    source.AllowDownload = false;
    TFixtureSource fallback;
    fallback.Files = {{"root.crl", LoadCRL("root.crl")}, {"inter.crl", LoadCRL("inter-empty.crl")}};
    source.Fallback = fallback.Event();
    EXPECT_EQ(StatusText(VerifyLeafWith(source)), "valid");
    // The requests are for the root's list, the intermediate's and the delta. The delta has no
    // fixture here, so its absence alone does not spoil a valid verdict.
    EXPECT_EQ(fallback.Requests.size(), 3u);
}

}  // namespace
}  // namespace halvik
