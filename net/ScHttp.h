#pragma once

// The receiving half of the HTTP/1.1 client and the text helpers both halves share: the
// protocol version, the address and parameter splitters, the header collection, the status
// codes, HttpException and the response with plain and chunked bodies.
//
// Everything here reads bytes from peers the driver does not control, so every reader is
// bounded: 8 KiB per status or header line, 64 KiB and 256 lines per head (trailers
// included), 1 KiB per chunk-size line, chunk sizes below 2^31. Framing is strict: a body that
// ends before its length, a chunk without its CR LF, an ambiguous Content-Length or a
// header with blanks before its colon are protocol errors, never a short success.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"

namespace halvik {

class TCRWebHandler;
class TScCancellationToken;

// The status codes by name, in this order (302, 303 and 307 have two names each); the
// numbers are in HttpStatusCodes (ScHttp.cpp).
enum class TScHttpStatusCode : uint8_t {
    scAccepted, scAlreadyReported, scBadGateway, scBadRequest, scConflict, scContinue, scCreated,
    scEarlyHints, scExpectationFailed, scFailedDependency, scForbidden, scFound, scGatewayTimeout, scGone,
    scHttpVersionNotSupported, scIMUsed, scInsufficientStorage, scInternalServerError, scLengthRequired,
    scLocked, scLoopDetected, scMethodNotAllowed, scMisdirectedRequest, scMovedPermanently, scMultipleChoices,
    scMultiStatus, scNetworkAuthenticationRequired, scNoContent, scNonAuthoritativeInformation,
    scNotAcceptable, scNotExtended, scNotFound, scNotImplemented, scNotModified, scOK, scPartialContent,
    scPaymentRequired, scPermanentRedirect, scPreconditionFailed, scPreconditionRequired, scProcessing,
    scProxyAuthenticationRequired, scRedirect, scRedirectKeepVerb, scRedirectMethod,
    scRequestedRangeNotSatisfiable, scRequestEntityTooLarge, scRequestHeaderFieldsTooLarge, scRequestTimeout,
    scRequestUriTooLong, scResetContent, scSeeOther, scServiceUnavailable, scSwitchingProtocols,
    scTemporaryRedirect, scTooManyRequests, scUnauthorized, scUnavailableForLegalReasons,
    scUnprocessableEntity, scUnsupportedMediaType, scUnused, scUpgradeRequired, scUseProxy,
    scVariantAlsoNegotiates, scUnknown
};

// The first name, in declaration order, of `code`; scUnknown for a number without one.
TScHttpStatusCode IntToHttpStatusCode(int32_t code);
int32_t HttpStatusCodeValue(TScHttpStatusCode code);

class HttpException : public Exception {
public:
    explicit HttpException(std::string message) : Exception(std::move(message)) {}
    HttpException(int32_t statusCode, std::string message, std::string serverMessage = {})
        : Exception(std::move(message)), FStatusCode(statusCode), FServerMessage(std::move(serverMessage)) {}
    int32_t StatusCode() const noexcept { return FStatusCode; }
    const std::string& ServerMessage() const noexcept { return FServerMessage; }
    TScHttpStatusCode HttpStatusCode() const { return IntToHttpStatusCode(FStatusCode); }

private:
    int32_t FStatusCode = 0;
    std::string FServerMessage;
};

extern const char* const SUnknownProtocol;        // "Unknown protocol"
extern const char* const SInvalidMessageLength;   // "Protocol error: message length is invalid"
extern const char* const SInvalidMessage;         // "Protocol error: message is invalid"

// Whether `text` can go into one line of a request head: CR, LF and NUL would end the line
// early and let whoever chose the text write lines (or a whole request) of their own. Every
// caller's text that goes into a head is checked with it: the request's lines and both
// CONNECT writers (host, user name, agent).
bool IsHeadText(std::string_view text) noexcept;
// "Invalid character in the request <what>": the refusal of a text IsHeadText refuses.
std::string InvalidHeadTextMessage(std::string_view what);

// Major.Minor[.Build[.Revision]]; Build and Revision are -1 when absent.
struct TScVersion {
    int32_t Major = 0;
    int32_t Minor = 0;
    int32_t Build = -1;
    int32_t Revision = -1;

