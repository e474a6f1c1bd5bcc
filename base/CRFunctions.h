#pragma once

// Common functions every subsystem calls: GUID text, hexadecimal text, string splitting and
// trimming, tick counts and time-zone offsets, thread identity, events, a 32-bit string hash
// and small numeric helpers. Text is 8-bit (UTF-8); string indexes count from 1, byte offsets
// from 0. Parsers return an empty optional or false on bad text, except HexToBytes, which
// reports a bad digit pair (a key or a digest silently filled with zeros is worse than an
// error). All functions are thread-safe.

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// ---- GUIDs

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};

    bool operator==(const TGUID&) const = default;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case (36 characters), in braces when asked
// (38 characters).
std::string FormatGUID(const TGUID& guid, bool withBraces);
// Parses exactly "{" 8-4-4-4-12 hexadecimal digits "}" (either letter case); nullopt otherwise.
std::optional<TGUID> TryStringToGUID(std::string_view s);

// ---- Hexadecimal

// The value of one hexadecimal digit (either letter case), 0 to 15; -1 for any other character.
int HexDigitValue(char c) noexcept;
// Two lower-case digits per byte.
std::string BytesToHex(std::span<const uint8_t> data);
// The same with the first character of separator between the pairs (3n - 1 characters);
// an empty separator throws Exception "Invalid input arguments".
std::string BytesToHex(std::span<const uint8_t> data, std::string_view separator);
// (length + 1) / 2 bytes; with an odd length the first digit alone gives the first byte.
// Throws InvalidDataException naming the position of the first pair that is not two
// hexadecimal digits.
std::vector<uint8_t> HexToBytes(std::string_view s);

// ---- Strings

using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(std::string_view chars);
inline bool CharInSet(char c, const TCharSet& set) {
    return set.test(static_cast<uint8_t>(c));
}

std::string StringOfChar(char c, size_t count);
std::u16string WideStringOfChar(char16_t c, size_t count);
// Pieces between the characters of delimiters; empty pieces are kept (n delimiters give
// n + 1 pieces); an empty s gives no pieces.
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiters);
// s without its leading and trailing blanks (the space and every control character below it).
std::string_view TrimBlanks(std::string_view s) noexcept;
// The non-empty parts between delimiter characters, trimmed of blanks when trimParts.
std::vector<std::string> SplitToStrings(std::string_view text, std::string_view delimiters, bool trimParts);
// The text before the first separator; s keeps the text after it (or becomes empty).
std::string ExtractFirstWord(std::string& s, std::string_view separator);
// The text before the first separator, or all of s.
std::string GetFirstWord(std::string_view s, std::string_view separator);
// The text between a leading quote and its closing quote with doubled quotes reduced;
// s unchanged when it is not quoted so.
std::string DequotedStr(std::string_view s, char quote);
std::string LeftStr(std::string_view s, size_t n);
std::string RightStr(std::string_view s, size_t n);
// 1-based position of subStr at or after offset (1 = from the start), 0 when none.
size_t PosEx(std::string_view subStr, std::string_view s, size_t offset = 1);
bool CharInString(char c, std::string_view s);
// Index of the first element equal to text (case-sensitive), -1 when none.
std::ptrdiff_t IndexStr(std::string_view text, const std::vector<std::string>& values);
// The byte at the 1-based index; throws EArgumentOutOfRangeException
// "String index out of range (i).  Must be >= 1 and <= n" for an index outside the string.
uint8_t GetCharCode(std::string_view s, ptrdiff_t index);
// Index + the byte length of the UTF-8 character at index (1 for a byte that is not a valid
// lead byte or a character cut short); index must lie in 1..length (assertion otherwise).
size_t NextCharIndex(std::string_view s, size_t index);
// Whether s converts completely to a 32-bit integer (optional sign, decimal or $hex digits).
bool IsNumeric(std::string_view s);
// Wildcard match: "*" any run, "?" any one character; ASCII case-insensitive.
bool MatchesMask(std::string_view name, std::string_view mask);
// 0 when the first count bytes are equal, else the difference of the first differing bytes.
int MemCompare(const void* a, const void* b, size_t count) noexcept;

// ---- Time

// Milliseconds of a monotonic clock (never steps with the wall clock); callers keep the low
// 32 bits and measure with GetTickInterval.
uint64_t GetTickCount() noexcept;
// finish - start modulo 2^32: one wrap of the counter is measured correctly.
constexpr uint32_t GetTickInterval(uint32_t start, uint32_t finish) noexcept {
    return finish - start;
}
constexpr int64_t GetInterval64(int64_t a, int64_t b) noexcept {
    return b - a;
}
// Local time minus UTC now, in seconds and in whole minutes (truncated toward zero).
int32_t GetUTCOffsetSeconds() noexcept;
int32_t GetUTCOffsetMinutes() noexcept;
// Seconds since 1970-01-01: UTC, and the local wall-clock time (not converted to UTC).
int64_t GetUTCUnixTime() noexcept;
int64_t GetLocalUnixTime() noexcept;

// ---- Threads and events

// True on the process's main thread (in a fork() child: on the thread that forked).
bool IsMainThread() noexcept;
bool IsCurrentThread(uint64_t threadId) noexcept;
uint64_t CurrentThreadId() noexcept;
// Runs method and returns after it ran. The driver lives in a host that runs no message loop
// of its own, so the method runs on the calling thread, serialised with every other
// synchronised call by a process-wide lock (re-entrant: a synchronised method may
// synchronise again); its exception reaches the caller.
void SynchronizeMethod(const std::function<void()>& method);

enum class TWaitResult { wrSignaled, wrTimeout, wrError };

// A manual-reset event. Any thread may set, reset or wait; waits use the monotonic clock.
class TEvent {
public:
    static constexpr uint32_t Infinite = 0xFFFFFFFFu;

    explicit TEvent(bool initialState = false) : FSignaled(initialState) {}

    void SetEvent();
    void ResetEvent();
    bool IsSet() const;
    // Waits up to timeoutMs (Infinite: no limit) for the event to be set.
    TWaitResult WaitFor(uint32_t timeoutMs);

private:
    mutable std::mutex FLock;  // guards FSignaled
    std::condition_variable FCondition;
    bool FSignaled;
};

// A new manual-reset event, signalled when initialState; the caller owns it.
std::unique_ptr<TEvent> CreateEvent(bool initialState);

// ---- Hashing and numbers

// lookup3 (hashlittle) over the bytes, with the state words starting at its constant plus
// 4 x length plus seed. Its values are stored (the check value of encoded connection-string
// passwords): never change them.
uint32_t HashString(std::string_view s, uint32_t seed);
uint32_t HashWideString(std::u16string_view s, uint32_t seed);

// The largest product of the prime factors 7, 5, 3, 2 of value (tried in that order) below
// limit, or limit itself when a product reaches it exactly.
uint32_t GetBestDivisor(uint32_t value, uint32_t limit) noexcept;
constexpr uint32_t SwapInt32(uint32_t v) noexcept {
    return __builtin_bswap32(v);
}
// "Hour" 1, "Day" 2, "Month" 3, "True" 4, "False" otherwise.
std::string PeriodName(int kind);

// The file name and the folder (with its trailing "/") of the shared library or program that
// holds this code, symbolic links resolved; empty when the lookup fails.
std::string GetModuleName();
std::string GetModulePath();

// 80-bit extended values as their 10 bytes.
std::vector<uint8_t> ExtendedToBytes(long double value);
long double BytesToExtended(std::span<const uint8_t> bytes);

}  // namespace halvik
