#pragma once

// The CRL source the TLS client passes to chain verification: the CRL of a distribution
// point's http or https address from a storage's CRL list, the cache storage (one CRL per
// address, named by the SHA-1 of the address) or a bounded download, else the user's
// fallback source.
//
// The cache is a storage the owner hands over: the key stores, which sit above this
// library, make the process's file storage on a directory (TScFileStorage::CRLCache,
// $HOME/CRL by default). The cache is read through the storage's back end on every
// lookup, so that a CRL another process stored is seen at once.
//
// A downloaded CRL enters the cache and the storage only after it has passed
// MatchesDistributionPoint and CheckIssuer for the certificate that asked for it; one
// forged answer is dropped and the next check downloads again. One lock per address is
// held across lookup, download and replacement; it comes before every storage, list and
// item lock. CRLs are handed out shared and stay alive while a check uses them. A file
// cache replaces an entry by one rename, so no reader finds it missing or partial.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ScTransportOptions.h"
#include "security/keys/ScStorageItem.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCertificateChain.h"

namespace halvik {

class TCRIOHandler;

struct TScCRLDownloadLimits {
    std::chrono::milliseconds Deadline{15000};  // for the whole download, redirects included
    size_t MaxBodyBytes = 32u << 20;
    int MaxRedirects = 3;
};

// Fetches the body of a 200 answer for an http or https address within the limits, through
// the proxy when one is given (null: straight to the server); raises for anything else. The
// download must check no revocation on its own connection.
using TScCRLDownloader = std::function<std::vector<uint8_t>(const std::string& url, const TScCRLDownloadLimits&,
                                                            const TProxyOptions* proxy)>;

// The bounded HTTP download: one deadline for all of it, a body cap, at most MaxRedirects
// redirects (301, 302, 303, 307, 308) to http or https addresses, status 200 only; no
// Retry-After waits, no 305. An https address runs TLS through sslHandler, with the
// address's host as the name its certificate must carry; without a handler it raises
// seNotAvailable. The handler's connections must check no revocation, so that a download
// never starts another. With a proxy (its Hostname set) every connection of the download,
// redirects included, goes through it: an HTTP CONNECT proxy (SocksVersion svNoSocks),
// SOCKS 4 or SOCKS 5, with the proxy's user name and password; its handshake counts against
// the deadline. Every failure raises.
std::vector<uint8_t> ScDownloadCRL(const std::string& url, const TScCRLDownloadLimits& limits,
                                   const TProxyOptions* proxy = nullptr, TCRIOHandler* sslHandler = nullptr);

class TScCRLSource {
public:
    // The 40 lower-case hexadecimal digits of the SHA-1 of the address's bytes.
    static std::string GetCacheItemName(std::string_view url);
    // $HOME/CRL; empty when HOME is unset or empty (no file cache).
    static std::string DefaultCacheDir();

    std::shared_ptr<TScCRLList> Storage;   // may be null
    std::shared_ptr<IScItemStorage> Cache;  // null: no cache
    bool AllowDownload = true;
    TScCRLDownloadLimits Limits;
    TProxyOptions ProxyOptions;   // Hostname empty: downloads go straight to the server
    TScCRLDownloader Downloader;  // null: ScDownloadCRL
    // The https downloads' TLS (ScDownloadCRL); its connections check no revocation.
    std::shared_ptr<TCRIOHandler> SSLHandler;
    TScObtainCRLEvent Fallback;   // may be null

    // The source as a verification callable; it holds this object's settings by value.
    TScObtainCRLEvent Event() const;

    void Obtain(const TScCertificate& sender, const TScCertificate& issuer, const TScGeneralNames& names,
                bool update, std::shared_ptr<TScCRL>& crl) const;

private:
    std::shared_ptr<TScCRL> LoadCached(const std::string& name) const;
    void StoreCached(TScCRL& crl) const;
    std::shared_ptr<TScCRL> Download(const std::string& url) const;
};

}  // namespace halvik
