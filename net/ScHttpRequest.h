#pragma once

// The sending half of the HTTP/1.1 client: one request's properties, its head, and the
// attempt loop of GetResponse with proxy CONNECT, redirects, reconnects after 502, 503 and
// 504 or a dropped pooled connection, and Basic and Digest authentication.
//
// Credentials go only where they belong: the proxy's only to the proxy (its CONNECT, or a
// request addressed to the proxy itself), never inside the tunnel; the server's, a Digest
// answer and cookies only to the origin (scheme, host, port) they were given for. A redirect
// from https to http is refused, and 305 (use a proxy the server names) is not followed.
// Heads never carry CR, LF or NUL from a caller or a peer; no password appears in a message.
//
// One thread runs a request; Abort may come from any other thread and ends the request at
// once, also in a reconnect sleep or between attempts.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/CRVioSocket.h"
#include "net/ScHttp.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TScSecureConnection;

enum class TScRequestMethod : uint8_t { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };
enum class TScRequestCacheLevel : uint8_t { clDefault, clNoCacheNoStore, clReload };
enum class TScWebAuthenticationType : uint8_t { watBasic, watDigest };

const char* RequestMethodText(TScRequestMethod method);
// `text` without the characters of code 32 or below at either end (addresses and numbers
// as scripts and callers write them).
std::string TrimControlsAndBlanks(const std::string& text);

struct TScNetworkCredential {
    std::string UserName;
    std::string Password;
    TScWebAuthenticationType AuthenticationType = TScWebAuthenticationType::watBasic;
};

struct TScWebProxy {
    std::string Address;  // empty: no proxy
    int32_t Port = 8080;
    TScNetworkCredential Credentials;
    TCRSocksVersion SocksVersion = TCRSocksVersion::svNoSocks;
};

// The parts of one Digest answer (RFC 7616); exposed so that the published examples can be
// reproduced with their own client nonce.
struct TScDigestInput {
    std::string Challenge;  // the WWW-Authenticate value
    std::string Method;
    std::string Target;
    std::string UserName;
    std::string Password;
    std::string ClientNonce;
};

// The Authorization value answering `input.Challenge`, or empty when the challenge is not a
// Digest challenge this client answers (qop other than auth, an unknown algorithm, CR or LF
// in the challenge).
std::string DigestAuthorization(const TScDigestInput& input);

class TScHttpWebRequest {
public:
    // Largest error body kept for HttpException.ServerMessage; the rest is not read.
    static constexpr size_t MaxErrorBodyBytes = 64 * 1024;

    explicit TScHttpWebRequest(const std::string& url);
    ~TScHttpWebRequest();
    TScHttpWebRequest(const TScHttpWebRequest&) = delete;
    TScHttpWebRequest& operator=(const TScHttpWebRequest&) = delete;

    // Setters fail with HttpException "The operation is not allowed when the request is
    // executed" while a connection is held.
    void SetAccept(std::string value) { CheckNotExecuted(); FAccept = std::move(value); }
    void SetCacheLevel(TScRequestCacheLevel value) { CheckNotExecuted(); FCacheLevel = value; }
    void SetConnection(std::string value) { CheckNotExecuted(); FConnectionHeader = std::move(value); }
    void SetConnectionGroupName(std::string value) { CheckNotExecuted(); FGroupName = std::move(value); }
    void SetContentLength(int64_t value) { CheckNotExecuted(); FContentLength = value; }
    void SetContentType(std::string value) { CheckNotExecuted(); FContentType = std::move(value); }
    void SetCookies(std::vector<std::string> value) { CheckNotExecuted(); FCookies = std::move(value); }
    void SetCredentials(const TScNetworkCredential& value) { CheckNotExecuted(); FCredentials = value; }
    void SetExpect(std::string value) { CheckNotExecuted(); FExpect = std::move(value); }
    void SetFrom(std::string value) { CheckNotExecuted(); FFrom = std::move(value); }
    // Further headers; the names the request writes from its own properties are refused.
    void AddHeader(const std::string& name, const std::string& value);
    void SetHost(std::string value) { CheckNotExecuted(); FHost = std::move(value); }
    void SetKeepAlive(bool value);
    void SetMethod(TScRequestMethod value) { CheckNotExecuted(); FMethod = value; }
    void SetProxy(const TScWebProxy& value) { CheckNotExecuted(); FProxy = value; }
    void SetRange(std::string value) { CheckNotExecuted(); FRange = std::move(value); }
    void SetReadWriteTimeout(int32_t seconds) { CheckNotExecuted(); FReadWriteTimeout = seconds; }
    void SetReferer(std::string value) { CheckNotExecuted(); FReferer = std::move(value); }
    void SetRequestUri(const std::string& url);
    void SetTransferEncoding(std::string value) { CheckNotExecuted(); FTransferEncoding = std::move(value); }
    void SetUpgrade(std::string value) { CheckNotExecuted(); FUpgrade = std::move(value); }
    void SetUserAgent(std::string value) { CheckNotExecuted(); FUserAgent = std::move(value); }
    void SetIPVersion(TIPVersion value) { CheckNotExecuted(); FIPVersion = value; }
    void SetMaximumAutomaticRedirections(int32_t value) { CheckNotExecuted(); FMaxRedirections = value; }
    void SetMaximumAutomaticReconnections(int32_t value) { CheckNotExecuted(); FMaxReconnections = value; }
    void SetSendBlockSize(int32_t value) { CheckNotExecuted(); FSendBlockSize = value; }
    void SetSSLOptions(const TSSLOptions& value) { CheckNotExecuted(); FSSLOptions = value; }

