// Modular arithmetic of TBigInteger: Barrett reduction by a prepared modulus, modular
// exponentiation (Montgomery multiplication for odd moduli) and the modular inverse.
//
// Every reduction works in scratch space of its own call, so one modulus (the MODP
// primes, a curve's field prime) serves any number of threads at once without a lock;
// only the one-time building of a modulus's Barrett constant takes the modulus's lock.

#include "crypto/bigint/ScBigInteger.h"

#include "crypto/bigint/ScBigIntegerImpl.h"
#include "crypto/ScRNG.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvik {

namespace {

// Bits [position, position + width) of a word array (bits past the end read as zero).
inline TWord ExponentBits(const TWord* e, size_t n, size_t position, unsigned width) {
    const size_t word = position / WordBits;
    const unsigned shift = static_cast<unsigned>(position % WordBits);
    if (word >= n) {
        return 0;
    }
    TWord bits = e[word] >> shift;
    if (shift + width > WordBits && word + 1 < n) {
        bits |= e[word + 1] << (WordBits - shift);
    }
    return bits & ((static_cast<TWord>(1) << width) - 1);
}

inline bool ExponentBit(const TWord* e, size_t position) {
    return ((e[position / WordBits] >> (position % WordBits)) & 1) != 0;
}

size_t SlidingWindowWidth(size_t bits) {
    if (bits <= 24) {
        return 2;
    }
    if (bits <= 80) {
        return 3;
    }
    if (bits <= 240) {
        return 4;
    }
    if (bits <= 672) {
        return 5;
    }
    return 6;
}

// Left-to-right sliding-window exponentiation over an abstract multiplication. acc and the
// table rows are k words; one is the multiplicative identity in the caller's representation.
// Its running time depends on the exponent: for public exponents only.
template <typename TMul, typename TSqr>
void SlidingWindowPow(TWord* acc, const TWord* base, const TWord* one, const TWord* e, size_t ne,
                      size_t k, TMul mul, TSqr sqr) {
    const size_t bits = WordBits * (ne - 1) + (WordBits - static_cast<size_t>(__builtin_clzll(e[ne - 1])));
    const size_t width = SlidingWindowWidth(bits);
    const size_t entries = static_cast<size_t>(1) << (width - 1);
    TSecureVector<TWord> table(entries * k);
    TSecureVector<TWord> square(k);
    std::memcpy(table.data(), base, k * sizeof(TWord));
    if (entries > 1) {
        sqr(square.data(), base);
        for (size_t i = 1; i < entries; ++i) {
            mul(table.data() + i * k, table.data() + (i - 1) * k, square.data());
        }
    }
    std::memcpy(acc, one, k * sizeof(TWord));
    bool started = false;
    size_t i = bits;
    while (i-- > 0) {
        if (!ExponentBit(e, i)) {
            if (started) {
                sqr(acc, acc);
            }
            continue;
        }
        size_t low = i + 1 >= width ? i + 1 - width : 0;
        while (!ExponentBit(e, low)) {
            ++low;
        }
        const size_t length = i - low + 1;
        const TWord value = ExponentBits(e, ne, low, static_cast<unsigned>(length));
        const TWord* entry = table.data() + ((value - 1) / 2) * k;
        if (started) {
            for (size_t s = 0; s < length; ++s) {
                sqr(acc, acc);
            }
            mul(acc, acc, entry);
        } else {
            std::memcpy(acc, entry, k * sizeof(TWord));
            started = true;
        }
        i = low;
    }
}

// Fixed-window exponentiation for secret exponents: the same squarings and multiplications
// for every exponent of the same word length, and each table row is picked by a masked
// scan of the whole table, so neither timing nor memory access follows the exponent bits.
template <typename TMul, typename TSqr>
void FixedWindowPow(TWord* acc, const TWord* base, const TWord* one, const TWord* e, size_t ne,
                    size_t k, TMul mul, TSqr sqr) {
    const size_t bits = WordBits * ne;
    const unsigned width = bits > 512 ? 5 : (bits > 128 ? 4 : 3);
    const size_t entries = static_cast<size_t>(1) << width;
    TSecureVector<TWord> table(entries * k);
    TSecureVector<TWord> selected(k);
    std::memcpy(table.data(), one, k * sizeof(TWord));
    std::memcpy(table.data() + k, base, k * sizeof(TWord));
    for (size_t i = 2; i < entries; ++i) {
        // Even powers as squares of the half power: a square costs less than a product.
        if (i % 2 == 0) {
            sqr(table.data() + i * k, table.data() + (i / 2) * k);
        } else {
            mul(table.data() + i * k, table.data() + (i - 1) * k, base);
        }
    }
    const size_t windows = (bits + width - 1) / width;
    for (size_t w = windows; w-- > 0;) {
        const TWord digit = ExponentBits(e, ne, w * width, width);
        WordsSelect(selected.data(), table.data(), entries, k, static_cast<size_t>(digit));
        if (w + 1 == windows) {
            std::memcpy(acc, selected.data(), k * sizeof(TWord));
            continue;
        }
        for (unsigned s = 0; s < width; ++s) {
            sqr(acc, acc);
        }
        mul(acc, acc, selected.data());
    }
}

// r[0..k) = x mod n for any x of nx words.
void ReduceWords(TWord* r, const TWord* x, size_t nx, const TWord* n, size_t k, TWord* scratch) {
    if (WordsCompare(x, nx, n, k) < 0) {
        std::memset(r, 0, k * sizeof(TWord));
        if (nx != 0) {  // a zero value may have no words at all (x is then null)
            std::memcpy(r, x, std::min(nx, k) * sizeof(TWord));
        }
        return;
    }
    WordsDivRem(nullptr, r, x, nx, n, k, scratch);
}

}  // namespace

