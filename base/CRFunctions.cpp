/*
 * Provides free-standing helpers for GUID and hexadecimal text, byte strings, time, threads and
 * events, hashing and module paths. Most are stateless; the exceptions are the single lock behind
 * SynchronizeMethod and the flag that each TEvent guards with its own mutex. HexDigitValue is the
 * common digit decoder for GUID parsing, HexToBytes and IsNumeric, while both string hashes end in
 * Lookup3. String positions taken or returned by PosEx, GetCharCode and NextCharIndex count from
 * 1, so 0 can mean "not found" in PosEx. Character tests work on bytes and ASCII ranges and don't
 * depend on the locale.
 */
#include "base/CRFunctions.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {

// The 256 two-digit pairs, so that BytesToHex does one lookup per byte.
struct THexPairs {
    char Pairs[256][2];
    constexpr THexPairs() : Pairs{} {
        constexpr char Digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            // The high nibble comes first: byte 0x3F fills entry 63 with '3' and 'f'.
            Pairs[i][0] = Digits[i >> 4];
            Pairs[i][1] = Digits[i & 15];
        }
    }
};
constexpr THexPairs HexPairs;

// Reads exactly `digits` characters from the front of s and ignores what follows, so callers can
// pass the tail of a longer string. On a bad digit, value holds a partial result and must not be
// used. More than 16 digits would shift the leading ones out.
bool ParseHexRun(std::string_view s, size_t digits, uint64_t& value) {
    if (s.size() < digits) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = HexDigitValue(s[i]);
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return true;
}

// Bytes outside a-z, including those of multi-byte UTF-8 characters, pass through unchanged.
inline char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// lookup3 mixing steps.
constexpr uint32_t Rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// Applied between 12-byte blocks. The order of the steps and the rotation counts define the hash:
// changing either changes the results for inputs longer than 12 bytes.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

// Stirs the last block so that its bytes affect c, the value Lookup3 returns.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Hashes blocks of 12 bytes as three 32-bit words. The length enters the starting state, so inputs
// that differ only in trailing zero bytes start from different states even though their padded
// words are equal.
uint32_t Lookup3(const uint8_t* k, size_t length, uint32_t seed) {
    uint32_t a = 0xDEADBEEFu + static_cast<uint32_t>(length) * 4u + seed;
    uint32_t b = a;
    uint32_t c = a;
    // Assembles the word low byte first, whatever the host's byte order or the pointer's
    // alignment. Fewer than 4 bytes leave the upper bits zero.
    auto word = [](const uint8_t* p, size_t n) {
        uint32_t w = 0;
        for (size_t i = 0; i < n; ++i) {
            w |= static_cast<uint32_t>(p[i]) << (8 * i);
        }
        return w;
    };
    // The strict comparison leaves 1 to 12 bytes for the tail: 24 bytes take one Mix round and
    // leave 12 for Final.
    while (length > 12) {
        a += word(k, 4);
        b += word(k + 4, 4);
        c += word(k + 8, 4);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // True only for empty input, since the loop stops before using up the last block. The result
    // then depends on the seed alone.
    if (length == 0) {
        return c;
    }
    a += word(k, length < 4 ? length : 4);
    if (length > 4) {
        b += word(k + 4, length < 8 ? length - 4 : 4);
    }
    if (length > 8) {
        c += word(k + 8, length - 8);
    }
    Final(a, b, c);
    return c;
}

// Recursive: a synchronised method may call SynchronizeMethod again from inside.
std::recursive_mutex& SynchronizeLock() {
    // Created on first use, with initialisation that the language makes thread-safe, and shared by
    // all callers of SynchronizeMethod.
    static std::recursive_mutex lock;
    return lock;
}

bool ModuleFile(std::string& path) {
    Dl_info info{};
    // Looking up the address of a function in this module finds the shared library or executable
    // that contains this code, which need not be the main program.
    if (dladdr(reinterpret_cast<void*>(&GetModuleName), &info) == 0 || !info.dli_fname) {
        return false;
    }
    char resolved[PATH_MAX];
    // Makes the path absolute and resolves symbolic links. It fails if the file can no longer be
    // found at that path, and both module functions then return an empty string.
    if (!realpath(info.dli_fname, resolved)) {
        return false;
    }
    path = resolved;
    return true;
}

}  // namespace

