/*
 * Implements signed integers of arbitrary size as a magnitude of little-endian 64-bit words plus a
 * sign flag, leaving the word loops to the Words kernels. Arithmetic reads its operands, fills a
 * fresh buffer and passes it to the constructor that trims it, so equality, bit counting and
 * division can rely on one canonical form. Failures leave through the unit a value points to,
 * which decides the kind of exception. Constants derived from a value sit in a lazily made cache,
 * published by an atomic flag and changed under a lock; the in-place methods discard it because it
 * describes the old value.
 */
#include "crypto/bigint/ScBigInteger.h"

#include "base/Exceptions.h"
#include "crypto/bigint/ScBigIntegerImpl.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halvik {

namespace {

// Ties a fault to the code that EScError carries and the text that BigIntFaultText hands out, so
// units that report differently still share one table.
struct TFaultInfo {
    TBigIntFault Fault;
    TScErrorCode Code;
    const char* Text;
};

// The first row doubles as the fallback of FaultInfo, so the internal error has to stay on top
// when rows are added.
constexpr TFaultInfo FaultTable[] = {
    {TBigIntFault::bfInternalError, seInternalError, "Internal Error"},
    {TBigIntFault::bfInvalidInputArgs, seInvalidInputArgs, "Invalid input arguments"},
    {TBigIntFault::bfNegativeUnderflow, seNegativeUnderflow, "Value negative underflow"},
    {TBigIntFault::bfPositiveOverflow, sePositiveOverflow, "Value positive overflow"},
    {TBigIntFault::bfInvalidRadix, seInvalidBigIntegerRadix,
     "Radix must be in following range: [2..36]"},
    {TBigIntFault::bfValueHasNoInverse, seValueHasNoInverse, "The BigInteger value has no inverse"},
    {TBigIntFault::bfNotPositiveExponents, seNotPositiveExponents,
     "Only positive exponent is allowed"},
};

const TFaultInfo& FaultInfo(TBigIntFault fault) {
    for (const auto& info : FaultTable) {
        if (info.Fault == fault) {
            return info;
        }
    }
    return FaultTable[0];
}

// The secure stack reports a missing random source as a plain exception ("Internal
// Error") and every other failure as EScError with its code.
void RaiseScFault(TBigIntFault fault) {
    const TFaultInfo& info = FaultInfo(fault);
    if (fault == TBigIntFault::bfInternalError) {
        throw Exception(info.Text);
    }
    throw EScError(info.Code);
}

IScRandom* ScRandomSource() { return ScBigIntegerRandom(); }

// Values keep a pointer to their unit, not a copy, so a unit must outlive them; this one has
// static storage.
constexpr TBigIntegerUnit ScUnit{&RaiseScFault, &ScRandomSource};

// Indexed by digit value. Output is therefore upper case, while CreateFromString also takes lower
// case by folding it first.
constexpr char DigitChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The largest power of radix that fits a word, and its exponent.
struct TRadixChunk {
    TWord Power;
    unsigned Digits;
};

// The loop multiplies only while Power is at most the largest word divided by radix, so the
// product never overflows. Radix 10 ends at 10^19 with 19 digits, radix 16 at 2^60 with 15, radix
// 2 at 2^63 with 63.
TRadixChunk RadixChunk(unsigned radix) {
    TRadixChunk chunk{radix, 1};
    while (chunk.Power <= ~static_cast<TWord>(0) / radix) {
        chunk.Power *= radix;
        ++chunk.Digits;
    }
    return chunk;
}

// Knows upper-case letters only and ignores the radix: the caller folds the case first and then
// rejects -1 as well as values not below its radix.
int DigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return -1;
}

// Magnitude of an int64 (the most negative value is 2^63).
TWord Magnitude(int64_t v) {
    // The negation is done on the unsigned type because -v would overflow for the most negative
    // int64.
    return v < 0 ? static_cast<TWord>(0) - static_cast<TWord>(v) : static_cast<TWord>(v);
}

}  // namespace

const char* BigIntFaultText(TBigIntFault fault) { return FaultInfo(fault).Text; }

const TBigIntegerUnit& ScBigIntegerUnit() { return ScUnit; }

// Returning null instead of throwing lets the function-local statics that hold the result finish
// their initialization, so a failed attempt is remembered and not repeated on every call.
std::unique_ptr<IScRandom> MakeBigIntegerRandom() {
    try {
        return std::make_unique<TScRandomLFSR>();
    } catch (...) {
        return nullptr;
    }
}

