/*
 * Builds an HTTP/1.1 request, sends it over a direct, pooled or proxied connection and returns the
 * answer once its head has been read. GetResponse drives the work: it checks the settings, then
 * loops over parsing the address, connecting, tunnelling through a proxy, sending head and body,
 * and reading the answer head, until an answer is final or a limit is reached. Reconnects,
 * redirects and authentication change the request's own fields and start another round, so
 * FAddress, FCredentials, FCookies and FHeaders may differ afterwards. FLock guards the connection
 * pointer and the two cancel flags, which Abort and the token callback touch from other threads.
 * Settings can change only while no connection is held; after a successful GetResponse that means
 * after Disconnect.
 */
#include "net/ScHttpRequest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/Base64.h"
#include "base/CancellationToken.h"
#include "base/HttpDate.h"
#include "crypto/ScRNG.h"
#include "crypto/hash/ScHash.h"
#include "net/ScSecureConnection.h"

namespace halvik {

namespace {

constexpr const char* SRequestExecuted = "The operation is not allowed when the request is executed";
constexpr const char* SOperationCanceled = "Operation canceled";
constexpr const char* SWriteWhenChunked = "You can not write buffered data when SendChunked is set";

// RequestMethodText indexes this table with the enum value, so the texts must stay in the order of
// the TScRequestMethod enumerators.
constexpr std::array<const char*, 9> MethodTexts = {"GET", "HEAD", "OPTIONS", "POST", "PUT",
                                                    "DELETE", "TRACE", "CONNECT", "PATCH"};

// Names the request writes from its own properties; AddHeader refuses them.
constexpr std::array<const char*, 19> ProtectedHeaders = {
    "Accept", "Cache-Control", "Connection", "Content-Length", "Content-Type", "Cookie", "Date",
    "Expect", "From", "Host", "If-Modified-Since", "Port", "Pragma", "Proxy-Connection", "Range",
    "Referer", "Transfer-Encoding", "Upgrade", "User-Agent"};

// Protocol keeps its trailing colon because TScUrlParts::Protocol carries one too and PortOf
// compares the two directly.
struct TDefaultPort {
    const char* Protocol;
    int32_t Port;
};
constexpr std::array<TDefaultPort, 18> DefaultPorts = {{{"http:", 80},   {"https:", 443},  {"ws:", 80},
                                                        {"wss:", 443},   {"ftp:", 21},     {"telnet:", 23},
                                                        {"smtp:", 25},   {"whois:", 43},   {"whois++:", 63},
                                                        {"gopher:", 70}, {"pop3:", 110},   {"nntp:", 119},
                                                        {"news:", 119},  {"imap2:", 143},  {"irc:", 194},
                                                        {"wais:", 210},  {"imap3:", 220},  {"ldap:", 389}}};

// Compares without regard to case. The casts to unsigned char are needed because std::tolower is
// undefined for the negative values a plain char can hold.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsSecureProtocol(const std::string& protocol) {
    return SameText(protocol, "https:") || SameText(protocol, "wss:");
}

void CheckHeadText(const std::string& what, const std::string& text) {
    if (!IsHeadText(text)) {
        throw HttpException(InvalidHeadTextMessage(what));
    }
}

// Encodes the raw bytes of the text, whatever they are; BuildHead uses it for the "name:password"
// pair of Basic authentication.
std::string Base64Text(const std::string& text) {
    const std::vector<uint8_t> bytes =
        TBase64::Encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return std::string(bytes.begin(), bytes.end());
}

// SHA-512/256 of FIPS 180-4: SHA-512 with its own initial values, cut to 32 bytes.
class TSha512_256 final : public THash_SHA2_512 {
public:
    // The qualified call names this class's own Initialize, so construction ends with the
    // SHA-512/256 start values rather than those of plain SHA-512.
    TSha512_256() { TSha512_256::Initialize(); }
    void Initialize() override {
        // The buffer is emptied before the state is set, so no bytes of an earlier message are
        // mixed into the next hash.
        ResetBuffer();
        FState = {0x22312194FC2BF72C, 0x9F555FA3C84C64C2, 0x2393B86B6F53B151, 0x963877195940EABD,
                  0x96283EE2A88EFFE3, 0xBE5E1E2553863992, 0x2B0199FC2C85B8AA, 0x0EB72DDC81C52CA2};
    }
    size_t GetHashSize() const override { return 32; }
    std::string_view ClassName() const override { return "THash_SHA2_512_256"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override { return std::make_unique<TSha512_256>(); }
    // Copies the object with its running state, so a half-fed hash can be continued in both
    // copies; CreateNew starts from an empty one.
    std::unique_ptr<THashAlgorithm> Clone() const override { return std::make_unique<TSha512_256>(*this); }
};

// Writes the high half of each byte first, so 0xAF becomes "af". Digest hashes are themselves
// hashed again as text, so the lower case matters to the result.
std::string HexLower(std::span<const uint8_t> bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// A Digest value as a quoted string: backslash and double quote escaped (RFC 9110 5.6.4).
std::string Quoted(const std::string& value) {
    std::string text = "\"";
    for (const char c : value) {
        // A value such as a"b leaves as "a\"b", so a quote inside the value can not end the quoted
        // string early.
        if (c == '"' || c == '\\') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    return text + '"';
}

// One generator serves all requests of the process. It is built on the first call, and C++ runs
// that construction once even when several threads arrive together.
IScRandom& NonceRandom() {
    static TScRandomLFSR generator;
    return generator;
}

// Returns the value of the first match, without regard to case. An absent parameter and an empty
// one both give an empty string, so callers can not tell them apart.
std::string FindParam(const TNameValueList& params, const char* name) {
    for (const auto& [key, value] : params) {
        if (SameText(key, name)) {
            return value;
        }
    }
    return {};
}

// Percent-encodes the bytes a request target may not carry as they are; "%" stays, so an
// address already encoded is sent unchanged.
std::string EncodeTarget(const std::string& text) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The comparison needs the unsigned value: as a plain char, a byte such as 0xE9 could be
        // negative. A space becomes "%20", 0xE9 becomes "%E9", and "%41" passes through untouched.
        if (b <= 32 || b >= 127 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Origin(const TScUrlParts& parts, int32_t port) {
    return Lower(parts.Protocol) + "//" + Lower(parts.Host) + ":" + std::to_string(port);
}

// The five parts of a URI reference (RFC 3986 section 3 and Appendix B); an absent part is
// told from an empty one.
struct TUriReference {
    std::optional<std::string> Scheme, Authority, Query, Fragment;
    std::string Path;
};

// Cuts the parts off the front in a fixed order, so each search sees only what is left.
// "//h/p?q#f" gives no Scheme, Authority "h", Path "/p", Query "q" and Fragment "f"; "p?" gives a
// Query that is present but empty.
TUriReference SplitReference(std::string_view text) {
    TUriReference r;
    // A scheme is a letter, then letters, digits, "+", "-" or "."; its colon comes before any
    // "/", "?" or "#" ("ok:x" has one, "./ok:x" and "ok" have none).
    const size_t colon = text.find_first_of(":/?#");
    // The test for colon > 0 comes before text[0] is read, and it also keeps ":x" from having an
    // empty scheme.
    if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' &&
        std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
        std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        })) {
        r.Scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        // The search starts at 2 to step over the two slashes that introduce the authority.
        // std::min turns npos into the end of the text, as in the cuts below.
        const size_t end = std::min(text.find_first_of("/?#", 2), text.size());
        r.Authority = std::string(text.substr(2, end - 2));
        text.remove_prefix(end);
    }
    const size_t pathEnd = std::min(text.find_first_of("?#"), text.size());
    r.Path = std::string(text.substr(0, pathEnd));
    text.remove_prefix(pathEnd);
    if (text.starts_with("?")) {
        const size_t end = std::min(text.find('#'), text.size());
        r.Query = std::string(text.substr(1, end - 1));
        text.remove_prefix(end);
    }
    if (text.starts_with("#")) {
        r.Fragment = std::string(text.substr(1));
    }
    return r;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Two of the three characters go, so the second slash stays as the start of the next
            // segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // For "/.." alone nothing follows, so a single "/" is left to keep the result a
            // directory; for "/../x" dropping three characters leaves "/x".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const size_t last = output.rfind('/');
            // With nothing left to step back over, the output simply stays empty, so "/../x" gives
            // "/x" and never climbs above the root.
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Searching from 1 keeps the leading slash with its segment and makes take at least 1,
            // so the loop shortens the input on each pass and ends.
            const size_t next = input.find('/', 1);
            const size_t take = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, take));
            input.remove_prefix(take);
        }
    }
    return output;
}