// ---- GUIDs

std::string FormatGUID(const TGUID& g, bool withBraces) {
    char text[40];
    // The precisions pad with zeros, so the text is 36 lowercase characters long and fits the
    // buffer with its terminator.
    std::snprintf(text, sizeof text, "%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x",
                  static_cast<unsigned>(g.D1), static_cast<unsigned>(g.D2), static_cast<unsigned>(g.D3),
                  g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
    return withBraces ? "{" + std::string(text) + "}" : std::string(text);
}

// Accepts only the 38-character form with braces, in either letter case; what FormatGUID gives
// without braces is rejected. The size test comes first, so the fixed indexes that follow are
// within the string.
std::optional<TGUID> TryStringToGUID(std::string_view s) {
    if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
        s[24] != '-') {
        return std::nullopt;
    }
    TGUID g;
    uint64_t v;
    if (!ParseHexRun(s.substr(1), 8, v)) {
        return std::nullopt;
    }
    g.D1 = static_cast<uint32_t>(v);
    if (!ParseHexRun(s.substr(10), 4, v)) {
        return std::nullopt;
    }
    g.D2 = static_cast<uint16_t>(v);
    if (!ParseHexRun(s.substr(15), 4, v)) {
        return std::nullopt;
    }
    g.D3 = static_cast<uint16_t>(v);
    // Start of each two-digit byte of D4. The step from 22 to 25 passes over the hyphen at 24.
    const size_t pairStarts[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHexRun(s.substr(pairStarts[i]), 2, v)) {
            return std::nullopt;
        }
        g.D4[i] = static_cast<uint8_t>(v);
    }
    return g;
}

// ---- Hexadecimal

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string BytesToHex(std::span<const uint8_t> data) {
    std::string text(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        text[2 * i] = HexPairs.Pairs[data[i]][0];
        text[2 * i + 1] = HexPairs.Pairs[data[i]][1];
    }
    return text;
}

// Only the first character of the separator is used. An empty separator throws even when there is
// no data, because it is checked first.
std::string BytesToHex(std::span<const uint8_t> data, std::string_view separator) {
    if (separator.empty()) {
        throw Exception("Invalid input arguments");
    }
    if (data.empty()) {
        return std::string();
    }
    std::string text;
    // Two digits per byte and a separator between bytes: 4 bytes need 11 characters. Empty data
    // has already returned, so the subtraction can't wrap.
    text.reserve(data.size() * 3 - 1);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0) {
            text += separator[0];
        }
        text += HexPairs.Pairs[data[i]][0];
        text += HexPairs.Pairs[data[i]][1];
    }
    return text;
}

// Text of odd length is read as if it had a leading zero: "abc" gives 0x0A, 0xBC. Empty text gives
// no bytes. Errors quote the offending characters and count their position from 1.
std::vector<uint8_t> HexToBytes(std::string_view s) {
    std::vector<uint8_t> bytes((s.size() + 1) / 2);
    size_t in = 0;
    size_t out = 0;
    auto fail = [&](size_t position, size_t length) {
        throw InvalidDataException("Invalid hexadecimal text \"" + std::string(s.substr(position, length)) +
                                   "\" at position " + std::to_string(position + 1));
    };
    if (s.size() % 2 == 1) {
        const int d = HexDigitValue(s[0]);
        if (d < 0) {
            fail(0, 1);
        }
        bytes[out++] = static_cast<uint8_t>(d);
        in = 1;
    }
    for (; in < s.size(); in += 2) {
        const int hi = HexDigitValue(s[in]);
        const int lo = HexDigitValue(s[in + 1]);
        if (hi < 0 || lo < 0) {
            fail(in, 2);
        }
        bytes[out++] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return bytes;
}

// ---- Strings

TCharSet MakeCharSet(std::string_view chars) {
    TCharSet set;
    for (char c : chars) {
        // The cast keeps bytes above 0x7F from becoming negative, and so huge, indexes where char
        // is signed.
        set.set(static_cast<uint8_t>(c));
    }
    return set;
}

std::string StringOfChar(char c, size_t count) {
    return std::string(count, c);
}
std::u16string WideStringOfChar(char16_t c, size_t count) {
    return std::u16string(count, c);
}

// Each character of `delimiters` splits on its own. Empty pieces are kept: "a,,b" gives "a", ""
// and "b", and "a," gives "a" and "". Empty input gives no pieces at all.
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiters) {
    std::vector<std::string> pieces;
    if (s.empty()) {
        return pieces;
    }
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delimiters.find(s[i]) != std::string_view::npos) {
            pieces.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.emplace_back(s.substr(start));
    return pieces;
}

