#include "security/x509/ScCRLSource.h"

#include <cstdlib>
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

std::shared_ptr<TScCRL> TScCRLSource::LoadCached(const std::string& name) const {
    if (!Cache) {
        return nullptr;
    }
    // A fresh item on every lookup: the entry may have been replaced by another process.
    auto crl = TScCRL::Create();
    crl->SetName(name);
    try {
        Cache->LoadItem(*crl, {});
    } catch (const EScError& error) {
        if (error.ErrorCode() == seObjectNotFound) {
            return nullptr;
        }
        throw;
    }
    return crl;
}

void TScCRLSource::StoreCached(TScCRL& crl) const {
    if (!Cache) {
        return;
    }
    try {
        Cache->SaveItem(crl, {});
    } catch (const std::exception&) {
        // A cache that cannot be written costs a download next time, nothing more.
    }
}

std::shared_ptr<TScCRL> TScCRLSource::Download(const std::string& url) const {
    auto crl = TScCRL::Create();
    const TProxyOptions* proxy = ProxyOptions.Hostname.empty() ? nullptr : &ProxyOptions;
    crl->ImportFrom(Downloader ? Downloader(url, Limits, proxy) : ScDownloadCRL(url, Limits, proxy, SSLHandler.get()));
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
            cached = LoadCached(name);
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
                    downloaded->SetName(name);
                    StoreCached(*downloaded);
                    if (Storage) {
                        if (stored) {
                            // Replaced in place: a file storage overwrites the entry by one
                            // rename, so another process never finds it missing.
                            stored->Assign(*downloaded);
                        } else {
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
