/*
 * Checks the general helpers for GUID and hex text, strings, hashing, numbers, time, threads and
 * the module path. Most expectations are literals, but the GUID and hash tests compare with values
 * computed by a Python script and are skipped when the interpreter is not found. Two thread tests
 * fork a child that reports through its exit status. The time test changes the time zone of the
 * whole process and does not restore it, so tests that run later in the same process see that
 * zone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "BaseTestTools.h"
#include "base/Assert.h"
#include "base/CRFunctions.h"
#include "base/Exceptions.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

TEST(Guid, FormatsAndParsesLikePythonUuid) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // Python prints random UUIDs as fields and as text; we must agree both ways.
    const auto output = test::RunPython(R"PY(
import uuid, random
random.seed(7)
for i in range(40):
    u = uuid.UUID(int=random.getrandbits(128))
    f = u.fields
    print("%d %d %d %s %s" % (f[0], f[1], f[2], u.bytes[8:].hex(), str(u)))
)PY");
    ASSERT_TRUE(output.has_value());
    for (const auto& line : test::SplitLines(*output)) {
        // The three numbers are read as 64-bit values and then narrowed. Nothing is lost, because
        // the UUID fields are 32, 16 and 16 bits wide.
        std::istringstream in(line);
        uint64_t d1, d2, d3;
        std::string d4, text;
        in >> d1 >> d2 >> d3 >> d4 >> text;
        TGUID g;
        g.D1 = static_cast<uint32_t>(d1);
        g.D2 = static_cast<uint16_t>(d2);
        g.D3 = static_cast<uint16_t>(d3);
        // The second half of the UUID is plain bytes, so it is copied in order, without any
        // swapping.
        const auto bytes = HexToBytes(d4);
        std::copy(bytes.begin(), bytes.end(), g.D4);
        EXPECT_EQ(FormatGUID(g, false), text);
        EXPECT_EQ(FormatGUID(g, true), "{" + text + "}");
        // Formatting produces lower case, but parsing must accept upper case too. toupper leaves
        // the braces, digits and hyphens alone.
        std::string upper = "{" + text + "}";
        for (char& c : upper) {
            c = static_cast<char>(toupper(c));
        }
        const auto parsed = TryStringToGUID(upper);
        ASSERT_TRUE(parsed.has_value()) << upper;
        EXPECT_EQ(*parsed, g);
    }
}

TEST(Guid, RejectsEverythingButTheBracedForm) {
    // The entry with shifted groups still has 38 characters and valid digits, so it is refused
    // only if the hyphen positions are checked.
    const char* bad[] = {
        "00112233-4455-6677-8899-aabbccddeeff",    // no braces
        "{00112233-4455-6677-8899-aabbccddeeff",   // 37 characters
        "{00112233-4455-6677-8899-aabbccddeefg}",  // not hexadecimal
        "{00112233+4455-6677-8899-aabbccddeeff}",  // wrong separator
        "{0011223-34455-6677-8899-aabbccddeeff}",  // groups shifted
        "",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(TryStringToGUID(text).has_value()) << text;
    }
}

TEST(Hex, EncodesWithAndWithoutSeparators) {
    const std::vector<uint8_t> data = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(BytesToHex(data), "00ab7f");
    // Only the first character of the separator text is used. Leaving the argument out means no
    // separator, while passing an empty one is an error.
    EXPECT_EQ(BytesToHex(data, ":-"), "00:ab:7f");
    EXPECT_EQ(BytesToHex({}, ":"), "");
    EXPECT_THROW(BytesToHex(data, ""), Exception);
}

TEST(Hex, DecodesAndReportsABadPair) {
    // An odd number of digits is read as if a zero stood in front: "abc" becomes 0A BC.
    EXPECT_EQ(HexToBytes("abc"), (std::vector<uint8_t>{0x0A, 0xBC}));
    EXPECT_EQ(HexToBytes("00FFa5"), (std::vector<uint8_t>{0x00, 0xFF, 0xA5}));
    EXPECT_EQ(HexToBytes(""), std::vector<uint8_t>{});
    for (const char* bad : {"12zz34", "g", "1 2", "0x12"}) {
        try {
            HexToBytes(bad);
            FAIL() << bad;
        } catch (const InvalidDataException& e) {
            EXPECT_NE(e.Message().find("position"), std::string::npos);
        }
    }
}

TEST(Strings, SplittingAndWords) {
    // Three separators make four fields, and empty ones are kept. Empty input gives no fields at
    // all, not one empty field.
    EXPECT_EQ(SplitString(",a,,", ","), (std::vector<std::string>{"", "a", "", ""}));
    EXPECT_EQ(SplitString("a;b,c", ",;"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(SplitString("", ",").empty());
    // With true as the last argument, fields are trimmed and those left empty are dropped.
    EXPECT_EQ(SplitToStrings(" a , ,b,", ",", true), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(TrimBlanks("\t\r\n a b \x01"), "a b");
    EXPECT_EQ(TrimBlanks(" \x1F "), "");
    // Where char is signed, 0xA0 is negative, and a plain comparison with the space would trim it
    // by mistake.
    EXPECT_EQ(TrimBlanks("\xA0x\x7F"), "\xA0x\x7F");  // only bytes up to the space are blanks
    std::string s = "key=value=x";
    // The word and the one separator after it are removed from the string, so the second "="
    // survives. If no separator is found, the whole string is returned and the variable ends up
    // empty.
    EXPECT_EQ(ExtractFirstWord(s, "="), "key");
    EXPECT_EQ(s, "value=x");
    EXPECT_EQ(ExtractFirstWord(s, "#"), "value=x");
    EXPECT_EQ(s, "");
    EXPECT_EQ(GetFirstWord("a b", " "), "a");
    EXPECT_EQ(GetFirstWord("ab", " "), "ab");
    // A doubled quote inside stands for one quote, and text after the closing quote is dropped.
    // Text with no opening or no closing quote comes back unchanged.
    EXPECT_EQ(DequotedStr("'it''s' tail", '\''), "it's");
    EXPECT_EQ(DequotedStr("'open", '\''), "'open");
    EXPECT_EQ(DequotedStr("plain", '\''), "plain");
    EXPECT_EQ(LeftStr("abc", 5), "abc");
    EXPECT_EQ(RightStr("abcdef", 2), "ef");
    // Positions count from 1 and the search starts at the given one, so 0 is free to mean not
    // found. An empty search text is never found.
    EXPECT_EQ(PosEx("b", "abcb", 3), 4u);
    EXPECT_EQ(PosEx("b", "abcb", 5), 0u);
    EXPECT_EQ(PosEx("", "abc", 1), 0u);
    // Unlike PosEx, this index counts from 0, with -1 for a miss, and case matters.
    EXPECT_EQ(IndexStr("b", {"a", "b"}), 1);
    EXPECT_EQ(IndexStr("B", {"a", "b"}), -1);
    // 0xFF is -1 where char is signed, so membership has to be decided on the unsigned byte value.
    const TCharSet set = MakeCharSet("\x01\xFF,");
    EXPECT_TRUE(CharInSet('\xFF', set));
    EXPECT_FALSE(CharInSet('a', set));
}

TEST(Strings, CharacterIndexesStayInsideTheString) {
    EXPECT_EQ(GetCharCode("abc", 3), 'c');
    try {
        GetCharCode("abc", 4);
        FAIL();
    } catch (const EArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.Message(), "String index out of range (4).  Must be >= 1 and <= 3");
    }
    EXPECT_THROW(GetCharCode("abc", 0), EArgumentOutOfRangeException);
    // C3 A9 is one two-byte UTF-8 character, so the step from index 2 goes to 4.
    EXPECT_EQ(NextCharIndex("a\xC3\xA9z", 2), 4u);
    EXPECT_EQ(NextCharIndex("a\xE2\x82", 2), 3u);  // cut short: one byte
    EXPECT_THROW(NextCharIndex("abc", 4), EAssertionFailed);
}

TEST(Strings, NumericTextAndMasks) {
    // The limits are those of a signed 32-bit integer: 2147483648 in the refused list is one too
    // large. Both "$" and "0x" introduce hexadecimal, but a sign or prefix without digits is
    // refused.
    for (const char* yes : {"0", "-2147483648", "2147483647", "+12", "$FF", "0x7fffffff"}) {
        EXPECT_TRUE(IsNumeric(yes)) << yes;
    }
    for (const char* no : {"", "2147483648", "1.5", " 1", "abc", "-", "$"}) {
        EXPECT_FALSE(IsNumeric(no)) << no;
    }
    struct MaskCase {
        const char* name;
        const char* mask;
        bool match;
    };
    // A mask must cover the whole name, "*" may match nothing, and case is ignored. The last row
    // cannot match, and its many stars give a matcher that retries each split a great deal of work
    // before it can say so.
    const MaskCase masks[] = {
        {"server.example.com", "*.example.com", true},
        {"a.b", "?.?", true},
        {"ab", "a", false},
        {"", "*", true},
        {"abc", "a*c*", true},
        {"SSH-2.0-x", "ssh-2.0-*", true},
        {"aaaaaaaaaaaaaaaaaaab", "*a*a*a*a*c", false},
    };
    for (const auto& m : masks) {
        EXPECT_EQ(MatchesMask(m.name, m.mask), m.match) << m.name << " ~ " << m.mask;
    }
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {1, 2, 9};
    EXPECT_EQ(MemCompare(a, b, 2), 0);
    // The result is the difference of the first unequal bytes, here -6, and not just a sign.
    EXPECT_EQ(MemCompare(a, b, 3), 3 - 9);
}

TEST(HashString, IsLookup3WithTheAlteredStart) {
    // The start value c = 0xdeadbeef + 4 * length + seed equals lookup3's own with initval
    // seed + 3 * length, so lookup3's published check values apply with the seed shifted.
    const std::string text = "Four score and seven years ago";
    // The text has 30 characters, so the shift is 90. The subtraction from 0u wraps modulo 2^32,
    // as the hash's own additions do, and the start becomes 0xdeadbeef + 120 - 90 = 0xdeadbeef +
    // 30.
    const uint32_t shift = static_cast<uint32_t>(3 * text.size());
    EXPECT_EQ(HashString(text, 0u - shift), 0x17770551u);
    EXPECT_EQ(HashString(text, 1u - shift), 0xCD628161u);
    // Empty input returns the start value itself, without the final mixing.
    EXPECT_EQ(HashString("", 0), 0xDEADBEEFu);
    EXPECT_EQ(HashString("", 5), 0xDEADBEEFu + 5);
    // Stored check values depend on these staying fixed.
    EXPECT_EQ(HashWideString(u"ab", 0), HashString(std::string("a\0b\0", 4), 0));
}

TEST(HashString, MatchesAnIndependentLookup3OnEveryTailLength) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // The script reads one line of hex data and seed per case and prints one hash per line. A
    // block of 12 bytes is mixed only while more than 12 remain, so a last full block goes through
    // the final step instead.
    const auto output =
        test::RunPython(R"PY(
import sys
M = 0xffffffff
def rot(x, k): return ((x << k) | (x >> (32 - k))) & M
def mix(a, b, c):
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    return a, b, c
def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return a, b, c
def h(data, seed):
    n = len(data)
    a = b = c = (0xdeadbeef + 4 * n + seed) & M
    i = 0
    while n - i > 12:
        a = (a + int.from_bytes(data[i:i+4], 'little')) & M
        b = (b + int.from_bytes(data[i+4:i+8], 'little')) & M
        c = (c + int.from_bytes(data[i+8:i+12], 'little')) & M
        a, b, c = mix(a, b, c)
        i += 12
    if n - i == 0:
        return c
    tail = data[i:] + bytes(12 - (n - i))
    a = (a + int.from_bytes(tail[0:4], 'little')) & M
    b = (b + int.from_bytes(tail[4:8], 'little')) & M
    c = (c + int.from_bytes(tail[8:12], 'little')) & M
    return final(a, b, c)[2]
for line in sys.stdin:
    hexdata, seed = line.split()
    print(h(bytes.fromhex(hexdata.strip('-')), int(seed)))
)PY",
                        [] {
                            std::string input;
                            std::mt19937 rng(4);
                            // Lengths 0 to 40 give every tail length from 1 to 12, after zero to
                            // three mixed blocks.
                            for (size_t n = 0; n <= 40; ++n) {
                                std::vector<uint8_t> data(n);
                                for (auto& b : data) {
                                    b = static_cast<uint8_t>(rng());
                                }
                                // The script splits on blanks, so empty data needs a visible "-",
                                // which it strips off again.
                                input += (n ? BytesToHex(data) : "-") + " " + std::to_string(rng()) + "\n";
                            }
                            return input;
                        }());
    ASSERT_TRUE(output.has_value());
    const auto lines = test::SplitLines(*output);
    ASSERT_EQ(lines.size(), 41u);
    // The same seed replays the generator. The draws must keep the order used for the input, n
    // data bytes and then the hash seed, or each later case compares different data.
    std::mt19937 rng(4);
    for (size_t n = 0; n <= 40; ++n) {
        std::string data(n, '\0');
        for (auto& b : data) {
            b = static_cast<char>(static_cast<uint8_t>(rng()));
        }
        const uint32_t seed = static_cast<uint32_t>(rng());
        EXPECT_EQ(std::to_string(HashString(data, seed)), lines[n]) << "length " << n;
    }
}

TEST(Numbers, BestDivisorAndSmallHelpers) {
    // The result is not simply the largest divisor within the second argument: 24 and 10 give 6
    // although 8 divides 24, and 11 and 100 give 1. Keep these values when changing the search.
    EXPECT_EQ(GetBestDivisor(24, 10), 6u);
    EXPECT_EQ(GetBestDivisor(24, 12), 12u);
    EXPECT_EQ(GetBestDivisor(49, 100), 49u);
    EXPECT_EQ(GetBestDivisor(11, 100), 1u);
    EXPECT_EQ(GetBestDivisor(0, 10), 1u);
    EXPECT_EQ(SwapInt32(0x01020304u), 0x04030201u);
    EXPECT_EQ(PeriodName(2), "Day");
    EXPECT_EQ(PeriodName(9), "False");
    // 1.5 has an exact binary form, so comparing the round trip for equality is valid.
    const auto ext = ExtendedToBytes(1.5L);
    EXPECT_EQ(ext.size(), 10u);
    EXPECT_EQ(BytesToExtended(ext), 1.5L);
    EXPECT_THROW(BytesToExtended(std::vector<uint8_t>(9)), EArgumentOutOfRangeException);
}

TEST(Time, TicksAreMonotonicAndIntervalsWrap) {
    const uint64_t a = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t b = GetTickCount();
    // The limit is 5 ms below the sleep to allow for coarse ticks. There is no upper limit, since
    // a busy machine may sleep much longer.
    EXPECT_GE(b - a, 15u);
    // The 32-bit counter wraps between the two values: 0x10 ticks up to zero and 0x10 after it
    // make 0x20.
    EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(GetTickInterval(5, 9), 4u);
    EXPECT_EQ(GetInterval64(10, 4), -6);
    setenv("TZ", "UTC-3", 1);  // POSIX sign: three hours east of UTC
    // Makes the C library take up the new TZ value before the offsets are queried.
    tzset();
    EXPECT_EQ(GetUTCOffsetSeconds(), 3 * 3600);
    EXPECT_EQ(GetUTCOffsetMinutes(), 180);
    EXPECT_EQ(GetLocalUnixTime() - GetUTCUnixTime(), 3 * 3600);
}

TEST(Threads, IdentityEventsAndSynchronize) {
    EXPECT_TRUE(IsCurrentThread(CurrentThreadId()));
    uint64_t other = 0;
    // The join comes before the read of the variable below, so the two threads do not race on it.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, CurrentThreadId());
    EXPECT_FALSE(IsCurrentThread(other));

    auto event = CreateEvent(false);
    EXPECT_EQ(event->WaitFor(10), TWaitResult::wrTimeout);
    // It does not matter whether the set or the wait comes first, because the event stays set
    // until it is reset.
    std::thread setter([&] { event->SetEvent(); });
    EXPECT_EQ(event->WaitFor(TEvent::Infinite), TWaitResult::wrSignaled);
    setter.join();
    EXPECT_EQ(event->WaitFor(0), TWaitResult::wrSignaled);  // manual reset: stays set
    event->ResetEvent();
    EXPECT_FALSE(event->IsSet());

    int ran = 0;
    SynchronizeMethod([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // An exception from the callable must reach the caller with its type intact.
    EXPECT_THROW(SynchronizeMethod([] { throw InvalidOperationException("inside"); }),
                 InvalidOperationException);
}

// A synchronised method that synchronises again from inside deadlocked on a plain mutex;
// the child runs it so that a deadlock ends as a failure instead of a hung test.
TEST(Threads, NestedSynchronizeDoesNotDeadlock) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the nested call hangs, SIGALRM ends the child. WIFEXITED is then false and the parent
        // reports a failure.
        alarm(5);
        int depth = 0;
        SynchronizeMethod([&] { SynchronizeMethod([&] { depth = 2; }); });
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so
        // test output is not printed twice.
        _exit(depth == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nested SynchronizeMethod hung";
}

// In a fork() child the thread that forked is the main thread, and only it.
TEST(Threads, MainThreadInAForkedChild) {
    EXPECT_TRUE(IsMainThread());
    // Starts as true so that the check passes only if the thread really stored false.
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = IsMainThread(); }).join();
    EXPECT_FALSE(otherIsMain);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(IsMainThread() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked child's thread is not main";
}

TEST(Module, NamesTheFileHoldingThisCode) {
    const std::string name = GetModuleName();
    const std::string path = GetModulePath();
    // This is the name of the test executable, so renaming the build target means changing it
    // here.
    EXPECT_EQ(name, "halvik_base_tests");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
}

}  // namespace
}  // namespace halvik