// A Location resolved against the address that answered (RFC 3986 section 5.2.2; RFC 9110
// section 10.2.2 makes a Location a URI reference).
std::string ResolveReference(const TScUrlParts& base, const std::string& location) {
    const TUriReference r = SplitReference(location);
    TUriReference t;
    if (r.Scheme) {
        t = r;
        t.Path = RemoveDotSegments(r.Path);
    } else {
        // Protocol holds its colon ("https:"), which is cut here because one is added when the
        // text is put together. An address without a protocol counts as http.
        t.Scheme = base.Protocol.empty() ? std::string("http") : base.Protocol.substr(0, base.Protocol.size() - 1);
        if (r.Authority) {
            t.Authority = r.Authority;
            t.Path = RemoveDotSegments(r.Path);
            t.Query = r.Query;
        } else {
            // Port holds its own leading colon or is empty, so the two texts join without a
            // separator.
            t.Authority = base.Host + base.Port;
            const std::string basePath = base.Path + base.Document + base.Params;
            if (r.Path.empty()) {
                t.Path = basePath;
                // Only a reference without a path inherits the base's query. The base's Query
                // includes the "?", so substr(1) drops it before the final text adds it again.
                t.Query = r.Query ? r.Query
                                  : (base.Query.empty() ? std::nullopt : std::optional(base.Query.substr(1)));
            } else {
                if (r.Path.front() == '/') {
                    t.Path = RemoveDotSegments(r.Path);
                } else {
                    // Merged with the base's directory (section 5.2.3).
                    const size_t slash = basePath.rfind('/');
                    t.Path = RemoveDotSegments(
                        (slash == std::string::npos ? std::string("/") : basePath.substr(0, slash + 1)) + r.Path);
                }
                t.Query = r.Query;
            }
        }
        // The base's own fragment is never inherited; only one given in the reference survives.
        t.Fragment = r.Fragment;
    }
    // Scheme was set on both paths above, so it can be read without a test. The other parts are
    // tested, which keeps an empty query ("?") apart from none at all.
    std::string text = *t.Scheme + ":";
    if (t.Authority) {
        text += "//" + *t.Authority;
    }
    text += t.Path;
    if (t.Query) {
        text += "?" + *t.Query;
    }
    if (t.Fragment) {
        text += "#" + *t.Fragment;
    }
    return text;
}

// Gives the explicit port, else the protocol's default, else 80. A Port text of just ":" counts as
// absent. Raises EConvertError for anything that is not a number up to 65535.
int32_t PortOf(const TScUrlParts& parts) {
    if (parts.Port.size() > 1) {
        const std::string digits = parts.Port.substr(1);
        int64_t value = 0;
        // The limit of five digits comes first, so std::stoll sees only short, purely decimal text
        // and can not throw. "70000" passes here and is refused by the range test below.
        const bool ok = digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
        if (ok) {
            value = std::stoll(digits);
        }
        if (!ok || value > 65535) {
            throw EConvertError("\"" + digits + "\" is an invalid integer");
        }
        return static_cast<int32_t>(value);
    }
    for (const TDefaultPort& entry : DefaultPorts) {
        if (SameText(parts.Protocol, entry.Protocol)) {
            return entry.Port;
        }
    }
    return 80;
}

}  // namespace