IScRandom* ScBigIntegerRandom() {
    // Made on first use and kept until the library unloads; a failure to seed it leaves
    // the module without a source, which the primality test reports as "Internal Error".
    static const std::unique_ptr<IScRandom> source = MakeBigIntegerRandom();
    return source.get();
}

// --- Life cycle ------------------------------------------------------------------------

TBigInteger::TBigInteger() : FUnit(&ScUnit) {}

TBigInteger::TBigInteger(const TBigIntegerUnit& unit) : FUnit(&unit) {}

// Accepts words with leading zeros and a sign on zero; Trim brings both into canonical form, so
// callers may oversize their buffers by a carry word.
TBigInteger::TBigInteger(const TBigIntegerUnit& unit, TWords words, bool negative)
    : FWords(std::move(words)), FNegative(negative), FUnit(&unit) {
    Trim();
}

// The cached constants are not copied; the copy makes its own when they are needed.
TBigInteger::TBigInteger(const TBigInteger& other)
    : FWords(other.FWords), FNegative(other.FNegative), FUnit(other.FUnit) {}

// The constants depend on the value alone, so they move along with the words. The source's sign is
// cleared so that an object left without words does not read as negative zero. No lock is taken:
// no other thread may be using the source.
TBigInteger::TBigInteger(TBigInteger&& other) noexcept
    : FWords(std::move(other.FWords)), FNegative(other.FNegative), FUnit(other.FUnit) {
    other.FNegative = false;
    if (other.FHasCache.load(std::memory_order_acquire)) {
        FCache = std::move(other.FCache);
        FHasCache.store(true, std::memory_order_release);
        other.FHasCache.store(false, std::memory_order_release);
    }
}

// Differs from Assign in one point: the target also takes over the source's unit, whereas Assign
// leaves the target reporting failures as before.
TBigInteger& TBigInteger::operator=(const TBigInteger& other) {
    if (this != &other) {
        Assign(other);
        FUnit = other.FUnit;
    }
    return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& other) noexcept {
    if (this != &other) {
        FWords = std::move(other.FWords);
        FNegative = other.FNegative;
        FUnit = other.FUnit;
        other.FNegative = false;
        // The target's own constants belong to the value just overwritten, so they go first,
        // whether or not the source has any to hand over.
        FHasCache.store(false, std::memory_order_release);
        FCache.reset();
        if (other.FHasCache.load(std::memory_order_acquire)) {
            FCache = std::move(other.FCache);
            FHasCache.store(true, std::memory_order_release);
            other.FHasCache.store(false, std::memory_order_release);
        }
    }
    return *this;
}

TBigInteger::~TBigInteger() = default;

// Control never returns to the caller, so the checks in the methods need no return statement after
// calling it.
void TBigInteger::Raise(TBigIntFault fault) const {
    FUnit->Raise(fault);
    throw Exception(BigIntFaultText(fault));  // a unit's Raise never returns
}

// Keeps the canonical form: the top word is nonzero, and zero has no words and no sign. IsEqual
// compares word counts, and BitCount counts the leading zeros of the top word, which is undefined
// for a zero word; code that edits FWords directly must preserve this form.
void TBigInteger::Trim() {
    size_t n = WordsSignificant(FWords.data(), FWords.size());
    if (n != FWords.size()) {
        FWords.resize(n);  // the dropped words are zero already
    }
    if (n == 0) {
        FNegative = false;
    }
}

// The result inherits this value's unit, so failures further along a chain of operations are
// reported the same way.
TBigInteger TBigInteger::Make(TWords words, bool negative) const {
    return TBigInteger(*FUnit, std::move(words), negative);
}

// Reads without the lock: the acquire load pairs with the release store made after FCache was set,
// so a thread that sees the flag also sees the pointer.
const TBigIntCache* TBigInteger::Cache() const {
    return FHasCache.load(std::memory_order_acquire) ? FCache.get() : nullptr;
}

// The flag is raised on a newly made cache, before the caller has filled anything in. A non-null
// result of Cache() therefore says that the object exists, not that a particular constant is
// present.
TBigIntCache& TBigInteger::CacheForWrite() const {
    // Caller holds FLock.
    if (!FHasCache.load(std::memory_order_acquire)) {
        FCache = std::make_unique<TBigIntCache>();
        FHasCache.store(true, std::memory_order_release);
    }
    return *FCache;
}

// --- Construction ----------------------------------------------------------------------

TBigInteger TBigInteger::CreateFromInt64(int64_t value, const TBigIntegerUnit& unit) {
    return CreateFromValue(static_cast<uint64_t>(value), false, unit);
}