    std::string AsString() const;
    // Raises EConvertError "Invalid version format".
    void Parse(const std::string& text);
};

struct TScUrlParts {
    std::string Protocol, User, Password, Host, Port, Path, Document, Params, Query, Bookmark;
};

using TNameValueList = std::vector<std::pair<std::string, std::string>>;

struct TScHttpParser {
    static TScUrlParts ParseURL(const std::string& url);
    // Name before the first ':' (not trimmed), value after it trimmed of blanks and controls.
    static void ParseHeader(const std::string& line, std::string& name, std::string& value);
    static std::vector<std::string> SplitToArray(const std::string& text, char separator);
    static bool IsInList(const std::string& value, const std::string& list);
    static std::string ReplaceListItem(const std::string& list, const std::string& value, const std::string& newValue);
    // name=value pairs of a challenge; quoted values with backslash escapes (RFC 9110 5.6.4).
    static TNameValueList ParseParams(const std::string& text);
};

// Ordered (name, value) items; lookups compare names without regard to ASCII case and find
// the first match.
class TScWebHeaderCollection {
public:
    void Add(std::string name, std::string value) { FItems.emplace_back(std::move(name), std::move(value)); }
    void Clear() { FItems.clear(); }
    size_t Count() const { return FItems.size(); }
    const std::pair<std::string, std::string>& Item(size_t index) const { return FItems[index]; }
    // Index of the first item named `name`, or -1.
    int32_t IndexOf(const std::string& name) const;
    bool TryGetValue(const std::string& name, std::string& value) const;
    std::string Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
    // Joins a folded continuation to the last item's value with one space.
    void AppendToLastValue(const std::string& more);
    // Gives the first item named `name` the value `value`, or appends the item when there is
    // none.
    void SetValue(const std::string& name, std::string value);
    // Removes every item named `name`.
    void Remove(const std::string& name);
    // name ": " value CR LF per item.
    std::string GetText() const;
    // name "=" value CR LF per item, the form a request's further headers are kept in.
    std::string GetNameValueText() const;
    // Replaces the items with the lines of `text` (CR LF or LF): a line with a "=" gives the
    // name before it and its own value after it; a line without one a name with an empty
    // value; empty lines are skipped.
    void SetNameValueText(const std::string& text);

private:
    TNameValueList FItems;
};

// Limits of what a response reads from its peer.
struct THttpLimits {
    static constexpr size_t MaxLineBytes = 8 * 1024;
    static constexpr size_t MaxHeadBytes = 64 * 1024;
    static constexpr size_t MaxHeadLines = 256;
    static constexpr size_t MaxChunkLineBytes = 1024;
    static constexpr size_t MaxInterimAnswers = 16;
};

// One answer read from a connection. Holds a counted reference to it; freeing the response
// reads nothing more from the network: a connection whose answer was read to its framed end,
// that neither side closed and that holds no surplus bytes goes back (ReturnToPool); any
// other is closed.
class TScHttpWebResponse {
public:
    explicit TScHttpWebResponse(TCRWebHandler* connection);
    ~TScHttpWebResponse();
    TScHttpWebResponse(const TScHttpWebResponse&) = delete;
    TScHttpWebResponse& operator=(const TScHttpWebResponse&) = delete;

    // Reads the status line and the header block; interim 1xx answers other than 101 are
    // skipped. Raises HttpException "Unknown protocol" for a status line that is not
    // HTTP/x.y, three digits 100 to 599 and an optional reason phrase.
    void RetrieveHeaders(const TScCancellationToken* token = nullptr);
    // Up to `count` body bytes; 0 at the framed end of the body.
    int32_t Read(uint8_t* buffer, int32_t count);
    // Hands the rest of the body to `sink`; returns the byte count.
    int64_t ReadToStream(const std::function<void(std::span<const uint8_t>)>& sink);
    // At most `maxBytes` of the rest of the body (the rest stays unread).
    std::string ReadAsString(size_t maxBytes);

    const TScWebHeaderCollection& Headers() const { return FHeaders; }
    const std::vector<std::string>& Cookies() const { return FCookies; }
    const TScVersion& ProtocolVersion() const { return FVersion; }
    int32_t StatusCode() const { return FStatusCode; }
    const std::string& StatusDescription() const { return FStatusDescription; }
    const std::string& Location() const { return FLocation; }
    const std::string& WwwAuthenticate() const { return FWwwAuthenticate; }
    int32_t RetryAfter() const { return FRetryAfter; }
    int64_t ContentLength() const { return FContentLength; }
    int64_t ReadCount() const { return FReadCount; }
    bool Chunked() const { return FChunked; }
    TCRWebHandler* Connection() const { return FConnection; }
    // The answer was read to its framed end, nobody said close and no byte is left over.
    bool CanReuseConnection() const;
    // Lets the connection go now, as freeing the response would.
    void DetachConnection();

private:
    void ReadHead(const TScCancellationToken* token);
    std::string ReadLimitedLine(size_t maxBytes, const TScCancellationToken* token);
    void ReadHeaderLines(const TScCancellationToken* token);
    void DecideFraming();
    int32_t ReadPlain(uint8_t* buffer, int32_t count);
    int32_t ReadChunked(uint8_t* buffer, int32_t count);
    void ReadChunkCrLf();

    TCRWebHandler* FConnection;
    TScWebHeaderCollection FHeaders;
    std::vector<std::string> FCookies;
    TScVersion FVersion;
    int32_t FStatusCode = 0;
    std::string FStatusDescription;
    std::string FLocation;
    std::string FWwwAuthenticate;
    int32_t FRetryAfter = 0;
    int64_t FContentLength = -1;
    int64_t FReadCount = 0;
    bool FChunked = false;
    bool FChunkCrLfPending = false;  // a chunk's data was read; its CR LF not yet
    bool FBodyDone = false;      // the framed end was reached
    bool FCloseAfter = false;    // a side said close, or the framing makes reuse unsafe
    size_t FHeadBytes = 0;       // of the current head, trailers included
    size_t FHeadLines = 0;
};

}  // namespace halvik