// Removes bytes up to 32 from both ends and leaves those inside alone. The unsigned comparison
// keeps bytes above 127, and a text made only of blanks gives an empty string.
std::string TrimControlsAndBlanks(const std::string& text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && static_cast<unsigned char>(text[from]) <= 32) {
        ++from;
    }
    while (to > from && static_cast<unsigned char>(text[to - 1]) <= 32) {
        --to;
    }
    return text.substr(from, to - from);
}

const char* RequestMethodText(TScRequestMethod method) {
    return MethodTexts[static_cast<size_t>(method)];
}

// Computes the value of an Authorization header from a Digest challenge. An empty result means the
// challenge can not be answered (another scheme, no parameters, a first qop other than "auth", or
// an unknown algorithm); TryDigest then leaves the request as it was.
std::string DigestAuthorization(const TScDigestInput& input) {
    // Realm, nonce and opaque are copied from the challenge into a line of the next head, so a
    // line break in it would otherwise end that line early.
    if (!IsHeadText(input.Challenge)) {
        return {};
    }
    const size_t space = input.Challenge.find(' ');
    if (space == std::string::npos || !SameText(input.Challenge.substr(0, space), "digest")) {
        return {};
    }
    const TNameValueList params = TScHttpParser::ParseParams(input.Challenge.substr(space + 1));
    if (params.empty()) {
        return {};
    }
    const std::string qopList = FindParam(params, "qop");
    // Only the first item of the list counts: "auth, auth-int" gives "auth". Without a comma find
    // returns npos and substr takes the whole text.
    const std::string qop = qopList.substr(0, qopList.find(','));
    std::string qopToken = qop;
    // On a blank or empty text find_first_not_of gives npos and this erases everything; below,
    // npos + 1 wraps to 0, so the second erase is harmless too.
    qopToken.erase(0, qopToken.find_first_not_of(" \t"));
    qopToken.erase(qopToken.find_last_not_of(" \t") + 1);
    if (!SameText(qopToken, "auth")) {
        return {};
    }
    std::unique_ptr<THashAlgorithm> hash;
    std::string algorithm = FindParam(params, "algorithm");
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    // A challenge that names no algorithm means MD5, the default of the Digest scheme.
    if (algorithm.empty() || algorithm == "MD5") {
        hash = std::make_unique<THash_MD5>();
    } else if (algorithm == "SHA-256") {
        hash = std::make_unique<THash_SHA2_256>();
    } else if (algorithm == "SHA-512-256") {
        hash = std::make_unique<TSha512_256>();
    } else {
        return {};
    }
    // Each hash goes on as hex text, not as raw bytes: ha1 and ha2 are joined into the response
    // string in that form.
    const auto H = [&hash](const std::string& text) {
        return HexLower(hash->ComputeHash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    };
    const std::string realm = FindParam(params, "realm");
    const std::string nonce = FindParam(params, "nonce");
    const std::string opaque = FindParam(params, "opaque");
    const bool userhash = SameText(FindParam(params, "userhash"), "true");
    // With userhash the name travels only as a hash, but ha1 below is still built from the plain
    // name, since the server computes it that way.
    const std::string user = userhash ? H(input.UserName + ":" + realm) : input.UserName;
    const std::string ha1 = H(input.UserName + ":" + realm + ":" + input.Password);
    // Method and Target must be exactly those of the request line that will carry the header;
    // otherwise the server arrives at another hash.
    const std::string ha2 = H(input.Method + ":" + input.Target);
    const std::string nc = "00000001";
    const std::string response = H(ha1 + ":" + nonce + ":" + nc + ":" + input.ClientNonce + ":" + qopToken + ":" + ha2);
    std::string value = "Digest username=" + Quoted(user) + ", realm=" + Quoted(realm) + ", uri=" +
                        Quoted(input.Target) + ", nonce=" + Quoted(nonce) + ", qop=" + qopToken + ", nc=" + nc +
                        ", cnonce=" + Quoted(input.ClientNonce) + ", response=" + Quoted(response) +
                        ", opaque=" + Quoted(opaque);
    if (userhash) {
        value += ", userhash=true";
    }
    return value;
}

TScHttpWebRequest::TScHttpWebRequest(const std::string& url) {
    SetRequestUri(url);
}

// A destructor must not let an exception out, since that would end the program, so a failure while
// closing is dropped.
TScHttpWebRequest::~TScHttpWebRequest() {
    try {
        ReleaseConnection();
    } catch (...) {
    }
}

// A held connection is the mark of a running or answered request. GetResponse leaves it set on
// success, so the setters throw until Disconnect has run.
void TScHttpWebRequest::CheckNotExecuted() const {
    if (FConnection != nullptr) {
        throw HttpException(0, SRequestExecuted);
    }
}

void TScHttpWebRequest::SetRequestUri(const std::string& url) {
    CheckNotExecuted();
    FRequestUri = TrimControlsAndBlanks(url);
    // FAddress is the working address that FollowRedirect moves on, while FRequestUri keeps what
    // the caller gave.
    FAddress = FRequestUri;
}

void TScHttpWebRequest::SetKeepAlive(bool value) {
    CheckNotExecuted();
    if (value != FKeepAlive) {
        FKeepAlive = value;
        AdjustConnectionHeader();
    }
}

// Takes the keep-alive word that contradicts FKeepAlive out of FConnectionHeader and puts the
// matching one in. BuildHead runs it before each head too, so the header agrees with FKeepAlive at
// the moment of sending.
void TScHttpWebRequest::AdjustConnectionHeader() {
    // The other items of Connection stay as the caller wrote them.
    const char* const drop = FKeepAlive ? "close" : "keep-alive";
    const char* const put = FKeepAlive ? "keep-alive" : "close";
    FConnectionHeader =
        TScHttpParser::ReplaceListItem(TScHttpParser::ReplaceListItem(FConnectionHeader, drop, ""), put, put);
}

namespace {

// Refuses the protected names in any case, so "host" is refused like "Host" and no head gets a
// second, conflicting line. Authorization is not on the list: callers may set it, and TryDigest
// stores its answer there.
void CheckHeaderName(const std::string& name) {
    for (const char* protectedName : ProtectedHeaders) {
        if (SameText(name, protectedName)) {
            throw Exception("The '" + name + "' header must be modified using the appropriate property or method");
        }
    }
}

// A date the HTTP date writer can spell: year 1 to 9999, or 0 for none.
TDateTime CheckedDate(TDateTime value) {
    // The finite test is needed because NaN compares false with both bounds and would otherwise
    // pass.
    if (!std::isfinite(value) || value < MinDateTime || value > MaxDateTime) {
        throw ArgumentException("The date is out of range");
    }
    return value;
}

}  // namespace

// Appends without looking for an earlier item, so the same name may be sent in several lines;
// SetHeader replaces the first one instead.
void TScHttpWebRequest::AddHeader(const std::string& name, const std::string& value) {
    CheckNotExecuted();
    CheckHeaderName(name);
    FHeaders.Add(name, value);
}

void TScHttpWebRequest::SetHeader(const std::string& name, const std::string& value) {
    CheckNotExecuted();
    // A name already in the collection passed the check when it was added, or is the Authorization
    // that TryDigest put there, so only new names are checked.
    if (FHeaders.IndexOf(name) < 0) {
        CheckHeaderName(name);
    }
    FHeaders.SetValue(name, value);
}

void TScHttpWebRequest::SetHeadersText(const std::string& text) {
    CheckNotExecuted();
    // The text is read into a local collection and each name is checked before FHeaders changes,
    // so one refused name leaves the earlier headers whole.
    TScWebHeaderCollection headers;
    headers.SetNameValueText(text);
    for (size_t i = 0; i < headers.Count(); ++i) {
        CheckHeaderName(headers.Item(i).first);
    }
    FHeaders = std::move(headers);
}

void TScHttpWebRequest::SetProtocolVersion(const TScVersion& value) {
    CheckNotExecuted();
    if (value.Major < 0 || value.Minor < 0) {
        throw ArgumentException("Invalid version format");
    }
    FProtocolVersion = value;
}

void TScHttpWebRequest::SetDate(TDateTime value) {
    CheckNotExecuted();
    FDate = CheckedDate(value);
}

void TScHttpWebRequest::SetIfModifiedSince(TDateTime value) {
    CheckNotExecuted();
    FIfModifiedSince = CheckedDate(value);
}

void TScHttpWebRequest::SetTransferEncoding(std::string value) {
    CheckNotExecuted();
    // This pairs with SetSendChunked: whichever of the two is set last, "binary" and chunked
    // sending never stand together. Here the call is refused; there the encoding is switched to
    // "chunked".
    if (FSendChunked && SameText(value, "binary")) {
        throw ArgumentException("TransferEncoding can not be 'binary' when SendChunked is set");
    }
    FTransferEncoding = std::move(value);
}

void TScHttpWebRequest::SetSendChunked(bool value) {
    CheckNotExecuted();
    FSendChunked = value;
    if (value && SameText(FTransferEncoding, "binary")) {
        FTransferEncoding = "chunked";
    }
}

// Appends, so a body may be written in several calls. The bytes stay in FBody until Disconnect,
// which lets each retry in GetResponse send them again.
void TScHttpWebRequest::WriteBuffer(const uint8_t* bytes, size_t count) {
    CheckNotExecuted();
    if (FSendChunked) {
        throw HttpException(0, SWriteWhenChunked);
    }
    FBody.insert(FBody.end(), bytes, bytes + count);
}

// Checks that the settings fit together before any connection is opened. A FContentLength of -1
// means none was set, so a POST without a body must set 0 explicitly.
void TScHttpWebRequest::CheckRequest() const {
    const bool withoutBody = FMethod == TScRequestMethod::rmGET || FMethod == TScRequestMethod::rmHEAD;
    if (withoutBody && (FContentLength >= 0 || FSendChunked)) {
        throw HttpException(0, std::string("Cannot send a content-body with the ") + RequestMethodText(FMethod) +
                                   " verb-type");
    }
    if ((FMethod == TScRequestMethod::rmPOST || FMethod == TScRequestMethod::rmPUT) && FContentLength == -1 &&
        !FSendChunked) {
        throw HttpException(0, "ContentLength must be set for POST or PUT requests");
    }
    if (FSendChunked) {
        // Chunks come from a request stream, and this request has none.
        throw HttpException(0, "RequestStream must be assigned when SendChunked is set");
    }
    // SendRequest takes its blocks straight from FBody up to FContentLength, so a shorter body
    // would be read past its end. Extra bytes are allowed and are not sent.
    if (FContentLength > 0 && static_cast<int64_t>(FBody.size()) < FContentLength) {
        throw HttpException(0, "You must write ContentLength bytes to the request buffer before calling GetResponse");
    }
    // Reached only with FSendChunked off: the header would then announce chunks while the body
    // goes out plain.
    if (FTransferEncoding == "chunked") {
        throw HttpException(0, "SendChunked must be set when TransferEncoding is set");
    }
}

// Splits FAddress into FParts and FPort, which the connection, the head and the redirect checks
// all read. It runs in each round because a redirect changes FAddress.
void TScHttpWebRequest::ParseCurrentAddress() {
    FParts = TScHttpParser::ParseURL(FAddress);
    if (FParts.Protocol.empty()) {
        FParts.Protocol = "http:";
    }
    // A name or password in the address replaces the credentials set earlier; an address without
    // them leaves FCredentials alone.
    if (!FParts.User.empty() || !FParts.Password.empty()) {
        FCredentials.UserName = FParts.User;
        FCredentials.Password = FParts.Password;
    }
    FPort = PortOf(FParts);
}

// Gives the text of the request line after the method: "host:port" for CONNECT, else the encoded
// path followed by the query. TryDigest hashes this same text, so both must come from here.
std::string TScHttpWebRequest::RequestTarget() const {
    if (FMethod == TScRequestMethod::rmCONNECT) {
        return FParts.Host + ":" + std::to_string(FPort);
    }
    // The fragment names a part of the answer for the client alone; it is not sent.
    return EncodeTarget(FParts.Path + FParts.Document + FParts.Params) + FParts.Query;
}

// Writes the request line and headers for the current FMethod. While FAutoConnect is set, only
// Host, the proxy's lines and User-Agent are written, so the proxy sees none of the origin's
// credentials, cookies or further headers.
std::string TScHttpWebRequest::BuildHead() {
    AdjustConnectionHeader();
    // GetResponse has parsed the address already; this covers a head built before that.
    if (FParts.Host.empty()) {
        ParseCurrentAddress();
    }
    const std::string target = RequestTarget();
    CheckHeadText("target", target);
    std::string head = std::string(RequestMethodText(FMethod)) + " " + target + " HTTP/" + FProtocolVersion.AsString() + "\r\n";
    // Names and values pass through the same check here, so no header reaches the head unchecked,
    // whichever field it came from.
    const auto line = [&head](const std::string& name, const std::string& value) {
        CheckHeadText("header " + name, name);
        CheckHeadText("header " + name, value);
        head += name + ": " + value + "\r\n";
    };
    line("Host", !FHost.empty() ? FHost : FParts.Host + FParts.Port);
    // The proxy's lines go only to the proxy: on its CONNECT, or on a request addressed to
    // the proxy itself; inside the granted tunnel the target would read them.
    const bool toProxy = HttpProxy() && !FInsideTunnel && FMethod == TScRequestMethod::rmCONNECT;
    if (toProxy) {
        if (FKeepAlive) {
            line("Proxy-Connection", "keep-alive");
        }
        line("Port", std::to_string(FPort));
        if (!FProxy.Credentials.UserName.empty()) {
            // Base64 carries any byte, but a name with a line break is a mistake or an attack,
            // refused as the other CONNECT writer refuses it (and as the server's user name is).
            CheckHeadText("user name", FProxy.Credentials.UserName);
            line("Proxy-Authorization",
                 "Basic " + Base64Text(FProxy.Credentials.UserName + ":" + FProxy.Credentials.Password));
        }
    }
    if (!FAutoConnect) {
        if (FCacheLevel == TScRequestCacheLevel::clNoCacheNoStore) {
            line("Cache-Control", "no-store,no-cache");
            line("Pragma", "no-cache");
        } else if (FCacheLevel == TScRequestCacheLevel::clReload) {
            line("Cache-Control", "no-cache");
            line("Pragma", "no-cache");
        }
        // Once TryDigest has switched the type to watDigest this line is left out, and the Digest
        // value goes out with FHeaders instead.
        if (FCredentials.AuthenticationType == TScWebAuthenticationType::watBasic && !FCredentials.UserName.empty()) {
            CheckHeadText("user name", FCredentials.UserName);
            line("Authorization", "Basic " + Base64Text(FCredentials.UserName + ":" + FCredentials.Password));
        }
        const std::string date = FDate != 0 ? DateTimeToHttpStr(FDate) : std::string();
        const std::string ifModifiedSince = FIfModifiedSince != 0 ? DateTimeToHttpStr(FIfModifiedSince) : std::string();
        const std::pair<const char*, const std::string*> simple[] = {{"Upgrade", &FUpgrade},
                                                                     {"Connection", &FConnectionHeader},
                                                                     {"Date", &date},
                                                                     {"Transfer-Encoding", &FTransferEncoding},
                                                                     {"Accept", &FAccept},
                                                                     {"Expect", &FExpect},
                                                                     {"From", &FFrom},
                                                                     {"If-Modified-Since", &ifModifiedSince},
                                                                     {"Range", &FRange},
                                                                     {"Referer", &FReferer}};
        for (const auto& [name, value] : simple) {
            if (!value->empty()) {
                line(name, *value);
            }
        }
        if (!FCookies.empty()) {
            std::string cookies;
            for (const std::string& item : FCookies) {
                // An item holding a blank, control character, quote or semicolon is sent in quotes
                // with inner quotes doubled, so that a"b becomes "a""b". Items are joined with a
                // bare ";".
                const bool quote = std::any_of(item.begin(), item.end(), [](char c) {
                    return static_cast<unsigned char>(c) <= 32 || c == '"' || c == ';' || c == 127;
                });
                std::string text = item;
                if (quote) {
                    text.clear();
                    for (const char c : item) {
                        text += c == '"' ? std::string("\"\"") : std::string(1, c);
                    }
                    text = "\"" + text + "\"";
                }
                cookies += (cookies.empty() ? "" : ";") + text;
            }
            line("Cookie", cookies);
        }
        // SendRequest uses the same condition to decide whether body bytes follow. Both must
        // change together, or the peer would wait for a body that never comes or read one that was
        // not announced.
        const bool sendsBody = FMethod != TScRequestMethod::rmGET && FMethod != TScRequestMethod::rmHEAD &&
                               FMethod != TScRequestMethod::rmCONNECT;
        if (sendsBody) {
            if (!FContentType.empty()) {
                line("Content-Type", FContentType);
            }
            // A length of 0 is written too, which tells the peer that the body is empty.
            if (FContentLength >= 0 && !FSendChunked) {
                line("Content-Length", std::to_string(FContentLength));
            }
        }
        for (size_t i = 0; i < FHeaders.Count(); ++i) {
            line(FHeaders.Item(i).first, FHeaders.Item(i).second);
        }
    }
    if (!FUserAgent.empty()) {
        line("User-Agent", FUserAgent);
    }
    // The empty line ends the head; body bytes may follow directly after it.
    return head + "\r\n";
}

void TScHttpWebRequest::SendHead(const std::string& head) {
    FConnection->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
}

// Sends the head, then the body in blocks, and looks at the token after each step so a cancel
// takes effect between two writes. FConnection must be set.
void TScHttpWebRequest::SendRequest(const TScCancellationToken* token) {
    SendHead(BuildHead());
    if (token != nullptr) {
        token->ThrowIfCancellationRequested();
    }
    const bool sendsBody = FMethod != TScRequestMethod::rmGET && FMethod != TScRequestMethod::rmHEAD &&
                           FMethod != TScRequestMethod::rmCONNECT;
    if (!sendsBody) {
        return;
    }
    int64_t sent = 0;
    // With FContentLength 10 and FSendBlockSize 4 the blocks are 4, 4 and 2 bytes; a block size of
    // 0 or less sends all of it at once. A length of 0 or -1 skips the loop.
    while (sent < FContentLength) {
        int64_t block = FContentLength - sent;
        if (FSendBlockSize > 0 && block > FSendBlockSize) {
            block = FSendBlockSize;
        }
        // The callback runs before each block with the count sent so far. Setting cancel ends the
        // request with OperationCanceledException, after which GetResponse closes the connection,
        // since the announced body is incomplete.
        if (FBeforeSendData) {
            bool cancel = false;
            FBeforeSendData(*this, sent, FContentLength, cancel);
            if (cancel) {
                throw OperationCanceledException("Data sending canceled");
            }
        }
        FConnection->WriteBuffer(std::span(FBody.data() + sent, static_cast<size_t>(block)));
        sent += block;
        if (token != nullptr) {
            token->ThrowIfCancellationRequested();
        }
    }
}

// Moves the request to its next address. FParts and FPort still describe the address that
// answered, so they serve as the base and the origin to compare with; GetResponse parses the new
// address in the next round.
void TScHttpWebRequest::FollowRedirect(const std::string& location, const TScHttpWebResponse& response) {
    const std::string next = ResolveReference(FParts, location);
    const TScUrlParts target = TScHttpParser::ParseURL(next);
    TScUrlParts parts = target;
    if (parts.Protocol.empty()) {
        parts.Protocol = "http:";
    }
    // This runs before any field is changed, so a refused redirect leaves address, credentials and
    // cookies as they were.
    if (IsSecureProtocol(FParts.Protocol) && !IsSecureProtocol(parts.Protocol)) {
        throw HttpException(response.StatusCode(), "A redirect from https to http is refused");
    }
    if (Origin(parts, PortOf(parts)) != Origin(FParts, FPort)) {
        // What was given for one origin is not handed to another.
        FCredentials = TScNetworkCredential{};
        FCookies.clear();
        FHeaders.Remove("Authorization");
    } else if (!response.Cookies().empty()) {
        // Cookies of an answer from the same origin replace the whole list; they are not merged
        // with the earlier ones.
        FCookies = response.Cookies();
    }
    FAddress = next;
    // CONNECT names only a host and a port, while a Location names a resource, so the next round
    // asks for it with GET.
    if (FMethod == TScRequestMethod::rmCONNECT) {
        FMethod = TScRequestMethod::rmGET;
    }
}

// Answers a Digest challenge by storing an Authorization header for the next round. Returns false
// with headers and credentials unchanged when DigestAuthorization can not answer it.
bool TScHttpWebRequest::TryDigest(const std::string& challenge) {
    std::array<uint8_t, 16> random{};
    NonceRandom().Random(random);
    TScDigestInput input;
    input.Challenge = challenge;
    input.Method = RequestMethodText(FMethod);
    input.Target = RequestTarget();
    input.UserName = FCredentials.UserName;
    input.Password = FCredentials.Password;
    THash_MD5 md5;
    const std::string hex = HexLower(random);
    // The client nonce is the MD5 of the random bytes' hex text, so 16 random bytes end up as 32
    // hex digits, which need no escaping in the header.
    input.ClientNonce = HexLower(md5.ComputeHash(std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size())));
    const std::string value = DigestAuthorization(input);
    if (value.empty()) {
        return false;
    }
    // An Authorization header from the caller or an earlier answer goes first, so that only one is
    // sent.
    FHeaders.Remove("Authorization");
    FHeaders.Add("Authorization", value);
    // Stops BuildHead from writing a Basic line beside the Digest one.
    FCredentials.AuthenticationType = TScWebAuthenticationType::watDigest;
    return true;
}

