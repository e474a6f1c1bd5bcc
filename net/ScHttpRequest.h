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
#include <utility>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/SecureMemory.h"
#include "net/CRVioSocket.h"
#include "net/ScHttp.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TCRIOHandler;
class TScSecureConnection;

enum class TScRequestMethod : uint8_t { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };
enum class TScRequestCacheLevel : uint8_t { clDefault, clNoCacheNoStore, clReload };
enum class TScWebAuthenticationType : uint8_t { watBasic, watDigest, watOther };

const char* RequestMethodText(TScRequestMethod method);
// `text` without the characters of code 32 or below at either end (addresses and numbers
// as scripts and callers write them).
std::string TrimControlsAndBlanks(const std::string& text);

// Who the request (or its proxy) says it is. Basic and Digest use UserName and Password;
// Domain is carried for callers that need it and never sent. Copying copies all four.
struct TScNetworkCredential {
    TScNetworkCredential() = default;
    TScNetworkCredential(std::string userName, TSecretString password,
                         TScWebAuthenticationType type = TScWebAuthenticationType::watBasic, std::string domain = {})
        : UserName(std::move(userName)), Password(std::move(password)), AuthenticationType(type),
          Domain(std::move(domain)) {}

    std::string UserName;
    TSecretString Password;  // wiped when replaced or freed
    TScWebAuthenticationType AuthenticationType = TScWebAuthenticationType::watBasic;
    std::string Domain;
};

// The proxy a request goes through: an empty Address means none; with an address,
// svNoSocks means an HTTP proxy (the request speaks CONNECT to it itself), any other version
// a SOCKS proxy that the transport negotiates.
struct TScWebProxy {
    std::string Address;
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
    // The "Date" and "If-Modified-Since" lines, written as HTTP dates of the value as it is
    // (no zone conversion); 0 writes none. A value that is not a date from year 1 to 9999
    // raises ArgumentException.
    void SetDate(TDateTime value);
    void SetIfModifiedSince(TDateTime value);
    void SetExpect(std::string value) { CheckNotExecuted(); FExpect = std::move(value); }
    void SetFrom(std::string value) { CheckNotExecuted(); FFrom = std::move(value); }
    // Further headers. A name the request writes from its own properties ("Host", "Date",
    // "Content-Length" and the rest) is refused with Exception "The '<name>' header must be
    // modified using the appropriate property or method".
    void AddHeader(const std::string& name, const std::string& value);
    // Gives an item already present the new value (no check: it passed one when added);
    // otherwise adds it as AddHeader does.
    void SetHeader(const std::string& name, const std::string& value);
    // The further headers as name "=" value lines, and back; SetHeadersText checks every name
    // as AddHeader does and leaves the headers as they were when one is refused.
    std::string HeadersText() const { return FHeaders.GetNameValueText(); }
    void SetHeadersText(const std::string& text);
    const TScWebHeaderCollection& Headers() const { return FHeaders; }
    void SetHost(std::string value) { CheckNotExecuted(); FHost = std::move(value); }
    void SetKeepAlive(bool value);
    void SetMethod(TScRequestMethod value) { CheckNotExecuted(); FMethod = value; }
    // The version on the request line (1.1 by default); a negative number is refused with
    // ArgumentException.
    void SetProtocolVersion(const TScVersion& value);
    const TScVersion& ProtocolVersion() const { return FProtocolVersion; }
    void SetProxy(const TScWebProxy& value) { CheckNotExecuted(); FProxy = value; }
    void SetRange(std::string value) { CheckNotExecuted(); FRange = std::move(value); }
    void SetReadWriteTimeout(int32_t seconds) { CheckNotExecuted(); FReadWriteTimeout = seconds; }
    void SetReferer(std::string value) { CheckNotExecuted(); FReferer = std::move(value); }
    void SetRequestUri(const std::string& url);
    // "binary" while SendChunked is set raises ArgumentException.
    void SetTransferEncoding(std::string value);
    // A chunked request body needs a request stream, which this request does not have: a
    // request with SendChunked set is refused by GetResponse ("RequestStream must be assigned
    // when SendChunked is set"), and WriteBuffer refuses data while it is set. Setting it
    // turns a TransferEncoding of "binary" into "chunked".
    void SetSendChunked(bool value);
    void SetUpgrade(std::string value) { CheckNotExecuted(); FUpgrade = std::move(value); }
    void SetUserAgent(std::string value) { CheckNotExecuted(); FUserAgent = std::move(value); }
    void SetIPVersion(TIPVersion value) { CheckNotExecuted(); FIPVersion = value; }
    void SetMaximumAutomaticRedirections(int32_t value) { CheckNotExecuted(); FMaxRedirections = value; }
    void SetMaximumAutomaticReconnections(int32_t value) { CheckNotExecuted(); FMaxReconnections = value; }
    void SetSendBlockSize(int32_t value) { CheckNotExecuted(); FSendBlockSize = value; }
    void SetSSLOptions(const TSSLOptions& value) { CheckNotExecuted(); FSSLOptions = value; }
    // The I/O handler https connections obtain TLS from (not owned; outlives the request and
    // its pooled connections). Without one an https address is refused.
    void SetIOHandler(TCRIOHandler* handler) { CheckNotExecuted(); FIOHandler = handler; }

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
    bool SendChunked() const { return FSendChunked; }
    const std::string& TransferEncoding() const { return FTransferEncoding; }
    TDateTime Date() const { return FDate; }
    TDateTime IfModifiedSince() const { return FIfModifiedSince; }
    const std::string& ConnectionHeader() const { return FConnectionHeader; }
    const TScNetworkCredential& Credentials() const { return FCredentials; }
    const std::vector<std::string>& Cookies() const { return FCookies; }
    int32_t StatusCode() const { return FLastStatus; }
    const std::string& StatusDescription() const { return FLastPhrase; }

    // Appends to the body; HttpException while SendChunked is set.
    void WriteBuffer(const uint8_t* bytes, size_t count);
    // Sends the request and returns the answer, which the caller frees. The request then
    // holds its connection until Disconnect. Cancelling `token` (from any thread) ends the
    // request as Abort does, in whatever step it is: the connect, a read, a write or a
    // sleep before a retry; GetResponse then fails with OperationCanceledException
    // "Operation canceled". The token must outlive the call.
    std::unique_ptr<TScHttpWebResponse> GetResponse(TScCancellationToken* token = nullptr);
    void Disconnect();
    // From any thread: ends the exchange at once; no further attempt starts and GetResponse
    // fails with "Operation canceled". Disconnect clears the mark.
    void Abort();

    // The request head as the next attempt would send it (for the tests and traces).
    std::string BuildHead();

private:
    void CheckNotExecuted() const;
    // Connection with "keep-alive" or "close" as KeepAlive says.
    void AdjustConnectionHeader();
    void CheckRequest() const;
    std::string RequestTarget() const;
    void SendRequest(const TScCancellationToken* token);
    // The token's callback: ends the current attempt as Abort does, for this call only.
    static void CancelByToken(void* request);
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
    bool FSendChunked = false;
    TDateTime FDate = 0;
    TDateTime FIfModifiedSince = 0;
    TScRequestMethod FMethod = TScRequestMethod::rmGET;
    TScVersion FProtocolVersion{1, 1, -1, -1};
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
    TCRIOHandler* FIOHandler = nullptr;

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
    bool FTokenCanceled = false;  // the token of the running GetResponse was cancelled
};

}  // namespace halvik
