#include "security/x509/ScCRLSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "base/CRFunctions.h"
#include "crypto/ScError.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

namespace {

// One lock per address, process-wide, so that every source and session of the process
// serialises lookup, download and replacement of one CRL. Entries are never removed (a
// process sees few CRL addresses).
std::shared_ptr<std::mutex> AddressLock(const std::string& name) {
    static std::mutex tableLock;
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    std::scoped_lock lock(tableLock);
    auto& entry = table[name];
    if (!entry) {
        entry = std::make_shared<std::mutex>();
    }
    return entry;
}

// The first http or https address among names (exact-case scheme).
std::string HttpAddress(const TScGeneralNames& names) {
    for (const TScGeneralName& name : names.Names()) {
        const std::string& value = name.Value();
        if (name.Kind() == TScGeneralNameKind::gnURL &&
            (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0)) {
            return value;
        }
    }
    return {};
}

TDateTime NextUpdateOrZero(const std::shared_ptr<TScCRL>& crl) {
    try {
        return crl ? crl->GetNextUpdate() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// A downloaded CRL fits the certificate that asked for it: it covers the point of the
// certificate whose names were asked for, and its issuer issued and signed it.
bool FitsRequest(const TScCRL& crl, const TScCertificate& sender, const TScCertificate& issuer,
                 const TScGeneralNames& names) {
    TScCRLDistributionPoint point;
    if (const auto* points = sender.GetExtensions().FindExtension<TScCertCRLDistributionPointsExtension>()) {
        for (const TScCRLDistributionPoint& own : points->Points()) {
            if (own.DistributionPoint.Equals(names)) {
                point = own;
            }
        }
    }
    if (point.DistributionPoint.GetCount() == 0) {
        point.DistributionPoint = names;  // a freshest CRL point
    }
    TScCertificateStatusSet status = 0;
    crl.CheckIssuer(issuer, status);
    return status == 0 && crl.MatchesDistributionPoint(sender, point);
}

}  // namespace

std::string TScCRLSource::GetCacheItemName(std::string_view url) {
    return BytesToHex(
        ComputeDigest(haSHA1, std::span(reinterpret_cast<const uint8_t*>(url.data()), url.size())));
}

std::string TScCRLSource::DefaultCacheDir() {
    const char* home = std::getenv("HOME");
    return home == nullptr || *home == '\0' ? std::string() : std::string(home) + "/CRL";
}

TScObtainCRLEvent TScCRLSource::Event() const {
    return [source = *this](const TScCertificate& sender, const TScCertificate& issuer,
                            const TScGeneralNames& names, bool update, std::shared_ptr<TScCRL>& crl) {
        source.Obtain(sender, issuer, names, update, crl);
    };
}

std::shared_ptr<TScCRL> TScCRLSource::LoadCacheFile(const std::string& name) const {
    if (CacheDir.empty()) {
        return nullptr;
    }
    const std::string path = CacheDir + "/" + name + ".crl";
    if (::access(path.c_str(), F_OK) != 0) {
        return nullptr;
    }
    auto crl = TScCRL::Create();
    crl->ImportFromFile(path);
    crl->SetName(name);
    return crl;
}

void TScCRLSource::StoreCacheFile(const std::string& name, const TScCRL& crl) const {
    if (CacheDir.empty()) {
        return;
    }
    static std::atomic<uint64_t> counter{0};
    const std::string path = CacheDir + "/" + name + ".crl";
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const std::vector<uint8_t> pem = crl.ExportTo(cfPEM);
    ::mkdir(CacheDir.c_str(), 0700);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pem.data()), static_cast<std::streamsize>(pem.size()));
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
    }
}

std::shared_ptr<TScCRL> TScCRLSource::Download(const std::string& url) const {
    auto crl = TScCRL::Create();
    const TProxyOptions* proxy = ProxyOptions.Hostname.empty() ? nullptr : &ProxyOptions;
    crl->ImportFrom(Downloader ? Downloader(url, Limits, proxy) : ScDownloadCRL(url, Limits, proxy));
    return crl;
}

void TScCRLSource::Obtain(const TScCertificate& sender, const TScCertificate& issuer,
                          const TScGeneralNames& names, bool update, std::shared_ptr<TScCRL>& crl) const {
    crl = nullptr;
    const std::string url = HttpAddress(names);
    if (!url.empty()) {
        const std::string name = GetCacheItemName(url);
        const std::shared_ptr<std::mutex> addressLock = AddressLock(name);
        std::scoped_lock lock(*addressLock);
        std::shared_ptr<TScCRL> cached;
        std::shared_ptr<TScCRL> stored;
        try {
            cached = LoadCacheFile(name);
        } catch (const std::exception&) {
        }
        try {
            stored = Storage ? Storage->FindCRL(name) : nullptr;
        } catch (const std::exception&) {
        }
        if (!update) {
            crl = NextUpdateOrZero(cached) > NextUpdateOrZero(stored) ? cached : stored ? stored : cached;
            if (crl) {
                return;
            }
        }
        if (AllowDownload) {
            try {
                std::shared_ptr<TScCRL> downloaded = Download(url);
                if (FitsRequest(*downloaded, sender, issuer, names)) {
                    StoreCacheFile(name, *downloaded);
                    if (Storage) {
                        if (stored) {
                            // Replaced in place: a file storage overwrites the entry by one
                            // rename, so another process never finds it missing.
                            stored->Assign(*downloaded);
                        } else {
                            downloaded->SetName(name);
                            Storage->Add(downloaded, false);
                        }
                    }
                    crl = std::move(downloaded);
                    return;
                }
            } catch (const std::exception&) {
                // no CRL from the network: the fallback decides
            }
        }
    }
    if (Fallback) {
        Fallback(sender, issuer, names, update, crl);
    }
}

}  // namespace halvik