// Gives up the connection and may be called repeatedly: the pointer is taken out under the lock,
// so a second call finds null. Abort and CancelByToken use FConnection under the same lock, so
// they either close it before it is taken or see null, never a released object.
void TScHttpWebRequest::ReleaseConnection() {
    TScSecureConnection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(FLock);
        connection = std::exchange(FConnection, nullptr);
    }
    if (connection != nullptr) {
        // Runs outside the lock, so Abort on another thread is not held up while the connection
        // closes.
        connection->Disconnect();
        TCRWebHandler::Release(connection);
    }
}

void TScHttpWebRequest::ThrowIfAborted() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FAborted || FTokenCanceled) {
        throw OperationCanceledException(SOperationCanceled);
    }
}

void TScHttpWebRequest::AbortableSleep(int32_t seconds) {
    std::unique_lock<std::mutex> lock(FLock);
    // wait_for gives up the lock while it waits, so Abort can set its flag. The predicate covers a
    // flag set before the wait began as well as spurious wakeups.
    FAbortSignal.wait_for(lock, std::chrono::seconds(seconds), [this] { return FAborted || FTokenCanceled; });
    if (FAborted || FTokenCanceled) {
        throw OperationCanceledException(SOperationCanceled);
    }
}

// Runs on the thread that cancels the token. Closing the connection breaks a blocked read or write
// in GetResponse, and the signal ends a pause between two reconnects.
void TScHttpWebRequest::CancelByToken(void* data) {
    auto* request = static_cast<TScHttpWebRequest*>(data);
    std::lock_guard<std::mutex> lock(request->FLock);
    request->FTokenCanceled = true;
    if (request->FConnection != nullptr) {
        request->FConnection->Close();
    }
    request->FAbortSignal.notify_all();
}