TBigInteger TBigInteger::CreateFromValue(uint64_t value, bool asUnsigned,
                                         const TBigIntegerUnit& unit) {
    // The same 64 bits give two values: all ones is -1 (magnitude 1) when signed and 2^64 - 1 when
    // asUnsigned is set. Negating in unsigned arithmetic also covers -2^63.
    const bool negative = !asUnsigned && static_cast<int64_t>(value) < 0;
    TWords words{negative ? static_cast<TWord>(0) - value : value};
    return TBigInteger(unit, std::move(words), negative);
}

TBigInteger TBigInteger::CreateFromString(std::string_view text, int radix,
                                          const TBigIntegerUnit& unit) {
    // Made up front so that parse failures can be raised through the requested unit.
    TBigInteger result(unit);
    if (radix < 2 || radix > 36) {
        result.Raise(TBigIntFault::bfInvalidInputArgs);
    }
    size_t begin = 0;
    size_t end = text.size();
    // The cast matters where char is signed: without it, bytes from 128 up would compare as
    // negative and be stripped as blanks.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    if (begin == end) {
        result.Raise(TBigIntFault::bfInvalidInputArgs);
    }
    const bool negative = text[begin] == '-';
    if (negative) {
        ++begin;
    }
    while (begin < end && text[begin] == '0') {
        ++begin;
    }

    const TRadixChunk chunk = RadixChunk(static_cast<unsigned>(radix));
    TWords words;
    // A flush adds at most one word and there is at most one flush per full chunk plus one for the
    // rest, so the vector does not reallocate while parsing.
    words.reserve((end - begin) / chunk.Digits + 2);
    TWord acc = 0;
    TWord scale = 1;
    // Appends the pending digits: value = value * scale + acc. In radix 10,
    // "12345678901234567890123" first flushes its 19 leading digits, then multiplies by 10^4 and
    // adds 123. The first flush works on no words at all and relies on WordsAddWord handing acc
    // back as the carry, which becomes the lowest word.
    auto flush = [&]() {
        const TWord carry = WordsMulWord(words.data(), words.data(), words.size(), scale);
        const TWord carry2 = WordsAddWord(words.data(), words.size(), acc);
        if (carry != 0 || carry2 != 0) {
            words.push_back(carry + carry2);  // cannot overflow: the value grew by < scale
        }
        acc = 0;
        scale = 1;
    };
    for (size_t i = begin; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z') {
            c = static_cast<unsigned char>(c - 'a' + 'A');
        }
        const int digit = DigitValue(c);
        if (digit < 0 || digit >= radix) {
            result.Raise(TBigIntFault::bfInvalidInputArgs);
        }
        // acc stays below scale, and scale never passes chunk.Power, so neither product overflows
        // a word.
        acc = acc * static_cast<TWord>(radix) + static_cast<TWord>(digit);
        scale *= static_cast<TWord>(radix);
        if (scale == chunk.Power) {
            flush();
        }
    }
    // Tests scale and not acc, because pending digits may all be zero and still count: for 1
    // followed by 19 zeros, the last digit leaves acc at 0 but the value must still be multiplied
    // by 10.
    if (scale != 1) {
        flush();
    }
    result = TBigInteger(unit, std::move(words), negative);
    // Both "-0" and a lone "-" end here. The parsed flag is tested because trimming has already
    // cleared the sign of a zero result.
    if (negative && result.IsZero()) {
        result.Raise(TBigIntFault::bfNegativeUnderflow);
    }
    return result;
}

TBigInteger TBigInteger::CreateFromBytes(std::span<const uint8_t> bytes,
                                         const TBigIntegerUnit& unit) {
    return CreateFromBytesRange(bytes, 0, bytes.size(), unit);
}

TBigInteger TBigInteger::CreateFromBytesRange(std::span<const uint8_t> bytes, size_t offset,
                                              size_t count, const TBigIntegerUnit& unit) {
    // Written as a subtraction after the offset check, since offset + count could wrap around.
    if (offset > bytes.size() || count > bytes.size() - offset) {
        TBigInteger(unit).Raise(TBigIntFault::bfInvalidInputArgs);
    }
    TWords words((count + 7) / 8, 0);
    const uint8_t* p = bytes.data() + offset;
    for (size_t i = 0; i < count; ++i) {
        // With 9 bytes, byte 0 gets bit 64 and lands at the bottom of word 1, while byte 8 gets
        // bit 0 of word 0. A count of 0 yields zero.
        const size_t bit = (count - 1 - i) * 8;  // byte i is the most significant first
        words[bit / WordBits] |= static_cast<TWord>(p[i]) << (bit % WordBits);
    }
    return TBigInteger(unit, std::move(words), false);
}