std::string_view TrimBlanks(std::string_view s) noexcept {
    // Treats control characters as blanks along with the space. The unsigned cast keeps UTF-8
    // bytes from 0x80 up from comparing as negative and being stripped.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') {
        s.remove_suffix(1);
    }
    return s;
}

std::vector<std::string> SplitToStrings(std::string_view text, std::string_view delimiters, bool trimParts) {
    std::vector<std::string> parts;
    for (const std::string& piece : SplitString(text, delimiters)) {
        const std::string_view part = trimParts ? TrimBlanks(piece) : std::string_view(piece);
        // Tested after trimming, so with trimParts a piece made only of blanks is dropped as well.
        if (!part.empty()) {
            parts.emplace_back(part);
        }
    }
    return parts;
}

// Cuts the word and the separator after it out of s: "a::b" with "::" returns "a" and leaves "b".
// The separator is matched as a whole, unlike the delimiters of SplitString. If it is empty or
// absent, the whole text is returned and s becomes empty.
std::string ExtractFirstWord(std::string& s, std::string_view separator) {
    const size_t at = separator.empty() ? std::string::npos : s.find(separator);
    if (at == std::string::npos) {
        std::string all = std::move(s);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        s.clear();
        return all;
    }
    std::string word = s.substr(0, at);
    s.erase(0, at + separator.size());
    return word;
}

std::string GetFirstWord(std::string_view s, std::string_view separator) {
    const size_t at = separator.empty() ? std::string_view::npos : s.find(separator);
    return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

// Removes the outer quotes and turns each doubled quote inside into one: 'it''s' becomes it's.
// Text after the closing quote is dropped. Without an opening or a closing quote, the input comes
// back unchanged.
std::string DequotedStr(std::string_view s, char quote) {
    if (s.empty() || s[0] != quote) {
        return std::string(s);
    }
    std::string text;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                text += quote;
                ++i;
                continue;
            }
            return text;  // the closing quote
        }
        text += s[i];
    }
    return std::string(s);  // no closing quote
}

std::string LeftStr(std::string_view s, size_t n) {
    return std::string(s.substr(0, n));
}

std::string RightStr(std::string_view s, size_t n) {
    return std::string(n >= s.size() ? s : s.substr(s.size() - n));
}

// Both offset and result count from 1. An offset of 0 or past the end, or an empty subStr, gives
// 0, the same as no match.
size_t PosEx(std::string_view subStr, std::string_view s, size_t offset) {
    if (offset < 1 || subStr.empty() || offset > s.size()) {
        return 0;
    }
    const size_t at = s.find(subStr, offset - 1);
    return at == std::string_view::npos ? 0 : at + 1;
}

bool CharInString(char c, std::string_view s) {
    return s.find(c) != std::string_view::npos;
}

std::ptrdiff_t IndexStr(std::string_view text, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == text) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

uint8_t GetCharCode(std::string_view s, ptrdiff_t index) {
    if (index < 1 || static_cast<size_t>(index) > s.size()) {
        throw EArgumentOutOfRangeException("String index out of range (" + std::to_string(index) +
                                           ").  Must be >= 1 and <= " + std::to_string(s.size()));
    }
    return static_cast<uint8_t>(s[static_cast<size_t>(index) - 1]);
}

