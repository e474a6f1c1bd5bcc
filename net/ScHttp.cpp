/*
 * Parses HTTP/1.x answers and the texts around them: URLs, versions, comma lists, parameters and
 * headers. For a response, RetrieveHeaders must run first; it reads heads until a final one
 * arrives, then DecideFraming settles whether the body ends by length, by chunks or at close. Read
 * then delivers the body through ReadPlain or ReadChunked, which share FContentLength, FReadCount
 * and FBodyDone. When the response lets go of its connection, that same state decides between
 * returning it to the pool and closing it.
 */
#include "net/ScHttp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>

#include "net/CRWebHandler.h"

namespace halvik {

const char* const SUnknownProtocol = "Unknown protocol";
const char* const SInvalidMessageLength = "Protocol error: message length is invalid";
const char* const SInvalidMessage = "Protocol error: message is invalid";

namespace {

// Raised as EConvertError, unlike the protocol faults in this code, which are HttpException.
const char* const SInvalidVersion = "Invalid version format";
const char* const SHeadTooLarge = "Protocol error: message head is too large";
const char* const SInvalidHeader = "Protocol error: invalid header line";

// By TScHttpStatusCode.
constexpr int16_t HttpStatusCodes[] = {
    202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504, 410, 505, 226, 507, 500, 411, 423, 508,
    405, 421, 301, 300, 207, 511, 204, 203, 406, 510, 404, 501, 304, 200, 206, 402, 308, 412, 428, 102, 407,
    302, 307, 303, 416, 413, 431, 408, 414, 205, 303, 503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305,
    506, 0
};
// Ties the table to the enumeration: scUnknown must be the last enumerator and owns the closing 0.
// Adding a status means changing both at the same position, though a swapped order would not be
// noticed here.
static_assert(std::size(HttpStatusCodes) == static_cast<size_t>(TScHttpStatusCode::scUnknown) + 1);

bool IsBlankOrControl(char c) {
    // The cast matters where char is signed: bytes above 127 would be negative and count as
    // blanks, which would trim UTF-8 text.
    return static_cast<uint8_t>(c) <= 32;
}

bool IsWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trimmed(std::string_view s, bool (*isBlank)(char) = IsBlankOrControl) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isBlank(s[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(s[end - 1])) {
        --end;
    }
    return std::string(s.substr(begin, end - begin));
}

char LowerAscii(char c) {
    // Changes A to Z only and ignores the locale, so protocol names compare the same on any
    // system.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal of at most 18 digits (so that it fits), or -1.
int64_t DecimalOrMinusOne(std::string_view s) {
    // A sign or an inner blank fails too, so callers trim first. Leading zeros count towards the
    // 18 digits.
    if (!AllDigits(s) || s.size() > 18) {
        return -1;
    }
    int64_t value = 0;
    for (const char c : s) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// One leading and one trailing double quote removed; backslash escapes resolved inside quotes.
std::string Unquoted(std::string_view s) {
    // Text that doesn't open with a quote comes back unchanged, even if it has quotes further on.
    if (s.empty() || s.front() != '"') {
        return std::string(s);
    }
    std::string out;
    size_t i = 1;
    for (; i < s.size(); ++i) {
        // A backslash as the very last character has nothing to escape and is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == '"') {
            // Whatever follows the closing quote is dropped. Without a closing quote, the rest of
            // the text is the value.
            break;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

bool IsHeadText(std::string_view text) noexcept {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would stop before it. CR and LF would end a head line early.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string InvalidHeadTextMessage(std::string_view what) {
    return "Invalid character in the request " + std::string(what);
}

TScHttpStatusCode IntToHttpStatusCode(int32_t code) {
    // 302, 303 and 307 occur twice in the table, and the search yields the first position.
    // Converting a number to the enumeration and back keeps the number, but the other direction
    // may give a different enumerator.
    const auto* found = std::find(std::begin(HttpStatusCodes), std::end(HttpStatusCodes), code);
    return code == 0 || found == std::end(HttpStatusCodes)
               ? TScHttpStatusCode::scUnknown
               : static_cast<TScHttpStatusCode>(found - std::begin(HttpStatusCodes));
}

int32_t HttpStatusCodeValue(TScHttpStatusCode code) {
    // No range check: the argument must be a real enumerator. scUnknown gives 0.
    return HttpStatusCodes[static_cast<size_t>(code)];
}

// ---------------------------------------------------------------------------------------
// TScVersion

std::string TScVersion::AsString() const {
    std::string text = std::to_string(Major) + "." + std::to_string(Minor);
    // A negative field means it was not given, and a missing Build hides Revision as well. Fields
    // 1, 1, -1, -1 give "1.1".
    if (Build >= 0) {
        text += "." + std::to_string(Build);
        if (Revision >= 0) {
            text += "." + std::to_string(Revision);
        }
    }
    return text;
}

void TScVersion::Parse(const std::string& text) {
    // Takes two to four dotted numbers. Build and Revision start at -1, so "1.1" leaves them
    // marked as not given.
    int32_t fields[4] = {0, 0, -1, -1};
    int dots = 0;
    int64_t value = 0;
    bool digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            digits = true;
            // Tested after each digit, so the value cannot overflow however long the text is.
            if (value > 0x7FFFFFF) {
                throw EConvertError(SInvalidVersion);
            }
        } else if (c == '.' && dots < 3 && digits) {
            fields[dots++] = static_cast<int32_t>(value);
            value = 0;
            digits = false;
        } else {
            throw EConvertError(SInvalidVersion);
        }
    }
    // Refuses "1", which has no dot, and "1.", which has nothing after it.
    if (dots == 0 || !digits) {
        throw EConvertError(SInvalidVersion);
    }
    fields[dots] = static_cast<int32_t>(value);
    // The members are assigned only after the whole text has passed, so a failed parse leaves the
    // earlier version in place.
    Major = fields[0];
    Minor = fields[1];
    Build = fields[2];
    Revision = fields[3];
}

// ---------------------------------------------------------------------------------------
// TScHttpParser

TScUrlParts TScHttpParser::ParseURL(const std::string& url) {
    TScUrlParts parts;
    std::string w = url;
    if (w.size() >= 3) {
        size_t i = 0;
        // Stopping at size - 2 keeps w[i + 1] inside the text; the size test above keeps that
        // subtraction from wrapping.
        while (i < w.size() - 2 && (std::isalnum(static_cast<unsigned char>(w[i])) != 0 || w[i] == '+' ||
                                    w[i] == '-' || w[i] == '.')) {
            ++i;
        }
        // A colon counts as the end of a protocol only when a slash follows, so "h:80/a" is read
        // as a host and port.
        if (w[i] == ':' && w[i + 1] == '/') {
            parts.Protocol = w.substr(0, i + 1);
            w.erase(0, i + 1);
        }
    }
    // The bookmark goes first because a '?' behind '#' belongs to it. Both it and the query go
    // before the host is sought, so a slash inside them is not taken for the start of the path.
    if (const size_t hash = w.find('#'); hash != std::string::npos) {
        parts.Bookmark = w.substr(hash);
        w.erase(hash);
    }
    if (const size_t question = w.find('?'); question != std::string::npos) {
        parts.Query = w.substr(question);
        w.erase(question);
    }
    if (w.rfind("//", 0) == 0) {
        const size_t slash = w.find('/', 2);
        parts.Host = w.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        w = slash == std::string::npos ? std::string() : w.substr(slash);
    } else if (const size_t slash = w.find('/'); slash == std::string::npos) {
        parts.Host = w;
        w.clear();
    } else if (slash >= 1) {
        parts.Host = w.substr(0, slash);
        w.erase(0, slash);
    }
    if (const size_t semicolon = w.find(';'); semicolon != std::string::npos) {
        parts.Params = w.substr(semicolon);
        w.erase(semicolon);
    }
    // A dot anywhere in the path makes the last segment the document: "/a.b/c" gives Path "/a.b/"
    // and Document "c". Without a dot, "/a/b" stays whole in Path.
    if (w.find('.') != std::string::npos) {
        const size_t slash = w.rfind('/');
        parts.Document = slash == std::string::npos ? w : w.substr(slash + 1);
        w = slash == std::string::npos ? std::string() : w.substr(0, slash + 1);
    }
    parts.Path = w.empty() ? "/" : w;
    if (!parts.Host.empty()) {
        // User and password are removed before the port is sought; otherwise the colon between
        // them would be taken for the start of the port.
        if (const size_t at = parts.Host.find('@'); at != std::string::npos) {
            parts.User = parts.Host.substr(0, at);
            parts.Host.erase(0, at + 1);
            // The first colon separates the two, so a password may contain further colons.
            if (const size_t colon = parts.User.find(':'); colon != std::string::npos) {
                parts.Password = parts.User.substr(colon + 1);
                parts.User.erase(colon);
            }
        }
        // An IPv6 literal keeps its colons: the port starts after its closing bracket.
        size_t portFrom = 0;
        if (parts.Host.front() == '[') {
            const size_t close = parts.Host.find(']');
            // For "[::1]:80" the bracket closes at 4 and the search starts at 5, giving Port ":80"
            // and Host "[::1]". Without a closing bracket the search starts at the end and finds
            // no port.
            portFrom = close == std::string::npos ? parts.Host.size() : close + 1;
        }
        if (const size_t colon = parts.Host.find(':', portFrom); colon != std::string::npos) {
            parts.Port = parts.Host.substr(colon);
            parts.Host.erase(colon);
        }
    }
    return parts;
}

void TScHttpParser::ParseHeader(const std::string& line, std::string& name, std::string& value) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        name = line;
        value.clear();
        return;
    }
    // Only the value is trimmed. Blanks in the name are left for ReadHeaderLines to see and
    // refuse.
    name = line.substr(0, colon);
    value = Trimmed(std::string_view(line).substr(colon + 1));
}

// Items are trimmed and inner empty ones kept, but a separator at the very end adds nothing:
// "a,,b," gives "a", "" and "b". Empty text gives no items.
std::vector<std::string> TScHttpParser::SplitToArray(const std::string& text, char separator) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(separator, start);
        items.push_back(Trimmed(std::string_view(text).substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return items;
}

bool TScHttpParser::IsInList(const std::string& value, const std::string& list) {
    const auto items = SplitToArray(list, ',');
    return std::any_of(items.begin(), items.end(), [&value](const std::string& item) {
        return SameTextAscii(item, value);
    });
}

// Replaces the first item equal to value and leaves the rest of the text as it was: "a, b, c" with
// b changed to x gives "a, x, c". An empty newValue removes the item, and a value that isn't found
// is appended.
std::string TScHttpParser::ReplaceListItem(const std::string& list, const std::string& value,
                                           const std::string& newValue) {
    size_t start = 0;
    // The comparison includes size, so the empty item after a trailing comma is looked at as well.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        if (SameTextAscii(Trimmed(std::string_view(list).substr(start, end - start)), value)) {
            const std::string before = list.substr(0, start);
            if (comma != std::string::npos) {
                const std::string after = list.substr(comma);  // from the comma on
                if (newValue.empty()) {
                    return before + list.substr(comma + 1);
                }
                return start == 0 ? newValue + after : before + " " + newValue + after;
            }
            if (start == 0) {
                return newValue;
            }
            if (!newValue.empty()) {
                return before + " " + newValue;
            }
            return before.substr(0, before.size() - 1);  // without its trailing comma
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (list.empty()) {
        return newValue;
    }
    return newValue.empty() ? list : list + ", " + newValue;
}

// Reads comma-separated pairs with '=' or ':' between name and value, optionally in braces:
// a="x,y", b=2 gives a with x,y and b with 2. Quotes stay in place during the scan and are
// resolved by Unquoted once a pair's bounds are known.
TNameValueList TScHttpParser::ParseParams(const std::string& source) {
    TNameValueList pairs;
    std::string text = Trimmed(source, IsWhitespace);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = Trimmed(std::string_view(text).substr(1, text.size() - 2), IsWhitespace);
    }
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t nameStart = i;
        size_t nameEnd = std::string::npos;
        size_t valueStart = std::string::npos;
        while (i < n && text[i] != ',') {
            // Quoted text is stepped over as a unit, so a comma, '=' or ':' inside it does not
            // split the pair. An unclosed quote runs to the end of the text.
            if (text[i] == '"') {
                // A quoted string: backslash escapes the next character.
                for (++i; i < n && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < n) {
                        ++i;
                    }
                }
                if (i < n) {
                    ++i;
                }
                continue;
            }
            if (text[i] == '=' || text[i] == ':') {
                nameEnd = i++;
                // Blanks are skipped so that the value starts at its quote; Unquoted would
                // otherwise return it with the quotes on.
                while (i < n && IsWhitespace(text[i])) {
                    ++i;
                }
                valueStart = i;
                continue;
            }
            ++i;
        }
        const size_t pairEnd = i;
        std::string name = Unquoted(std::string_view(text).substr(
            nameStart, (nameEnd == std::string::npos ? pairEnd : nameEnd) - nameStart));
        // A word without a separator becomes a name with an empty value.
        std::string value = valueStart == std::string::npos
                                ? std::string()
                                : Unquoted(std::string_view(text).substr(valueStart, pairEnd - valueStart));
        // Drops what empty items leave behind, as between two commas in a row.
        if (!name.empty()) {
            pairs.emplace_back(std::move(name), std::move(value));
        }
        if (i < n) {
            ++i;  // the comma
        }
        while (i < n && IsWhitespace(text[i])) {
            ++i;
        }
    }
    return pairs;
}

// ---------------------------------------------------------------------------------------
// TScWebHeaderCollection

int32_t TScWebHeaderCollection::IndexOf(const std::string& name) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (SameTextAscii(FItems[i].first, name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool TScWebHeaderCollection::TryGetValue(const std::string& name, std::string& value) const {
    const int32_t index = IndexOf(name);
    // value is left untouched when the name is absent. Value relies on this to return an empty
    // string, so it cannot tell an absent header from an empty one.
    if (index < 0) {
        return false;
    }
    value = FItems[static_cast<size_t>(index)].second;
    return true;
}

std::string TScWebHeaderCollection::Value(const std::string& name) const {
    std::string value;
    TryGetValue(name, value);
    return value;
}

// Returns repeated headers in order of arrival. DecideFraming needs this, since a lookup of the
// first match would hide a second, conflicting length.
std::vector<std::string> TScWebHeaderCollection::Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [itemName, value] : FItems) {
        if (SameTextAscii(itemName, name)) {
            values.push_back(value);
        }
    }
    return values;
}

void TScWebHeaderCollection::AppendToLastValue(const std::string& more) {
    if (FItems.empty() || more.empty()) {
        return;
    }
    std::string& value = FItems.back().second;
    // The parts of a folded header are joined by one blank, whatever indentation the line had.
    value += value.empty() ? more : " " + more;
}

void TScWebHeaderCollection::SetValue(const std::string& name, std::string value) {
    const int32_t index = IndexOf(name);
    if (index < 0) {
        Add(name, std::move(value));
    } else {
        // Changes the first match; later headers of the same name keep their values.
        FItems[static_cast<size_t>(index)].second = std::move(value);
    }
}

void TScWebHeaderCollection::Remove(const std::string& name) {
    // Unlike SetValue, this affects every header of that name.
    std::erase_if(FItems, [&name](const auto& item) { return SameTextAscii(item.first, name); });
}

std::string TScWebHeaderCollection::GetNameValueText() const {
    std::string text;
    for (const auto& [name, value] : FItems) {
        text += name + "=" + value + "\r\n";
    }
    return text;
}

// Reads the form GetNameValueText writes, with lines ending in LF or CR LF. The first '=' divides
// a line, so a value may contain more of them; a line without one is a name with an empty value,
// and empty lines are skipped.
void TScWebHeaderCollection::SetNameValueText(const std::string& text) {
    TNameValueList items;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // After a last line without LF this passes the end of the text, which stops the loop.
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            items.emplace_back(std::move(line), std::string());
        } else {
            items.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    // The old headers are replaced in one step, after the whole text has been read.
    FItems = std::move(items);
}

// Gives the headers in the form they have in a message head, without the empty line that ends it.
std::string TScWebHeaderCollection::GetText() const {
    std::string text;
    for (const auto& [name, value] : FItems) {
        text += name + ": " + value + "\r\n";
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// TScHttpWebResponse

TScHttpWebResponse::TScHttpWebResponse(TCRWebHandler* connection) : FConnection(connection) {
    if (FConnection != nullptr) {
        // The response holds a reference of its own, so the caller keeps and must release its own
        // one. DetachConnection drops this one.
        FConnection->AddRef();
    }
}

TScHttpWebResponse::~TScHttpWebResponse() {
    // A destructor must not let an exception out, since that would terminate the program, and the
    // connection's virtual calls may raise.
    try {
        DetachConnection();
    } catch (...) {
    }
}

void TScHttpWebResponse::DetachConnection() {
    // The member is cleared first, so a second call, such as the destructor's after an explicit
    // detach, does nothing.
    TCRWebHandler* connection = std::exchange(FConnection, nullptr);
    if (connection == nullptr) {
        return;
    }
    // Nothing more is read: a connection that is not at its answer's framed end cannot serve
    // another request, so it is closed rather than drained (an endless body never ends).
    const bool reusable = FBodyDone && !FCloseAfter && connection->BufferedCount() == 0 && connection->GetConnected();
    if (reusable) {
        connection->ReturnToPool();
    } else {
        connection->ClearReadBuffer();
        connection->CloseConnection();
    }
    // Comes last because the calls above still need the object, which this may destroy.
    TCRWebHandler::Release(connection);
}

bool TScHttpWebResponse::CanReuseConnection() const {
    // Uses the tests of DetachConnection except GetConnected, so a connection reported as reusable
    // may still be closed there if it has dropped meanwhile.
    return FConnection != nullptr && FBodyDone && !FCloseAfter && FConnection->BufferedCount() == 0;
}

std::string TScHttpWebResponse::ReadLimitedLine(size_t maxBytes, const TScCancellationToken* token) {
    // ReadLine returns an empty string when not connected, and ReadHeaderLines would take that for
    // the blank line ending the head. The check turns a cut-off head into an error.
    if (FConnection == nullptr || !FConnection->GetConnected()) {
        throw HttpException(SInvalidMessage);
    }
    return FConnection->ReadLine(nullptr, token, static_cast<int32_t>(maxBytes));
}

void TScHttpWebResponse::ReadHeaderLines(const TScCancellationToken* token) {
    for (;;) {
        std::string line = ReadLimitedLine(THttpLimits::MaxLineBytes, token);
        // Adds 2 for the CR LF that ReadLine removed. The counters are members because the
        // trailers after a chunked body draw on the same budget.
        FHeadBytes += line.size() + 2;
        if (++FHeadLines > THttpLimits::MaxHeadLines || FHeadBytes > THttpLimits::MaxHeadBytes) {
            throw HttpException(SHeadTooLarge);
        }
        if (line.empty()) {
            return;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // A folded line continues the previous header's value; it is never a header itself.
            if (FHeaders.Count() == 0) {
                throw HttpException(SInvalidHeader);
            }
            FHeaders.AppendToLastValue(Trimmed(line));
            continue;
        }
        std::string name;
        std::string value;
        TScHttpParser::ParseHeader(line, name, value);
        // A blank in the name, as in "Content-Length : 5", would store the header under a name
        // that lookups don't match, and the framing would be decided without it.
        if (name.empty() || std::any_of(name.begin(), name.end(), IsBlankOrControl)) {
            throw HttpException(SInvalidHeader);
        }
        FHeaders.Add(std::move(name), std::move(value));
    }
}

// Reads one status line and its headers, starting from cleared fields, so nothing of an interim
// answer survives into the next head.
void TScHttpWebResponse::ReadHead(const TScCancellationToken* token) {
    FStatusCode = 0;
    FStatusDescription.clear();
    FHeaders.Clear();
    FHeadBytes = 0;
    FHeadLines = 0;
    const std::string line = ReadLimitedLine(THttpLimits::MaxLineBytes, token);
    FHeadBytes = line.size() + 2;
    FHeadLines = 1;
    if (line.size() < 5 || !SameTextAscii(std::string_view(line).substr(0, 5), "HTTP/")) {
        throw HttpException(SUnknownProtocol);
    }
    const size_t space = line.find(' ', 5);
    if (space == std::string::npos) {
        throw HttpException(SUnknownProtocol);
    }
    // For "HTTP/1.1 200 OK" the blank is at 8, so "1.1" is parsed here and "200 OK" is left for
    // the code and reason. A malformed version raises EConvertError from Parse.
    FVersion.Parse(Trimmed(std::string_view(line).substr(5, space - 5)));
    const std::string_view rest = std::string_view(line).substr(space + 1);
    // Exactly three digits, 100 to 599, then the end or a blank and the reason phrase.
    const int64_t code = rest.size() >= 3 ? DecimalOrMinusOne(rest.substr(0, 3)) : -1;
    // The -1 for a non-number fails the lower bound, and a fourth digit, as in "2000", fails the
    // blank test.
    if (code < 100 || code > 599 || (rest.size() > 3 && rest[3] != ' ')) {
        throw HttpException(SUnknownProtocol);
    }
    FStatusCode = static_cast<int32_t>(code);
    FStatusDescription = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    ReadHeaderLines(token);
}

// Resets the body state, skips interim answers and fills the fields taken from headers. The reset
// precedes DecideFraming, which leaves alone whatever it has no reason to change.
void TScHttpWebResponse::RetrieveHeaders(const TScCancellationToken* token) {
    FRetryAfter = 0;
    FContentLength = -1;
    FReadCount = 0;
    FChunked = false;
    FChunkCrLfPending = false;
    FBodyDone = false;
    FCloseAfter = false;
    for (size_t interim = 0;; ++interim) {
        ReadHead(token);
        // Statuses from 100 to 199 announce another head, except 101, which is the final answer in
        // HTTP/1.x form.
        if (FStatusCode >= 200 || FStatusCode == 101) {
            break;
        }
        // Each interim head gets a fresh budget, so their number is limited separately; the answer
        // that reaches MaxInterimAnswers raises if it is interim too.
        if (interim + 1 >= THttpLimits::MaxInterimAnswers) {
            throw HttpException(SHeadTooLarge);
        }
    }
    FCookies.clear();
    std::string value;
    if (FHeaders.TryGetValue("Set-Cookie", value)) {
        // The pieces include the attributes: "a=1; Path=/" gives "a=1" and "Path=/".
        FCookies = TScHttpParser::SplitToArray(value, ';');
    }
    FLocation = FHeaders.Value("Location");
    FWwwAuthenticate = FHeaders.Value("WWW-Authenticate");
    const int64_t retry = DecimalOrMinusOne(Trimmed(FHeaders.Value("Retry-After")));
    // Only a number of seconds is understood. A date, a missing header and a number beyond 32 bits
    // all give 0.
    FRetryAfter = retry >= 0 && retry <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(retry) : 0;
    DecideFraming();
}

// Leaves one of three states: FChunked; FContentLength at 0 or more, a known length; or
// FContentLength at -1, a body that runs until the connection closes. FCloseAfter is only ever
// raised here, never cleared.
void TScHttpWebResponse::DecideFraming() {
    for (const std::string& connection : FHeaders.Values("Connection")) {
        FCloseAfter = FCloseAfter || TScHttpParser::IsInList("close", connection);
    }
    // HTTP/1.0 closes after an answer unless keep-alive is named; in later versions the connection
    // stays open unless close is named.
    if (FVersion.Major == 1 && FVersion.Minor == 0) {
        bool keepAlive = false;
        for (const std::string& connection : FHeaders.Values("Connection")) {
            keepAlive = keepAlive || TScHttpParser::IsInList("keep-alive", connection);
        }
        FCloseAfter = FCloseAfter || !keepAlive;
    }
    const std::vector<std::string> codings = FHeaders.Values("Transfer-Encoding");
    const std::vector<std::string> lengths = FHeaders.Values("Content-Length");
    if (!codings.empty()) {
        // Chunked counts only as the final coding; with a length as well, chunked wins and
        // the connection is not reused (the two could be read differently on the way).
        std::vector<std::string> items;
        for (const std::string& coding : codings) {
            for (std::string& item : TScHttpParser::SplitToArray(coding, ',')) {
                items.push_back(std::move(item));
            }
        }
        FChunked = !items.empty() && SameTextAscii(items.back(), "chunked");
        // For a chunked body this is the sum of the chunk sizes announced so far, hence 0 at the
        // start.
        FContentLength = FChunked ? 0 : -1;
        FCloseAfter = FCloseAfter || !FChunked || !lengths.empty();
        // Returning here skips the last line of the method, where that 0 would mark the chunked
        // body as finished before it began.
        return;
    }
    if (!lengths.empty()) {
        int64_t length = -1;
        for (const std::string& text : lengths) {
            const int64_t value = DecimalOrMinusOne(Trimmed(text));
            // Repeated lengths must agree: "5" twice passes, "5" and "6" raise. A joined "5, 5" in
            // a single header raises too, since it is not a plain number.
            if (value < 0 || (length >= 0 && value != length)) {
                throw HttpException(SInvalidMessageLength);
            }
            length = value;
        }
        FContentLength = length;
    } else if (FStatusCode == 204 || FStatusCode == 304 || FStatusCode < 200) {
        FContentLength = 0;
        FCloseAfter = FCloseAfter || FStatusCode == 101;  // the stream now speaks another protocol
    } else {
        FCloseAfter = true;  // the body ends when the connection does
    }
    // An empty body is finished at once, so Read returns 0 without touching the connection.
    FBodyDone = FContentLength == 0;
}

// Returns 0 at the end of the body, and also for a count below 1 or after the connection was
// detached. A body cut short of its length raises instead, so a loop may treat 0 as the end.
int32_t TScHttpWebResponse::Read(uint8_t* buffer, int32_t count) {
    if (FConnection == nullptr || count < 1 || FBodyDone) {
        return 0;
    }
    return FChunked ? ReadChunked(buffer, count) : ReadPlain(buffer, count);
}

int32_t TScHttpWebResponse::ReadPlain(uint8_t* buffer, int32_t count) {
    if (FContentLength >= 0) {
        // Never asks for more than the body still holds, since bytes beyond it would belong to the
        // next answer.
        count = static_cast<int32_t>(std::min<int64_t>(count, FContentLength - FReadCount));
    }
    // Bytes at hand first, without waiting for more.
    if (const int32_t buffered = FConnection->BufferedCount(); buffered > 0) {
        // With the count held to what is buffered, the connection's Read is satisfied from its
        // buffer and starts no receive.
        count = std::min(count, buffered);
    }
    const int32_t n = FConnection->GetConnected() ? FConnection->Read(buffer, count) : 0;
    if (n <= 0) {
        if (FContentLength >= 0) {
            FCloseAfter = true;
            throw HttpException(SInvalidMessageLength);  // the connection ended before the length
        }
        FBodyDone = true;  // a body without length or chunking ends at close
        return 0;
    }
    FReadCount += n;
    if (FContentLength >= 0 && FReadCount == FContentLength) {
        FBodyDone = true;
    }
    return n;
}

// Delivers data from one chunk per call. For "5", "hello", "0" and an empty line, the first call
// reads the size and returns up to 5 bytes; once those are used up, the next call checks the CR
// LF, reads the 0 and the trailers, and returns 0.
int32_t TScHttpWebResponse::ReadChunked(uint8_t* buffer, int32_t count) {
    if (FChunkCrLfPending) {
        // Checked before the next chunk, so that the data before it is delivered first.
        FChunkCrLfPending = false;
        ReadChunkCrLf();
    }
    // Equal totals mean that the announced chunk is used up, or that none has been read yet.
    if (FReadCount == FContentLength) {
        const std::string line = ReadLimitedLine(THttpLimits::MaxChunkLineBytes, nullptr);
        // A chunk extension after ';' is cut off: "1A;x=1" leaves "1A", which is 26 bytes.
        const std::string sizeText = Trimmed(std::string_view(line).substr(0, line.find(';')));
        // An empty, non-hexadecimal or too large size is the same framing fault as any other.
        const auto refuse = [this] {
            // Later reads then go to ReadPlain, which finds nothing left of the announced length
            // and raises again instead of reading a size from the middle of the data.
            FChunked = false;
            FCloseAfter = true;
            throw HttpException(SInvalidMessageLength);
        };
        if (sizeText.empty()) {
            refuse();
        }
        int64_t size = 0;
        for (const char c : sizeText) {
            // The isxdigit test comes first, so what remains is either a decimal digit or a letter
            // from a to f; "F" becomes 5 + 10 = 15.
            const int digit = std::isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
                              : c <= '9'                                      ? c - '0'
                                                                              : LowerAscii(c) - 'a' + 10;
            // The limit is checked after each digit, so size stays below 2^31 and the
            // multiplication by 16 cannot overflow 64 bits.
            if (digit < 0 || (size = size * 16 + digit) > std::numeric_limits<int32_t>::max()) {
                refuse();
            }
        }
        if (size == 0) {
            // Trailer fields are added to the same FHeaders as the head's own.
            ReadHeaderLines(nullptr);  // the trailers, within what is left of the head's budget
            FChunked = false;
            FBodyDone = true;
            return 0;
        }
        FContentLength += size;  // below 2^31 each: a total past 2^63 would take 2^32 chunks of it
    }
    const int32_t n = ReadPlain(buffer, static_cast<int32_t>(std::min<int64_t>(count, FContentLength - FReadCount)));
    if (n <= 0) {
        FChunked = false;
        throw HttpException(SInvalidMessageLength);
    }
    FBodyDone = false;  // ReadPlain marks the end of one chunk; the body goes on
    // Set only when the chunk is used up: after 2 of 5 bytes, the next call goes on with the same
    // chunk.
    FChunkCrLfPending = FReadCount == FContentLength;
    return n;
}

void TScHttpWebResponse::ReadChunkCrLf() {
    // Exactly two bytes, however the network splits them.
    while (FConnection->BufferedCount() < 2) {
        const int32_t before = FConnection->BufferedCount();
        // The negative timeout makes Available receive at once. A count that hasn't grown means no
        // more data came, and the loop stops instead of spinning.
        if (!FConnection->GetConnected() || FConnection->Available(2, -1) == before) {
            break;
        }
    }
    uint8_t crlf[2] = {0, 0};
    // Both bytes are buffered by now, so this Read needs no receive of its own.
    if (FConnection->BufferedCount() < 2 || FConnection->Read(crlf, 2) != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
        FChunked = false;
        FCloseAfter = true;
        throw HttpException(SInvalidMessage);
    }
}

// Passes the whole rest of the body to the sink and returns its size. The span points into a
// buffer that the next round overwrites, so a sink must copy what it wants to keep. If a read
// fails midway, the sink has already had the earlier parts.
int64_t TScHttpWebResponse::ReadToStream(const std::function<void(std::span<const uint8_t>)>& sink) {
    std::vector<uint8_t> buffer(32768);
    int64_t total = 0;
    for (;;) {
        const int32_t n = Read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n <= 0) {
            return total;
        }
        sink(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        total += n;
    }
}

// Returns at most maxBytes of the body as raw bytes, without decoding. Stopping at the limit
// raises no error; a body that isn't finished by then leaves FBodyDone false, and DetachConnection
// will close the connection.
std::string TScHttpWebResponse::ReadAsString(size_t maxBytes) {
    std::string text;
    while (text.size() < maxBytes) {
        const size_t at = text.size();
        const size_t want = std::min<size_t>(maxBytes - at, 32768);
        text.resize(at + want);
        const int32_t n = Read(reinterpret_cast<uint8_t*>(text.data() + at), static_cast<int32_t>(want));
        // The string was enlarged to receive into, so it is cut back to what arrived; otherwise a
        // short read would leave zero bytes at its end.
        text.resize(at + static_cast<size_t>(std::max(n, 0)));
        if (n <= 0) {
            break;
        }
    }
    return text;
}

}  // namespace halvik