TBigInteger TBigInteger::CreateFromWords(std::span<const uint32_t> words,
                                         const TBigIntegerUnit& unit) {
    TWords result((words.size() + 1) / 2, 0);
    for (size_t i = 0; i < words.size(); ++i) {
        // Of three input words, words[0] gets index 2, the low half of result[1]; words[2] gets
        // index 0, the low half of result[0].
        const size_t index = words.size() - 1 - i;  // words[0] is the most significant
        result[index / 2] |= static_cast<TWord>(words[i]) << (32 * (index % 2));
    }
    return TBigInteger(unit, std::move(result), false);
}

// --- In-place changes --------------------------------------------------------------------

void TBigInteger::Assign(const TBigInteger& source) {
    if (this == &source) {
        return;
    }
    FWords = source.FWords;
    FNegative = source.FNegative;
    std::scoped_lock lock(FLock);
    FHasCache.store(false, std::memory_order_release);
    FCache.reset();
}

void TBigInteger::DropCache() {
    // Constants kept for the old value (Barrett, Montgomery, polynomial terms) no longer hold.
    std::scoped_lock lock(FLock);
    // The flag goes down before the object is freed, so a later Cache() call gets null. A pointer
    // obtained earlier dangles, so a value must not be changed while another thread computes with
    // it.
    FHasCache.store(false, std::memory_order_release);
    FCache.reset();
}

void TBigInteger::SetZero() {
    // Wiping comes before clear(), which only drops the size and would leave the old words in the
    // buffer.
    SecureWipe(FWords.data(), FWords.size() * sizeof(TWord));
    FWords.clear();
    FNegative = false;
    DropCache();
}

void TBigInteger::SetBit(uint32_t index) {
    DropCache();
    const size_t word = index / WordBits;
    if (FWords.size() <= word) {
        FWords.resize(word + 1, 0);
    }
    // Sets a bit of the magnitude whatever the sign, unlike TestBit, which reads negative values
    // as two's complement. No trim is needed: if the array grew, this bit makes the new top word
    // nonzero.
    FWords[word] |= static_cast<TWord>(1) << (index % WordBits);
}

void TBigInteger::ShiftRightOne() {
    *this = ShiftRight(1);
}

void TBigInteger::XorWith(const TBigInteger& b) {
    DropCache();
    // Computed into a separate value before the words are replaced, so b may be this very object.
    TBigInteger result = BitwiseXor(b);
    FWords = std::move(result.FWords);
    FNegative = result.FNegative;
}

// --- Arithmetic ----------------------------------------------------------------------------

TBigInteger TBigInteger::AddSigned(const TBigInteger& b, bool negateB) const {
    // The sign b has once a subtraction is turned into an addition. For 3 - 5 it is negative, the
    // signs differ, the operands are swapped because 3 < 5, and the difference 2 takes b's sign:
    // -2.
    const bool bNegative = b.FNegative != negateB && !b.IsZero();
    const TWord* x = FWords.data();
    const TWord* y = b.FWords.data();
    size_t nx = FWords.size();
    size_t ny = b.FWords.size();
    if (FNegative == bNegative) {
        // Same signs: magnitudes add, the sign stays.
        if (nx < ny) {
            // WordsAdd requires the longer operand first.
            std::swap(x, y);
            std::swap(nx, ny);
        }
        TWords sum(nx + 1, 0);
        sum[nx] = WordsAdd(sum.data(), x, nx, y, ny);
        return Make(std::move(sum), FNegative);
    }
    // Opposite signs: the smaller magnitude is taken from the larger one, whose sign wins.
    const int cmp = WordsCompare(x, nx, y, ny);
    if (cmp == 0) {
        return Make(TWords(), false);
    }
    bool negative = FNegative;
    if (cmp < 0) {
        std::swap(x, y);
        std::swap(nx, ny);
        negative = bNegative;
    }
    TWords diff(nx, 0);
    // The borrow can be ignored: x is the larger magnitude here, and as both are trimmed it also
    // has at least as many words as y.
    WordsSub(diff.data(), x, nx, y, ny);
    return Make(std::move(diff), negative);
}

TBigInteger TBigInteger::Add(const TBigInteger& b) const { return AddSigned(b, false); }

TBigInteger TBigInteger::Subtract(const TBigInteger& b) const { return AddSigned(b, true); }

