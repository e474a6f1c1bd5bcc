// Polynomial arithmetic over GF(2) on TBigInteger: bit i of a non-negative value is the
// coefficient of x^i. Field elements of GF(2^m) are reduced modulo a prepared trinomial
// or pentanomial, a word at a time through the cached positions of its terms.

#include "crypto/bigint/ScBigInteger.h"

#include "crypto/bigint/ScBigIntegerImpl.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvik {

namespace {

inline void XorBitsAt(TWord* z, size_t size, size_t position, TWord bits) {
    // z ^= bits << position, for bits that land inside z.
    const size_t word = position / WordBits;
    const unsigned shift = static_cast<unsigned>(position % WordBits);
    if (word < size) {
        z[word] ^= bits << shift;
    }
    if (shift != 0 && word + 1 < size) {
        z[word + 1] ^= bits >> (WordBits - shift);
    }
}

// Reduces z[0..size) in place modulo the polynomial whose term positions are terms
// (highest first, terms[0] = m): x^m is replaced by the sum of the lower terms, a word at
// a time from the top down.
void ReduceWordsGF2(TWord* z, size_t size, const std::vector<int32_t>& terms) {
    const size_t m = static_cast<size_t>(terms[0]);
    const size_t topWord = m / WordBits;
    const unsigned topBit = static_cast<unsigned>(m % WordBits);
    for (size_t j = size; j-- > topWord + 1;) {
        // Folding a word can land bits in the same word again when two terms are close;
        // those are folded before moving down.
        while (z[j] != 0) {
            const TWord w = z[j];
            z[j] = 0;
            const size_t base = j * WordBits - m;  // x^(64j) = x^(64j - m) * x^m
            for (size_t t = 1; t < terms.size(); ++t) {
                XorBitsAt(z, size, base + static_cast<size_t>(terms[t]), w);
            }
        }
    }
    if (topWord < size) {
        for (;;) {
            const TWord w = topBit == 0 ? z[topWord] : z[topWord] >> topBit;
            if (w == 0) {
                break;
            }
            z[topWord] = topBit == 0 ? 0 : z[topWord] & ((static_cast<TWord>(1) << topBit) - 1);
            for (size_t t = 1; t < terms.size(); ++t) {
                XorBitsAt(z, size, static_cast<size_t>(terms[t]), w);
            }
        }
    }
}

size_t DegreeOf(const TWord* a, size_t n) {
    // Bit length of a (0 for zero).
    n = WordsSignificant(a, n);
    return n == 0 ? 0 : WordBits * (n - 1) + (WordBits - static_cast<size_t>(__builtin_clzll(a[n - 1])));
}

}  // namespace

void TBigInteger::PreparePolynomialBits() const {
    const TBigIntCache* cache = Cache();
    if (cache != nullptr && cache->FPolyReady.load(std::memory_order_acquire)) {
        return;
    }
    if (FNegative) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    std::scoped_lock lock(FLock);
    TBigIntCache& writable = CacheForWrite();
    if (writable.FPolyReady.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<int32_t> terms;
    for (size_t i = FWords.size() * WordBits; i-- > 0;) {
        if (((FWords[i / WordBits] >> (i % WordBits)) & 1) != 0) {
            terms.push_back(static_cast<int32_t>(i));
        }
    }
    if (terms.size() != 3 && terms.size() != 5) {
        Raise(TBigIntFault::bfInvalidInputArgs);  // only trinomials and pentanomials
    }
    writable.FPolyBits = std::move(terms);
    writable.FPolyReady.store(true, std::memory_order_release);
}

std::vector<int32_t> TBigInteger::GetPolynomialBits() const {
    PreparePolynomialBits();
    return Cache()->FPolyBits;
}

TBigInteger TBigInteger::ReduceModGF2(const TBigInteger& poly) const {
    const TBigIntCache* cache = poly.Cache();
    if (cache == nullptr || !cache->FPolyReady.load(std::memory_order_acquire) || FNegative) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    TWords z(FWords);
    ReduceWordsGF2(z.data(), z.size(), cache->FPolyBits);
    return Make(std::move(z), false);
}

TBigInteger TBigInteger::SquareModGF2(const TBigInteger& poly) const {
    if (FNegative) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    TWords square(2 * FWords.size(), 0);
    WordsClsqr(square.data(), FWords.data(), FWords.size());
    return Make(std::move(square), false).ReduceModGF2(poly);
}

TBigInteger TBigInteger::MultiplyGF2(const TBigInteger& b) const {
    if (FNegative || b.FNegative) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    if (IsZero() || b.IsZero()) {
        return Make(TWords(), false);
    }
    TWords product(FWords.size() + b.FWords.size(), 0);
    WordsClmul(product.data(), FWords.data(), FWords.size(), b.FWords.data(), b.FWords.size());
    return Make(std::move(product), false);
}

TBigInteger TBigInteger::MultiplyModGF2(const TBigInteger& b, const TBigInteger& poly) const {
    if (&b == this) {
        return SquareModGF2(poly);
    }
    return MultiplyGF2(b).ReduceModGF2(poly);
}

TBigInteger TBigInteger::InverseModGF2(const TBigInteger& poly) const {
    const TBigInteger reduced = ReduceModGF2(poly);  // checks that poly is prepared
    const size_t top = poly.FWords.size();
    if ((poly.FWords[0] & 1) == 0) {
        // Divisible by x: halving the cofactor below needs a constant term.
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    // Binary extended Euclid over GF(2): u * Self = b and v * Self = c (mod poly) throughout.
    TWords u(top, 0);
    TWords v(poly.FWords);
    TWords b(top, 0);
    TWords c(top, 0);
    std::copy(reduced.FWords.begin(), reduced.FWords.end(), u.begin());
    b[0] = 1;
    size_t uBits = DegreeOf(u.data(), top);
    size_t vBits = DegreeOf(v.data(), top);
    for (;;) {
        while (uBits > 0 && (u[0] & 1) == 0) {
            WordsShiftRight(u.data(), u.data(), top, 1);
            if ((b[0] & 1) != 0) {
                for (size_t i = 0; i < top; ++i) {
                    b[i] ^= poly.FWords[i];
                }
            }
            WordsShiftRight(b.data(), b.data(), top, 1);
            --uBits;
        }
        if (uBits == 0) {
            Raise(TBigIntFault::bfInvalidInputArgs);  // Self is 0 modulo poly, or shares a factor
        }
        if (uBits == 1) {
            break;  // u = 1
        }
        if (uBits < vBits) {
            std::swap(u, v);
            std::swap(b, c);
            std::swap(uBits, vBits);
        }
        for (size_t i = 0; i < top; ++i) {
            u[i] ^= v[i];
            b[i] ^= c[i];
        }
        uBits = DegreeOf(u.data(), top);
    }
    return Make(std::move(b), false);
}

TBigInteger TBigInteger::DivideModGF2(const TBigInteger& b, const TBigInteger& poly) const {
    const TBigInteger inverse = b.InverseModGF2(poly);
    return MultiplyModGF2(inverse, poly);
}

}  // namespace halvik