// Steps over one UTF-8 character, with indexes counted from 1: on a 2-byte character at index 1 it
// returns 3. A stray continuation byte, a cut-off sequence or an impossible lead byte advances by
// 1, so a loop over malformed text still moves forward.
size_t NextCharIndex(std::string_view s, size_t index) {
    HALVIK_ASSERT(index >= 1 && index <= s.size(), "character index outside the string");
    const auto lead = static_cast<uint8_t>(s[index - 1]);
    size_t length = 1;
    if (lead >= 0xC2 && lead < 0xE0) {
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4;
    }
    if (index - 1 + length > s.size()) {
        return index + 1;
    }
    for (size_t k = 1; k < length; ++k) {
        // Continuation bytes have the bit pattern 10xxxxxx.
        if ((static_cast<uint8_t>(s[index - 1 + k]) & 0xC0) != 0x80) {
            return index + 1;
        }
    }
    return index + length;
}

bool IsNumeric(std::string_view s) {
    std::string_view t = TrimBlanks(s);
    // A difference in size means there were blanks at either end, which makes the text
    // non-numeric.
    if (t.size() != s.size() || t.empty()) {
        return false;
    }
    bool negative = false;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    if (!t.empty() && t[0] == '$') {
        base = 16;
        // Needs a character after the prefix. A bare "0x" stays decimal and fails at the 'x'.
        t.remove_prefix(1);
    } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : t) {
        const int d = base == 16 ? HexDigitValue(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
        if (d < 0) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checking after each digit also keeps the 64-bit accumulator from overflowing, however
        // long the text is.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (base == 16) {
        return true;  // hexadecimal text covers the whole 32-bit pattern
    }
    // The negative range reaches one further: "-2147483648" passes, "2147483648" does not.
    return negative ? value <= 0x80000000ull : value <= 0x7FFFFFFFull;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
    // Iterative wildcard match with one backtrack point: linear in practice, no recursion.
    size_t n = 0;
    size_t m = 0;
    size_t starMask = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || UpperAscii(mask[m]) == UpperAscii(name[n]))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (starMask != std::string_view::npos) {
            // On a mismatch, goes back to just after the latest star and lets it cover one more
            // character. For "abcc" against "a*c", the star first takes "b", then "bc", and the
            // final 'c' matches.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

// Returns the difference of the first unequal bytes, taken as unsigned, so callers should test the
// sign and not expect -1 or 1. A count of 0 gives 0 without reading either pointer.
int MemCompare(const void* a, const void* b, size_t count) noexcept {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (pa[i] != pb[i]) {
            return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
        }
    }
    return 0;
}

// ---- Time

uint64_t GetTickCount() noexcept {
    // The steady clock isn't moved by changes to the system time. Its starting point is
    // unspecified, so only differences between two calls mean anything.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

int32_t GetUTCOffsetSeconds() noexcept {
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) {
        return 0;
    }
    // Seconds east of UTC, including any daylight saving in force now. The zero returned above on
    // failure looks the same as UTC.
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t GetUTCOffsetMinutes() noexcept {
    return GetUTCOffsetSeconds() / 60;
}

int64_t GetUTCUnixTime() noexcept {
    return static_cast<int64_t>(time(nullptr));
}

// Shifts the UTC count by the current offset, so the result shows local wall-clock time when
// broken down as UTC. It is not a real Unix timestamp.
int64_t GetLocalUnixTime() noexcept {
    return GetUTCUnixTime() + GetUTCOffsetSeconds();
}

// ---- Threads and events

uint64_t CurrentThreadId() noexcept {
    // The kernel's thread id, not the pthread handle. IsMainThread depends on this, as only the
    // kernel id can equal the process id.
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

bool IsMainThread() noexcept {
    // The main thread's id is the process id, also in a child of fork() (whose only
    // thread is the one that forked); a pid captured at load would be the parent's.
    return CurrentThreadId() == static_cast<uint64_t>(getpid());
}

bool IsCurrentThread(uint64_t threadId) noexcept {
    return CurrentThreadId() == threadId;
}

// Runs the method on the calling thread, not on the main one, and at most one thread at a time.
// The lock is held throughout, so a method that waits for another thread's SynchronizeMethod call
// deadlocks. An exception from the method releases the lock and reaches the caller.
void SynchronizeMethod(const std::function<void()>& method) {
    if (!method) {
        return;
    }
    std::scoped_lock lock(SynchronizeLock());
    method();
}

// Wakes all waiters, and the event stays set until ResetEvent. The flag changes under the lock, so
// a waiter can't miss the change between testing it and going to sleep.
void TEvent::SetEvent() {
    {
        std::scoped_lock lock(FLock);
        FSignaled = true;
    }
    FCondition.notify_all();
}

void TEvent::ResetEvent() {
    std::scoped_lock lock(FLock);
    FSignaled = false;
}

bool TEvent::IsSet() const {
    std::scoped_lock lock(FLock);
    return FSignaled;
}

// Doesn't clear the flag, so later waits also succeed until ResetEvent. The predicate absorbs
// spurious wake-ups, and an event already set returns at once. A timeout of 0 just polls.
TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
    std::unique_lock lock(FLock);
    if (timeoutMs == Infinite) {
        FCondition.wait(lock, [this] { return FSignaled; });
        return TWaitResult::wrSignaled;
    }
    const bool signaled =
        FCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FSignaled; });
    return signaled ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