TBigInteger TBigInteger::AddInt(int64_t b) const { return Add(CreateFromInt64(b, *FUnit)); }

TBigInteger TBigInteger::SubtractInt(int64_t b) const {
    return Subtract(CreateFromInt64(b, *FUnit));
}

// Negating zero is harmless, because the constructor clears the sign again.
TBigInteger TBigInteger::Negate() const { return Make(FWords, !FNegative); }

TBigInteger TBigInteger::Abs() const { return Make(FWords, false); }

TBigInteger TBigInteger::Multiply(const TBigInteger& b) const {
    const size_t na = FWords.size();
    const size_t nb = b.FWords.size();
    // The multiplication kernel needs at least one word on each side, and a zero has none.
    if (na == 0 || nb == 0) {
        return Make(TWords(), false);
    }
    TWords product(na + nb, 0);
    TScratch scratch(WordsMulScratchSize(na, nb));
    WordsMul(product.data(), FWords.data(), na, b.FWords.data(), nb, scratch.Data());
    return Make(std::move(product), FNegative != b.FNegative);
}

TBigInteger TBigInteger::MultiplyInt(int64_t b) const {
    const size_t n = FWords.size();
    if (n == 0 || b == 0) {
        return Make(TWords(), false);
    }
    TWords product(n + 1, 0);
    // A one-word factor needs no scratch space: the high word the kernel returns becomes the top
    // of the product. Magnitude also covers a factor of -2^63.
    product[n] = WordsMulWord(product.data(), FWords.data(), n, Magnitude(b));
    return Make(std::move(product), FNegative != (b < 0));
}

void TBigInteger::DivMod(const TBigInteger& b, TBigInteger* quotient,
                         TBigInteger* remainder) const {
    // Magnitudes only: |Self| = q * |b| + r with 0 <= r < |b|.
    if (b.IsZero()) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    const size_t na = FWords.size();
    const size_t nb = b.FWords.size();
    // Besides being a shortcut, this ensures na >= nb for WordsDivRem. Its other condition, a
    // nonzero top word in the divisor, holds because values are trimmed.
    if (WordsCompare(FWords.data(), na, b.FWords.data(), nb) < 0) {
        if (quotient != nullptr) {
            *quotient = Make(TWords(), false);
        }
        if (remainder != nullptr) {
            *remainder = Make(FWords, false);
        }
        return;
    }
    TWords q(quotient != nullptr ? na - nb + 1 : 0, 0);
    TWords r(nb, 0);
    TScratch scratch(std::max(WordsDivScratchSize(na, nb), na));
    WordsDivRem(quotient != nullptr ? q.data() : nullptr, r.data(), FWords.data(), na,
                b.FWords.data(), nb, scratch.Data());
    if (quotient != nullptr) {
        *quotient = Make(std::move(q), false);
    }
    if (remainder != nullptr) {
        *remainder = Make(std::move(r), false);
    }
}

// Rounds toward zero, while Mod returns a non-negative remainder. -7 divided by 2 gives -3, but -7
// mod 2 gives 1, so for a negative dividend the two results need not recombine to it.
TBigInteger TBigInteger::Divide(const TBigInteger& b) const {
    TBigInteger q;
    DivMod(b, &q, nullptr);
    // The sign is set directly, bypassing Trim, so a zero quotient has to be excluded here.
    if (FNegative != b.FNegative && !q.IsZero()) {
        q.FNegative = true;
    }
    return q;
}

TBigInteger TBigInteger::Mod(const TBigInteger& b) const {
    TBigInteger r;
    DivMod(b, nullptr, &r);
    // Brings the result into 0 <= r < |b|: for -7 mod 5 the magnitudes leave 2, and 5 - 2 = 3. A
    // zero remainder is kept, since |b| - 0 would lie outside the range.
    if (FNegative && !r.IsZero()) {
        // -|a| = -(q|b| + r) = -(q+1)|b| + (|b| - r)
        return b.Abs().Subtract(r);
    }
    return r;
}

TBigInteger TBigInteger::ModInt(int64_t b) const { return Mod(CreateFromInt64(b, *FUnit)); }

// Euclid's algorithm on magnitudes. For 12 and 18 the pair runs (12, 18), (18, 12), (12, 6), (6,
// 0) and gives 6; a smaller first operand just costs one extra step. The gcd with zero is the
// other magnitude, and of two zeros it is zero.
TBigInteger TBigInteger::Gcd(const TBigInteger& b) const {
    TBigInteger x = Abs();
    TBigInteger y = b.Abs();
    while (!y.IsZero()) {
        TBigInteger r;
        x.DivMod(y, nullptr, &r);
        x = std::move(y);
        y = std::move(r);
    }
    return x;
}