    using TNotify = std::function<void(TScHttpWebRequest&)>;
    using TBeforeSendData = std::function<void(TScHttpWebRequest&, int64_t offset, int64_t count, bool& cancel)>;
    void SetOnConnected(TNotify handler) { FOnConnected = std::move(handler); }
    void SetOnAuthenticationNeeded(TNotify handler) { FOnAuthenticationNeeded = std::move(handler); }
    void SetBeforeSendRequest(TNotify handler) { FBeforeSendRequest = std::move(handler); }
    void SetAfterSendRequest(TNotify handler) { FAfterSendRequest = std::move(handler); }
    void SetAfterRetrieveHeaders(TNotify handler) { FAfterRetrieveHeaders = std::move(handler); }
    void SetBeforeSendData(TBeforeSendData handler) { FBeforeSendData = std::move(handler); }

    const std::string& RequestUri() const { return FRequestUri; }
    const std::string& CurrentAddress() const { return FAddress; }
    TScRequestMethod Method() const { return FMethod; }
    bool KeepAlive() const { return FKeepAlive; }
    const std::string& ConnectionHeader() const { return FConnectionHeader; }
    const TScNetworkCredential& Credentials() const { return FCredentials; }
    const std::vector<std::string>& Cookies() const { return FCookies; }
    int32_t StatusCode() const { return FLastStatus; }
    const std::string& StatusDescription() const { return FLastPhrase; }

    void WriteBuffer(const uint8_t* bytes, size_t count);
    // Sends the request and returns the answer, which the caller frees. The request then
    // holds its connection until Disconnect.
    std::unique_ptr<TScHttpWebResponse> GetResponse(const TScCancellationToken* token = nullptr);
    void Disconnect();
    // From any thread: ends the exchange at once; no further attempt starts and GetResponse
    // fails with "Operation canceled". Disconnect clears the mark.
    void Abort();

    // The request head as the next attempt would send it (for the tests and traces).
    std::string BuildHead();

private:
    void CheckNotExecuted() const;
    void CheckRequest() const;
    std::string RequestTarget() const;
    void SendRequest(const TScCancellationToken* token);
    void SendHead(const std::string& head);
    bool HttpProxy() const { return !FProxy.Address.empty() && FProxy.SocksVersion == TCRSocksVersion::svNoSocks; }
    void ParseCurrentAddress();
    void FollowRedirect(const std::string& location, const TScHttpWebResponse& response);
    bool TryDigest(const std::string& challenge);
    // Ends and releases the held connection; the lock guards it against Abort.
    void ReleaseConnection();
    void ThrowIfAborted();
    // Sleeps `seconds` unless aborted first.
    void AbortableSleep(int32_t seconds);

    std::string FAccept;
    TScRequestCacheLevel FCacheLevel = TScRequestCacheLevel::clDefault;
    std::string FConnectionHeader = "keep-alive";
    std::string FGroupName;
    int64_t FContentLength = -1;
    std::string FContentType;
    std::vector<std::string> FCookies;
    TScNetworkCredential FCredentials;
    std::string FExpect;
    std::string FFrom;
    TScWebHeaderCollection FHeaders;
    std::string FHost;
    bool FKeepAlive = true;
    TScRequestMethod FMethod = TScRequestMethod::rmGET;
    TScWebProxy FProxy;
    std::string FRange;
    int32_t FReadWriteTimeout = 15;
    std::string FReferer;
    std::string FRequestUri;
    std::string FTransferEncoding;
    std::string FUpgrade;
    std::string FUserAgent;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    int32_t FMaxRedirections = 50;
    int32_t FMaxReconnections = 10;
    int32_t FSendBlockSize = 16384;
    TSSLOptions FSSLOptions;

    TNotify FOnConnected, FOnAuthenticationNeeded, FBeforeSendRequest, FAfterSendRequest, FAfterRetrieveHeaders;
    TBeforeSendData FBeforeSendData;

    std::vector<uint8_t> FBody;
    std::string FAddress;
    TScUrlParts FParts;
    int32_t FPort = 80;
    bool FInsideTunnel = false;  // the CONNECT was granted: the proxy no longer reads our heads
    bool FAutoConnect = false;   // the head being built is the request's own CONNECT
    int32_t FLastStatus = 0;
    std::string FLastPhrase;

    std::mutex FLock;  // guards FConnection against Abort, and FAborted
    std::condition_variable FAbortSignal;
    TScSecureConnection* FConnection = nullptr;
    bool FAborted = false;
};

}  // namespace halvik