// --- Barrett reduction ------------------------------------------------------------------------

void TBigInteger::PrepareBarrett() const {
    if (IsZero()) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    const TBigIntCache* cache = Cache();
    if (cache != nullptr && cache->FBarrettReady.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock(FLock);
    TBigIntCache& writable = CacheForWrite();
    if (writable.FBarrettReady.load(std::memory_order_acquire)) {
        return;
    }
    const size_t k = FWords.size();
    // mu = floor(2^(128k) / m): the dividend is a one followed by 2k zero words.
    TSecureVector<TWord> power(2 * k + 1, 0);
    power[2 * k] = 1;
    TSecureVector<TWord> mu(k + 2, 0);
    TSecureVector<TWord> remainder(k, 0);
    TScratch scratch(WordsDivScratchSize(2 * k + 1, k) + 2 * k + 1);
    WordsDivRem(mu.data(), remainder.data(), power.data(), 2 * k + 1, FWords.data(), k,
                scratch.Data());
    mu.resize(WordsSignificant(mu.data(), mu.size()));
    writable.FBarrettWords = k;
    writable.FMu = std::move(mu);
    writable.FBarrettReady.store(true, std::memory_order_release);
}

const TWord* TBigInteger::MontgomeryR2() const {
    const TBigIntCache* cache = Cache();
    if (cache != nullptr && cache->FMontgomeryReady.load(std::memory_order_acquire)) {
        return cache->FMontgomeryR2.data();
    }
    std::scoped_lock lock(FLock);
    TBigIntCache& writable = CacheForWrite();
    if (!writable.FMontgomeryReady.load(std::memory_order_acquire)) {
        const size_t k = FWords.size();
        TSecureVector<TWord> wide(2 * k + 1, 0);
        wide[2 * k] = 1;
        TSecureVector<TWord> r2(k, 0);
        TScratch scratch(WordsDivScratchSize(2 * k + 1, k) + 2 * k + 1);
        WordsDivRem(nullptr, r2.data(), wide.data(), 2 * k + 1, FWords.data(), k, scratch.Data());
        writable.FMontgomeryR2 = std::move(r2);
        writable.FMontgomeryReady.store(true, std::memory_order_release);
    }
    return writable.FMontgomeryR2.data();
}

void TBigInteger::ClearBarrett() {
    std::scoped_lock lock(FLock);
    FHasCache.store(false, std::memory_order_release);
    FCache.reset();
}

TBigInteger TBigInteger::BarrettReduce(const TBigInteger& m) const {
    const TBigIntCache* cache = m.Cache();
    if (cache == nullptr || !cache->FBarrettReady.load(std::memory_order_acquire)) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    const size_t k = cache->FBarrettWords;
    const size_t nx = FWords.size();
    if (FNegative || nx > 2 * k) {
        return Mod(m);  // outside Barrett's range: the plain remainder is the same value
    }
    if (nx < k) {
        return TBigInteger(*this);  // below 2^(64(k-1)) <= m
    }
    const TWord* x = FWords.data();
    const TWord* n = m.FWords.data();
    const TWord* mu = cache->FMu.data();
    const size_t nmu = cache->FMu.size();

    // q1 = floor(x / b^(k-1)); q3 = floor(q1 * mu / b^(k+1)); r = x - q3 * m (mod b^(k+1)).
    const size_t nq1 = nx - (k - 1);
    const size_t nq2 = nq1 + nmu;
    const size_t nr = k + 1;
    TScratch scratch(nq2 + (nq2 + k) + nr + WordsMulScratchSize(nq1, nmu) +
                     WordsMulScratchSize(nq2, k));
    TWord* q2 = scratch.Data();
    TWord* product = q2 + nq2;
    TWord* r = product + nq2 + k;
    TWord* mulScratch = r + nr;
    WordsMul(q2, x + (k - 1), nq1, mu, nmu, mulScratch);
    TWords result(nr, 0);
    if (nq2 > k + 1) {
        const TWord* q3 = q2 + (k + 1);
        const size_t nq3 = WordsSignificant(q3, nq2 - (k + 1));
        if (nq3 > 0) {
            WordsMul(product, q3, nq3, n, k, mulScratch);
            std::memset(product + nq3 + k, 0, (nq2 - nq3) * sizeof(TWord));
        } else {
            std::memset(product, 0, (k + 1) * sizeof(TWord));
        }
    } else {
        std::memset(product, 0, (k + 1) * sizeof(TWord));
    }
    std::memset(r, 0, nr * sizeof(TWord));
    if (nx != 0) {  // zero may have no words (x is then null)
        std::memcpy(r, x, std::min(nx, nr) * sizeof(TWord));
    }
    WordsSubN(result.data(), r, product, nr);  // a borrow adds b^(k+1), as the method wants
    while (WordsCompare(result.data(), nr, n, k) >= 0) {
        WordsSub(result.data(), result.data(), nr, n, k);
    }
    return Make(std::move(result), false);
}

TBigInteger TBigInteger::MultiplyMod(const TBigInteger& b, const TBigInteger& m) const {
    const TBigIntCache* cache = m.Cache();
    if (cache == nullptr || !cache->FBarrettReady.load(std::memory_order_acquire)) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    return Multiply(b).BarrettReduce(m);
}

// --- Exponentiation ---------------------------------------------------------------------------

TBigInteger TBigInteger::ModPow(const TBigInteger& e, const TBigInteger& m,
                                TExponentPrivacy privacy) const {
    if (FNegative || e.FNegative) {
        Raise(TBigIntFault::bfNotPositiveExponents);
    }
    if (m.IsZero()) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    if (!m.FNegative) {
        // Callers count on a modulus that has served ModPow being ready for MultiplyMod
        // and BarrettReduce; the constant costs one division, once per modulus object.
        m.PrepareBarrett();
    }
    const size_t k = m.FWords.size();
    const TWord* n = m.FWords.data();
    if (k == 1 && n[0] == 1) {
        return Make(TWords(), false);  // everything is 0 modulo 1
    }
    if (e.IsZero()) {
        return CreateFromInt64(1, *FUnit);
    }
    const size_t ne = e.FWords.size();
    const TWord* ew = e.FWords.data();
    const bool oddModulus = (n[0] & 1) != 0;
    if (privacy == TExponentPrivacy::epSecret && !oddModulus) {
        // An even modulus has no Montgomery form, and the division that reduces its
        // products takes time that follows the values, hence the exponent's bits. No
        // key of the secure stack has an even modulus, so a secret exponent here is
        // refused instead of being run in variable time (as OpenSSL refuses it too).
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    // epAuto guesses privacy from the length; with an even modulus (never a key's) the
    // exponent counts as public.
    const bool secret = privacy == TExponentPrivacy::epSecret ||
                        (privacy == TExponentPrivacy::epAuto && ne > 1 && oddModulus);

    const size_t divScratch = WordsDivScratchSize(std::max(FWords.size(), 2 * k + 1), k) +
                              std::max(FWords.size(), 2 * k + 1);
    TScratch scratch(3 * k + 2 * k + 1 + divScratch + MontgomeryScratchSize(k));
    TWord* base = scratch.Data();
    TWord* one = base + k;
    TWord* acc = one + k;
    TWord* wide = acc + k;  // 2k + 1 words
    TWord* divWork = wide + 2 * k + 1;
    TWord* mulWork = divWork + divScratch;

    ReduceWords(base, FWords.data(), FWords.size(), n, k, divWork);
    TWords result(k, 0);

    if (oddModulus) {
        const TWord factor = MontgomeryFactor(n[0]);
        // R^2 mod m with R = 2^(64k), for the conversion into Montgomery form: kept with a
        // positive modulus (computed once per modulus object), else computed here.
        TSecureVector<TWord> r2Local;
        const TWord* r2 = nullptr;
        if (!m.FNegative) {
            r2 = m.MontgomeryR2();
        } else {
            std::memset(wide, 0, (2 * k + 1) * sizeof(TWord));
            wide[2 * k] = 1;
            r2Local.assign(k, 0);
            WordsDivRem(nullptr, r2Local.data(), wide, 2 * k + 1, n, k, divWork);
            r2 = r2Local.data();
        }
        std::memset(one, 0, k * sizeof(TWord));
        one[0] = 1;
        MontgomeryMul(one, one, r2, n, k, factor, mulWork);    // R mod m
        MontgomeryMul(base, base, r2, n, k, factor, mulWork);  // base * R mod m
        const TMontgomeryKernels kernels = MontgomeryKernels();
        auto mul = [&](TWord* r, const TWord* a, const TWord* b) {
            kernels.Mul(r, a, b, n, k, factor, mulWork);
        };
        auto sqr = [&](TWord* r, const TWord* a) { kernels.Sqr(r, a, n, k, factor, mulWork); };
        if (secret) {
            FixedWindowPow(acc, base, one, ew, ne, k, mul, sqr);
        } else {
            SlidingWindowPow(acc, base, one, ew, ne, k, mul, sqr);
        }
        std::memset(wide, 0, 2 * k * sizeof(TWord));
        std::memcpy(wide, acc, k * sizeof(TWord));
        MontgomeryReduce(result.data(), wide, n, k, factor);
    } else {
        // An even modulus (no Montgomery form): products reduced by division.
        std::memset(one, 0, k * sizeof(TWord));
        one[0] = 1;
        auto mul = [&](TWord* r, const TWord* a, const TWord* b) {
            WordsMul(wide, a, k, b, k, mulWork);
            ReduceWords(r, wide, 2 * k, n, k, divWork);
        };
        auto sqr = [&](TWord* r, const TWord* a) {
            WordsSqr(wide, a, k, mulWork);
            ReduceWords(r, wide, 2 * k, n, k, divWork);
        };
        SlidingWindowPow(acc, base, one, ew, ne, k, mul, sqr);
        std::memcpy(result.data(), acc, k * sizeof(TWord));
    }
    return Make(std::move(result), false);
}

// --- Inverse ----------------------------------------------------------------------------------

bool TBigInteger::TryInverse(const TBigInteger& modulus, TBigInteger& inverse) const {
    // Extended Euclid on (modulus, Self), keeping only the coefficient of Self; Self is
    // already reduced and the modulus is above 1.
    TBigInteger r0 = modulus;
    TBigInteger r1 = *this;
    TBigInteger t0 = CreateFromInt64(0, *FUnit);
    TBigInteger t1 = CreateFromInt64(1, *FUnit);
    while (!r1.IsZero()) {
        TBigInteger q;
        TBigInteger r;
        r0.DivMod(r1, &q, &r);
        TBigInteger t = t0.Subtract(q.Multiply(t1));
        r0 = std::move(r1);
        r1 = std::move(r);
        t0 = std::move(t1);
        t1 = std::move(t);
    }
    if (!(r0.FWords.size() == 1 && r0.FWords[0] == 1)) {
        return false;
    }
    inverse = t0.Mod(modulus);
    return true;
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& m) const {
    if (m.IsZero()) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    const TBigInteger modulus = m.Abs();
    if (modulus.FWords.size() == 1 && modulus.FWords[0] == 1) {
        return Make(TWords(), false);  // everything is 0 modulo 1
    }
    const TBigInteger value = Mod(modulus);
    TBigInteger inverse(*FUnit);
    // Euclid's steps follow the value they invert, and the values inverted here are often
    // secret (a DSA nonce, an RSA exponent). The value is blinded by a random factor r:
    // the steps then follow value * r, which says nothing of the value, and the inverse
    // is unblinded by a multiplication by r. An r that shares a factor with the modulus
    // is drawn again; without a random source the value is inverted as it is.
    IScRandom* random = FUnit->Random();
    constexpr int BlindingAttempts = 8;  // a bound, so a modulus full of small factors cannot keep us drawing
    for (int attempt = 0; random != nullptr && attempt < BlindingAttempts; ++attempt) {
        TBigInteger r(*FUnit);
        r.GenerateRandomBits(static_cast<uint32_t>(modulus.BitCount() + 64), random);
        r = r.Mod(modulus);
        if (r.IsZero()) {
            continue;
        }
        TBigInteger blindedInverse(*FUnit);
        if (value.Multiply(r).Mod(modulus).TryInverse(modulus, blindedInverse)) {
            return blindedInverse.Multiply(r).Mod(modulus);
        }
        if (!value.Gcd(modulus).IsEqual(CreateFromInt64(1, *FUnit))) {
            Raise(TBigIntFault::bfValueHasNoInverse);
        }
    }
    if (!value.TryInverse(modulus, inverse)) {
        Raise(TBigIntFault::bfValueHasNoInverse);
    }
    return inverse;
}

}  // namespace halvik