TBigInteger TBigInteger::Max(const TBigInteger& b) const {
    return CompareTo(b) >= 0 ? TBigInteger(*this) : TBigInteger(b);
}

TBigInteger TBigInteger::Min(const TBigInteger& b) const {
    return CompareTo(b) <= 0 ? TBigInteger(*this) : TBigInteger(b);
}

TBigInteger TBigInteger::ShiftLeft(int bits) const {
    if (bits <= 0 || IsZero()) {
        return TBigInteger(*this);
    }
    // A shift by 70 moves one whole word and 6 bits. The extra top word takes the bits pushed out
    // of the highest one.
    const size_t wordShift = static_cast<size_t>(bits) / WordBits;
    const unsigned bitShift = static_cast<unsigned>(bits) % WordBits;
    const size_t n = FWords.size();
    TWords result(n + wordShift + 1, 0);
    result[n + wordShift] =
        WordsShiftLeft(result.data() + wordShift, FWords.data(), n, bitShift);
    return Make(std::move(result), FNegative);
}

TBigInteger TBigInteger::ShiftRight(int bits) const {
    if (bits <= 0 || IsZero()) {
        return TBigInteger(*this);
    }
    const size_t wordShift = static_cast<size_t>(bits) / WordBits;
    const unsigned bitShift = static_cast<unsigned>(bits) % WordBits;
    const size_t n = FWords.size();
    // A negative value rounds toward minus infinity: -(floor((|x| - 1) / 2^bits) + 1).
    bool lostBits = false;
    // Only a negative value needs to know whether set bits fall off: -5 >> 1 shifts the magnitude
    // 5 to 2, loses a one and is corrected to -3.
    if (FNegative) {
        for (size_t i = 0; i < std::min(wordShift, n) && !lostBits; ++i) {
            lostBits = FWords[i] != 0;
        }
        // A bitShift of 0 is excluded because shifting a word by 64 is undefined; in that case no
        // bits of this word are lost.
        if (!lostBits && wordShift < n && bitShift != 0) {
            lostBits = (FWords[wordShift] << (WordBits - bitShift)) != 0;
        }
    }
    // Everything is shifted out, and rounding toward minus infinity leaves -1 for a negative
    // value. A loop that shifts until zero therefore never ends on one.
    if (wordShift >= n) {
        return FNegative ? CreateFromInt64(-1, *FUnit) : Make(TWords(), false);
    }
    // The extra word catches the carry of the rounding step: -(2^128 - 1) >> 64 leaves a word of
    // all ones, and adding 1 makes it 2^64.
    TWords result(n - wordShift + 1, 0);
    WordsShiftRight(result.data(), FWords.data() + wordShift, n - wordShift, bitShift);
    if (lostBits) {
        WordsAddWord(result.data(), result.size(), 1);
    }
    return Make(std::move(result), FNegative);
}

// words must be at least FWords.size(), or the copy runs past the buffer. One word more guarantees
// a free top bit for the sign.
TSecureVector<TWord> TBigInteger::TwosComplement(size_t words) const {
    TWords tc(words, 0);
    std::copy(FWords.begin(), FWords.end(), tc.begin());
    if (FNegative) {
        for (auto& w : tc) {
            w = ~w;
        }
        WordsAddWord(tc.data(), tc.size(), 1);
    }
    return tc;
}

TBigInteger TBigInteger::FromTwosComplement(const TBigIntegerUnit& unit, TWords words) {
    // The top bit of the last word decides the sign, so the array must be wide enough that a
    // positive value leaves it clear.
    const bool negative = !words.empty() && (words.back() >> 63) != 0;
    if (negative) {
        for (auto& w : words) {
            w = ~w;
        }
        WordsAddWord(words.data(), words.size(), 1);
    }
    return TBigInteger(unit, std::move(words), negative);
}

TBigInteger TBigInteger::BitwiseXor(const TBigInteger& b) const {
    if (!FNegative && !b.FNegative) {
        const TWords& longer = FWords.size() >= b.FWords.size() ? FWords : b.FWords;
        const TWords& shorter = FWords.size() >= b.FWords.size() ? b.FWords : FWords;
        TWords result(longer);
        for (size_t i = 0; i < shorter.size(); ++i) {
            result[i] ^= shorter[i];
        }
        return Make(std::move(result), false);
    }
    // The additional word keeps the sign bit apart from the magnitude. For -1 xor 1, two words of
    // all ones become all ones except bit 0, which reads back as -2.
    const size_t n = std::max(FWords.size(), b.FWords.size()) + 1;
    TWords x = TwosComplement(n);
    const TWords y = b.TwosComplement(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] ^= y[i];
    }
    return FromTwosComplement(*FUnit, std::move(x));
}