// May be called from another thread while GetResponse runs. FAborted stays set until Disconnect,
// so a GetResponse started before that throws OperationCanceledException.
void TScHttpWebRequest::Abort() {
    std::lock_guard<std::mutex> lock(FLock);
    FAborted = true;
    if (FConnection != nullptr) {
        FConnection->Close();
    }
    FAbortSignal.notify_all();
}

// Makes the request usable again: the setters work and an earlier abort is forgotten. The body is
// dropped, so it must be written anew before the next GetResponse.
void TScHttpWebRequest::Disconnect() {
    ReleaseConnection();
    FBody.clear();
    std::lock_guard<std::mutex> lock(FLock);
    FAborted = false;
}

namespace {

// Keeps the request's cancel callback on the token for one GetResponse. A Cancel on another
// thread may already have taken the callback from the token's list when we unregister; it
// then runs until the token leaves ctsNotifying, and the request must live until then.
class TTokenRegistration {
public:
    TTokenRegistration(TScCancellationToken* token, TCancelProc callback, void* data)
        : FToken(token), FCallback(callback), FData(data) {
        if (FToken != nullptr) {
            FToken->Register(FCallback, FData);
        }
    }
    ~TTokenRegistration() {
        if (FToken == nullptr) {
            return;
        }
        // Unregistering comes first, so no new notification can pick up the callback; the wait
        // then covers one already under way. FLock must not be held here, because the callback
        // takes it.
        FToken->Unregister(FCallback, FData);
        while (FToken->State() == TScCancellationTokenState::ctsNotifying) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A copy would unregister the same callback a second time, so copying is ruled out.
    TTokenRegistration(const TTokenRegistration&) = delete;
    TTokenRegistration& operator=(const TTokenRegistration&) = delete;

private:
    TScCancellationToken* FToken;
    TCancelProc FCallback;
    void* FData;
};

}  // namespace

// Returns the answer with its body unread; the caller reads it from the response. A final status
// of 300 or above ends in an HttpException, and an abort or cancel in OperationCanceledException.
// On each failure path after the connection is made it is released, so the setters work again.
std::unique_ptr<TScHttpWebResponse> TScHttpWebRequest::GetResponse(TScCancellationToken* token) {
    CheckNotExecuted();
    CheckRequest();
    FLastStatus = 0;
    FLastPhrase.clear();
    {
        // Only the token's flag is cleared here. FAborted survives, so an Abort made just before
        // this call still stops it.
        std::lock_guard<std::mutex> lock(FLock);
        FTokenCanceled = false;
    }
    // Declared before the response, so that it is unregistered (and any callback in flight
    // has finished) only after every step of this call that it may close.
    const TTokenRegistration registration(token, &TScHttpWebRequest::CancelByToken, this);
    std::unique_ptr<TScHttpWebResponse> response;
    // The counters cover the whole call, not one address, so a chain of redirects and failures can
    // not run on without end.
    int32_t reconnects = 0;
    int32_t redirects = 0;
    int32_t authRetries = 0;
    bool digestTried = false;
    bool dropped = false;
    std::string errorBody;
    struct TOnEnd {
        TScHttpWebRequest& Request;
        ~TOnEnd() {
            if (Request.FOnConnected) {
                try {
                    Request.FOnConnected(Request);
                } catch (...) {
                }
            }
        }
    };
    try {
        // Declared inside the try block, so on a failure its destructor runs before the handlers
        // below and the callback still finds the connection in place. Exceptions of the callback
        // are dropped because a throw during unwinding would end the program.
        const TOnEnd onEnd{*this};
        for (;;) {
            ThrowIfAborted();
            if (FBeforeSendRequest) {
                FBeforeSendRequest(*this);
            }
            ParseCurrentAddress();
            const bool secure = IsSecureProtocol(FParts.Protocol);
            // Set in each round, so after a redirect the TLS handshake uses the new host's name.
            FSSLOptions.ServerName = FParts.Host;
            TScSecureConnectionParameters parameters;
            parameters.ConnectionGroupName = FGroupName;
            // With an HTTP proxy the socket goes to the proxy, while FParts keeps the origin for
            // the CONNECT line and the TLS server name.
            parameters.Hostname = HttpProxy() ? FProxy.Address : FParts.Host;
            parameters.Port = HttpProxy() ? FProxy.Port : FPort;
            parameters.IPVersion = FIPVersion;
            parameters.Timeout = FReadWriteTimeout;
            parameters.IsSecure = secure;
            parameters.SSLOptions = FSSLOptions;
            parameters.IOHandler = secure ? FIOHandler : nullptr;
            parameters.ProxyOptions.Hostname = FProxy.Address;
            parameters.ProxyOptions.Port = FProxy.Port;
            parameters.ProxyOptions.Username = FProxy.Credentials.UserName;
            parameters.ProxyOptions.Password = FProxy.Credentials.Password;
            parameters.ProxyOptions.SocksVersion = FProxy.SocksVersion;
            parameters.ProxyOptions.HttpProxyByCaller = true;
            // Sharing needs both a group name and keep-alive; otherwise a fresh connection is made
            // for each round.
            const bool pooled = !FGroupName.empty() && FKeepAlive;
            TScSecureConnection* connection = nullptr;
            if (pooled) {
                connection = TScConnectionPoolManager::GetConnection(parameters, FReadWriteTimeout * 1000);
                connection->SetTimeout(FReadWriteTimeout);
            } else {
                connection = new TScSecureConnection();
                try {
                    connection->Initialize(parameters);
                } catch (...) {
                    // FConnection does not hold the new object yet, so ReleaseConnection would
                    // miss it; it has to be released here.
                    TCRWebHandler::Release(connection);
                    throw;
                }
            }
            {
                std::lock_guard<std::mutex> lock(FLock);
                FConnection = connection;
                // An Abort or cancel that came before FConnection was set found nothing to close.
                // Testing the flags under the same lock as the assignment closes that gap.
                if (FAborted || FTokenCanceled) {
                    connection->Close();
                }
            }
            response.reset();
            response = std::make_unique<TScHttpWebResponse>(connection);
            if (token != nullptr) {
                token->ThrowIfCancellationRequested();
            }
            int32_t status = 0;
            try {
                ThrowIfAborted();
                if (!connection->GetConnected()) {
                    connection->Connect();
                }
                FInsideTunnel = false;
                if (HttpProxy() && FMethod != TScRequestMethod::rmCONNECT) {
                    const TScRequestMethod saved = FMethod;
                    // The method is switched for a moment so that BuildHead writes "CONNECT
                    // host:port" with the proxy's lines. It is restored on both ways out, or the
                    // caller's request would later go out as CONNECT.
                    FMethod = TScRequestMethod::rmCONNECT;
                    FAutoConnect = true;
                    try {
                        SendHead(BuildHead());
                        response->RetrieveHeaders(token);
                    } catch (...) {
                        FMethod = saved;
                        FAutoConnect = false;
                        throw;
                    }
                    FMethod = saved;
                    FAutoConnect = false;
                    status = response->StatusCode();
                    // From here on BuildHead leaves out the proxy's lines, since the origin now
                    // reads what is sent.
                    FInsideTunnel = status == 200;
                }
                // 0 means no tunnel was asked for, 200 that the proxy granted it. With another
                // status the request itself is not sent, and the proxy's answer is judged by the
                // branches below.
                if (status == 0 || status == 200) {
                    // TLS to the origin, inside the proxy's tunnel when there is one.
                    connection->StartSecure();
                    SendRequest(token);
                    if (FAfterSendRequest) {
                        FAfterSendRequest(*this);
                    }
                    if (FOnConnected) {
                        FOnConnected(*this);
                    }
                    response->RetrieveHeaders(token);
                    if (FAfterRetrieveHeaders) {
                        FAfterRetrieveHeaders(*this);
                    }
                    status = response->StatusCode();
                }
            } catch (const SocketException&) {
                // Closing the connection on abort shows up as a socket error too, so the flags are
                // tested before the error is taken for a lost connection.
                ThrowIfAborted();
                if (!pooled) {
                    throw;
                }
                // A pooled connection may have been closed by the peer while it lay idle. Treating
                // the error like a 504 sends it through the reconnect branch with its limit and
                // pause.
                dropped = true;
                status = 504;
            }
            ThrowIfAborted();
            bool retry = false;
            if (status == 502 || status == 503 || status == 504) {
                ++reconnects;
                if (reconnects > FMaxReconnections) {
                    if (dropped) {
                        connection->RaiseReadError();
                    }
                    throw HttpException(status, response->StatusDescription());
                }
                // The pause grows by a second each time: 1 second before the first retry, 2 before
                // the second.
                int32_t pause = reconnects;
                if (status == 503 && !dropped) {
                    // A 503 is retried only when the server named a wait of 1 second up to
                    // FReadWriteTimeout. With a timeout of 15, Retry-After 10 waits 10 seconds
                    // while 60, or no value, fails at once.
                    if (response->RetryAfter() < 1 || response->RetryAfter() > FReadWriteTimeout) {
                        throw HttpException(status, response->StatusDescription());
                    }
                    pause = response->RetryAfter();
                }
                response->DetachConnection();
                ReleaseConnection();
                AbortableSleep(pause);
                // Cleared so that a later failure in this call is not mistaken for this lost
                // connection.
                dropped = false;
                retry = true;
            } else if (status == 305) {
                // A server may not route the request through a proxy of its choosing.
                throw HttpException(status, response->StatusDescription());
            } else if (status >= 300 && status <= 308) {
                ++redirects;
                const std::string location = response->Location();
                // A Location that names the current address again (as given, or once resolved)
                // would only repeat this answer.
                if (redirects > FMaxRedirections || location.empty() || location == FAddress ||
                    ResolveReference(FParts, location) == FAddress) {
                    throw HttpException(status, response->StatusDescription());
                }
                // Runs before the response is detached, because it reads the answer's cookies and
                // status.
                FollowRedirect(location, *response);
                retry = true;
            } else if (status >= 400) {
                // The start of the error body, up to MaxErrorBodyBytes, is kept for the exception,
                // since the connection is gone by the time the caller sees it.
                if (response->ContentLength() > 0 || response->Chunked()) {
                    errorBody = response->ReadAsString(MaxErrorBodyBytes);
                }
                // Digest is tried once per call, because a second 401 means the credentials were
                // refused. After that the callback may supply others, at most FMaxReconnections
                // times.
                if (status == 401 && !digestTried && TryDigest(response->WwwAuthenticate())) {
                    digestTried = true;
                    retry = true;
                } else if (status == 401 && FOnAuthenticationNeeded && authRetries < FMaxReconnections) {
                    ++authRetries;
                    FOnAuthenticationNeeded(*this);
                    retry = true;
                }
                if (!retry) {
                    throw HttpException(status, response->StatusDescription(), errorBody);
                }
            }
            if (!retry) {
                break;
            }
            // Another round must start without a connection; otherwise the old reference would be
            // lost when FConnection is set again.
            response->DetachConnection();
            ReleaseConnection();
        }
        // FConnection stays set on this path, so Abort can still break a blocked read of the body.
        return response;
    } catch (const OperationCanceledException&) {
        FLastStatus = 0;
        if (response) {
            response->DetachConnection();
        }
        ReleaseConnection();
        throw;
    } catch (const Exception& failure) {
        bool canceled = false;
        {
            // Read again under the lock, because the flags may have been set on another thread
            // after the last ThrowIfAborted.
            std::lock_guard<std::mutex> lock(FLock);
            canceled = FAborted || FTokenCanceled;
        }
        if (canceled) {
            // The failure is the closed connection's echo of the abort or the cancel.
            FLastStatus = 0;
            if (response) {
                response->DetachConnection();
            }
            ReleaseConnection();
            throw OperationCanceledException(SOperationCanceled);
        }
        // Status and phrase are saved before the connection goes, so they can be read after the
        // exception. Without a usable reason phrase, the failure's own text takes its place.
        if (response) {
            FLastStatus = response->StatusCode();
            FLastPhrase = response->StatusDescription().empty() ? failure.what() : response->StatusDescription();
            response->DetachConnection();
        } else {
            FLastPhrase = failure.what();
        }
        ReleaseConnection();
        // A failure after a real error answer, such as a broken read of its body, is reported with
        // that answer's status. An HttpException is passed on as it is, and a lost connection
        // keeps its own error.
        if (!dropped && FLastStatus != 0 && FLastStatus != 200) {
            if (dynamic_cast<const HttpException*>(&failure) != nullptr) {
                throw;
            }
            throw HttpException(FLastStatus, FLastPhrase, errorBody);
        }
        throw;
    }
}

}  // namespace halvik