std::unique_ptr<TEvent> CreateEvent(bool initialState) {
    return std::make_unique<TEvent>(initialState);
}

// ---- Hashing and numbers

uint32_t HashString(std::string_view s, uint32_t seed) {
    return Lookup3(reinterpret_cast<const uint8_t*>(s.data()), s.size(), seed);
}

// Splits each unit into bytes, low byte first, so the hash doesn't depend on the host's byte
// order. It equals HashString over the same text in UTF-16LE.
uint32_t HashWideString(std::u16string_view s, uint32_t seed) {
    std::vector<uint8_t> bytes(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
    }
    return Lookup3(bytes.data(), bytes.size(), seed);
}

// Builds a divisor of value from the primes 7, 5, 3 and 2, taking larger ones first and never
// going back. Value 60 with limit 20 takes 5, then 3, and returns 15, as another 2 would give 30.
// A value of 0 or 1 gives 1.
uint32_t GetBestDivisor(uint32_t value, uint32_t limit) noexcept {
    uint32_t result = 1;
    for (uint32_t p : {7u, 5u, 3u, 2u}) {
        while (value > 1 && value % p == 0) {
            // Widened to 64 bits so that a limit near the top of the 32-bit range can't make the
            // product wrap.
            const uint64_t product = static_cast<uint64_t>(result) * p;
            if (product < limit) {
                value /= p;
                result = static_cast<uint32_t>(product);
            } else if (product == limit) {
                return limit;
            } else {
                break;
            }
        }
    }
    return result;
}

std::string PeriodName(int kind) {
    switch (kind) {
        case 1:
            return "Hour";
        case 2:
            return "Day";
        case 3:
            return "Month";
        case 4:
            return "True";
        default:
            return "False";
    }
}

std::string GetModuleName() {
    std::string path;
    if (!ModuleFile(path)) {
        return std::string();
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetModulePath() {
    std::string path;
    if (!ModuleFile(path)) {
        return std::string();
    }
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, so a file name can be appended directly.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<uint8_t> ExtendedToBytes(long double value) {
    static_assert(sizeof(long double) >= 10, "x87 extended precision expected");
    std::vector<uint8_t> bytes(10);
    // Copies just the 10 value bytes; the rest of a larger long double is padding with no defined
    // content.
    std::memcpy(bytes.data(), &value, 10);
    return bytes;
}

// Reverses ExtendedToBytes. Bytes after the tenth are ignored.
long double BytesToExtended(std::span<const uint8_t> bytes) {
    if (bytes.size() < 10) {
        throw EArgumentOutOfRangeException("An extended value needs 10 bytes, got " +
                                           std::to_string(bytes.size()));
    }
    long double value = 0;
    std::memcpy(&value, bytes.data(), 10);
    return value;
}

}  // namespace halvik