// --- Tests and comparison --------------------------------------------------------------------

int TBigInteger::TestBit(uint32_t index) const {
    const size_t word = index / WordBits;
    const unsigned bit = index % WordBits;
    if (!FNegative) {
        return word < FWords.size() ? static_cast<int>((FWords[word] >> bit) & 1) : 0;
    }
    // Two's complement of -m: bit i of ~(m - 1). m - 1 differs from m in bit i exactly
    // when every lower bit of m is zero.
    bool lowerZero = true;
    for (size_t i = 0; i < std::min(word, FWords.size()) && lowerZero; ++i) {
        lowerZero = FWords[i] == 0;
    }
    // Above the magnitude w is 0 and lowerZero is already false, as a negative value has a nonzero
    // word below; the result is then 1, the endless sign extension. For -4, bit 2 gives 1 and bit
    // 1 gives 0.
    TWord w = word < FWords.size() ? FWords[word] : 0;
    if (lowerZero && bit != 0) {
        lowerZero = (w << (WordBits - bit)) == 0;
    }
    const int magnitudeBit = static_cast<int>((w >> bit) & 1);
    const int minusOneBit = magnitudeBit ^ (lowerZero ? 1 : 0);
    return minusOneBit ^ 1;
}

size_t TBigInteger::BitCount() const {
    if (FNegative) {
        Raise(TBigIntFault::bfNegativeUnderflow);
    }
    if (FWords.empty()) {
        return 0;
    }
    // 2^64 has two words with a top word of 1, hence 64 + (64 - 63) = 65 bits.
    return WordBits * (FWords.size() - 1) + (WordBits - static_cast<size_t>(__builtin_clzll(FWords.back())));
}

bool TBigInteger::IsEqual(const TBigInteger& b) const {
    // Trimmed words make the representation unique, so comparing sign, length and words suffices.
    // The units are not compared.
    return FNegative == b.FNegative && FWords.size() == b.FWords.size() &&
           std::equal(FWords.begin(), FWords.end(), b.FWords.begin());
}

int TBigInteger::CompareTo(const TBigInteger& b) const {
    if (FNegative != b.FNegative) {
        return FNegative ? -1 : 1;
    }
    const int cmp = WordsCompare(FWords.data(), FWords.size(), b.FWords.data(), b.FWords.size());
    // Among negative numbers the larger magnitude is the smaller value: -5 against -3 compares 5 >
    // 3 and returns -1.
    return FNegative ? -cmp : cmp;
}

// --- Conversion ------------------------------------------------------------------------------

std::string TBigInteger::ToStringRadix(int radix) const {
    if (radix < 2 || radix > 36) {
        Raise(TBigIntFault::bfInvalidRadix);
    }
    if (IsZero()) {
        return "0";
    }
    std::string text;
    if (radix == 16) {
        for (size_t i = FWords.size(); i-- > 0;) {
            for (int shift = 60; shift >= 0; shift -= 4) {
                text.push_back(DigitChars[(FWords[i] >> shift) & 15]);
            }
        }
        text.erase(0, text.find_first_not_of('0'));
    } else {
        const TRadixChunk chunk = RadixChunk(static_cast<unsigned>(radix));
        // The division overwrites its input, so it runs on a copy of the words.
        TScratch work(FWords.size());
        TWord* w = work.Data();
        std::copy(FWords.begin(), FWords.end(), w);
        size_t n = FWords.size();
        while (n > 0) {
            TWord rem = WordsDivWord(w, w, n, chunk.Power);
            n = WordsSignificant(w, n);
            // While higher words remain, a chunk must yield all its digits, zeros included; the
            // last chunk stops when rem runs out, which avoids leading zeros. 10^19 in radix 10
            // first gives 19 zeros, then a single 1.
            for (unsigned d = 0; d < chunk.Digits && (n > 0 || rem != 0); ++d) {
                text.push_back(DigitChars[rem % static_cast<unsigned>(radix)]);
                rem /= static_cast<unsigned>(radix);
            }
        }
        std::reverse(text.begin(), text.end());
    }
    if (FNegative) {
        text.insert(text.begin(), '-');
    }
    return text;
}

// Keeps the low 64 bits of the two's complement and never raises: 2^64 + 5 gives 5, its negation
// -5, and 2^63 turns into the most negative int64. Callers that care must check the range first.
int64_t TBigInteger::ToInt64() const {
    const TWord low = FWords.empty() ? 0 : FWords[0];
    return static_cast<int64_t>(FNegative ? static_cast<TWord>(0) - low : low);
}

int32_t TBigInteger::ToInt32() const { return static_cast<int32_t>(ToInt64()); }

std::vector<uint8_t> TBigInteger::GetBytes() const { return GetBytesPadded(-1); }

std::vector<uint8_t> TBigInteger::GetBytesPadded(int size) const {
    if (size == 0 || size < -1) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    // Raises for a negative value, so the byte forms exist for non-negative numbers only.
    const size_t bits = BitCount();
    const size_t n = bits == 0 ? 1 : (bits + 7) / 8;
    const size_t total = size == -1 ? n : static_cast<size_t>(size);
    if (total < n) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    std::vector<uint8_t> bytes(total, 0);
    // Zero has no words but still occupies one byte; the second bound keeps the loop from reading
    // a missing word. Padding stays in front: 0x0102 in 4 bytes is 00 00 01 02.
    for (size_t i = 0; i < std::min(n, FWords.size() * 8); ++i) {
        bytes[total - 1 - i] = static_cast<uint8_t>(FWords[i / 8] >> (8 * (i % 8)));
    }
    return bytes;
}

std::vector<uint8_t> TBigInteger::GetBytesLE() const {
    std::vector<uint8_t> bytes = GetBytes();
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

size_t TBigInteger::WriteBytes(std::span<uint8_t> bytes, size_t offset) const {
    const std::vector<uint8_t> le = GetBytesLE();
    // Checked before anything is written, so a failure leaves the caller's buffer as it was.
    if (offset > bytes.size() || le.size() > bytes.size() - offset) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    std::copy(le.begin(), le.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return le.size();
}

std::vector<uint32_t> TBigInteger::GetLimbs() const {
    if (!FNegative) {
        size_t n = std::max<size_t>(1, (BitCount() + 31) / 32);
        std::vector<uint32_t> limbs(n, 0);
        // The least significant limb comes first. Zero yields a single limb of 0, and the second
        // condition keeps it from reading a word that does not exist.
        for (size_t i = 0; i < n && i / 2 < FWords.size(); ++i) {
            limbs[i] = static_cast<uint32_t>(FWords[i / 2] >> (32 * (i % 2)));
        }
        return limbs;
    }
    // Two's complement over as many 32-bit words as the magnitude has, with an all-ones
    // word above when the top word would otherwise be zero.
    const size_t magnitudeBits = WordBits * (FWords.size() - 1) +
                                 (WordBits - static_cast<size_t>(__builtin_clzll(FWords.back())));
    const size_t n = (magnitudeBits + 31) / 32;
    // (n + 1) / 2 is exactly the word count of the magnitude, the minimum TwosComplement accepts.
    const TWords tc = TwosComplement((n + 1) / 2 + 1);
    std::vector<uint32_t> limbs(n, 0);
    for (size_t i = 0; i < n; ++i) {
        limbs[i] = static_cast<uint32_t>(tc[i / 2] >> (32 * (i % 2)));
    }
    if (limbs.back() == 0) {
        limbs.push_back(0xFFFFFFFFu);
    }
    return limbs;
}

// Drops high zero bytes, which sit at the end of the input, but keeps at least one byte of a
// nonempty range: 02 01 00 becomes 01 02. An empty range gives an empty vector.
std::vector<uint8_t> TBigInteger::LittleEndianToBytes(std::span<const uint8_t> bytes,
                                                      size_t offset, size_t count) {
    if (offset > bytes.size() || count > bytes.size() - offset) {
        // A static method has no value whose unit could report this, so a default-made one raises
        // it the secure stack's way.
        TBigInteger().Raise(TBigIntFault::bfInvalidInputArgs);
    }
    size_t n = count;
    while (n > 1 && bytes[offset + n - 1] == 0) {
        --n;
    }
    std::vector<uint8_t> result(n);
    for (size_t i = 0; i < n; ++i) {
        result[i] = bytes[offset + n - 1 - i];
    }
    return result;
}

// Not a plain reversal: trailing zero bytes of the input are lost, so 05 00 00 returns just 05.
std::vector<uint8_t> TBigInteger::ReverseBytes(std::span<const uint8_t> bytes) {
    return LittleEndianToBytes(bytes, 0, bytes.size());
}

}  // namespace halvik
