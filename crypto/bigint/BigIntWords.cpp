#include "crypto/bigint/BigIntWords.h"

#include "crypto/ScCpuFeatures.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace halvik {

namespace {

using TDouble = unsigned __int128;

inline TWord Low(TDouble x) { return static_cast<TWord>(x); }
inline TWord High(TDouble x) { return static_cast<TWord>(x >> 64); }

// r[0..n) = a[0..n) + (b[0..n) & mask); returns the carry. Used by Karatsuba to add a
// carry bit's worth of the other half without branching on that bit.
TWord WordsAddMaskedN(TWord* r, const TWord* a, const TWord* b, TWord mask, size_t n) {
    TWord carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TDouble s = static_cast<TDouble>(a[i]) + (b[i] & mask) + carry;
        r[i] = Low(s);
        carry = High(s);
    }
    return carry;
}

// r[0..n) -= a[0..n) * w; returns the word to take from r[n].
TWord WordsMulSubWord(TWord* r, const TWord* a, size_t n, TWord w) {
    TWord borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const TDouble p = static_cast<TDouble>(a[i]) * w + borrow;
        const TWord lo = Low(p);
        const TWord before = r[i];
        r[i] = before - lo;
        borrow = High(p) + (before < lo ? 1 : 0);
    }
    return borrow;
}

// Product scanning (Comba): each result column is summed in a three-word accumulator
// (acc holds the low two words, top the third), so the products of a column are
// independent of each other and only the final additions form a carry chain.
inline void MulAcc(TDouble& acc, TWord& top, TWord x, TWord y) {
    const TDouble p = static_cast<TDouble>(x) * y;
    acc += p;
    top += acc < p ? 1 : 0;
}

inline void AddAcc(TDouble& acc, TWord& top, TWord x) {
    acc += x;
    top += acc < x ? 1 : 0;
}

// Moves the accumulator down one word and returns the word that leaves it.
inline TWord ShiftAcc(TDouble& acc, TWord& top) {
    const TWord low = Low(acc);
    acc = (acc >> 64) | (static_cast<TDouble>(top) << 64);
    top = 0;
    return low;
}

void MulBasecase(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb) {
    TDouble acc = 0;
    TWord top = 0;
    for (size_t col = 0; col + 1 < na + nb; ++col) {
        const size_t first = col >= nb ? col - nb + 1 : 0;
        const size_t last = std::min(col, na - 1);
        for (size_t i = first; i <= last; ++i) {
            MulAcc(acc, top, a[i], b[col - i]);
        }
        r[col] = ShiftAcc(acc, top);
    }
    r[na + nb - 1] = Low(acc);
}

void SqrBasecase(TWord* r, const TWord* a, size_t n) {
    TDouble acc = 0;
    TWord top = 0;
    for (size_t col = 0; col + 1 < 2 * n; ++col) {
        // The products a[i]*a[j] with i < j, doubled, then the square on the diagonal.
        TDouble half = 0;
        TWord halfTop = 0;
        const size_t first = col >= n ? col - n + 1 : 0;
        for (size_t i = first; i < col - i; ++i) {
            MulAcc(half, halfTop, a[i], a[col - i]);
        }
        halfTop = (halfTop << 1) | static_cast<TWord>(half >> 127);
        half <<= 1;
        if (col % 2 == 0) {
            MulAcc(half, halfTop, a[col / 2], a[col / 2]);
        }
        acc += half;
        top += halfTop + (acc < half ? 1 : 0);
        r[col] = ShiftAcc(acc, top);
    }
    r[2 * n - 1] = Low(acc);
}

size_t KaratsubaScratchSize(size_t n) {
    size_t total = 0;
    while (n >= KaratsubaThreshold) {
        const size_t h = (n + 1) / 2;
        total += 4 * h + 1;
        n = h;
    }
    return total;
}

void SquareMulSame(TWord* r, const TWord* a, size_t n, TWord* scratch);

// r[0..2n) = a * b for two n-word operands: Karatsuba with the sums of the halves, so the
// only data-dependent quantities (the carries of the sums) enter through masks.
void KaratsubaMul(TWord* r, const TWord* a, const TWord* b, size_t n, TWord* scratch) {
    if (n < KaratsubaThreshold) {
        MulBasecase(r, a, n, b, n);
        return;
    }
    const size_t h = (n + 1) / 2;
    const size_t l = n - h;
    TWord* sa = scratch;
    TWord* sb = sa + h;
    TWord* t = sb + h;  // 2h + 1 words
    TWord* next = t + 2 * h + 1;

    const TWord ca = WordsAdd(sa, a, h, a + h, l);
    const TWord cb = WordsAdd(sb, b, h, b + h, l);
    KaratsubaMul(t, sa, sb, h, next);
    t[2 * h] = 0;
    const TWord maskA = static_cast<TWord>(0) - ca;
    const TWord maskB = static_cast<TWord>(0) - cb;
    t[2 * h] += WordsAddMaskedN(t + h, t + h, sb, maskA, h);
    t[2 * h] += WordsAddMaskedN(t + h, t + h, sa, maskB, h);
    t[2 * h] += ca & cb;

    KaratsubaMul(r, a, b, h, next);
    KaratsubaMul(r + 2 * h, a + h, b + h, l, next);
    WordsSub(t, t, 2 * h + 1, r, 2 * h);
    WordsSub(t, t, 2 * h + 1, r + 2 * h, 2 * l);
    const size_t span = 2 * n - h;
    WordsAdd(r + h, r + h, span, t, std::min(span, 2 * h + 1));
}

// r[0..2n) = a^2: the squaring form of KaratsubaMul.
void SquareMulSame(TWord* r, const TWord* a, size_t n, TWord* scratch) {
    if (n < KaratsubaThreshold) {
        SqrBasecase(r, a, n);
        return;
    }
    const size_t h = (n + 1) / 2;
    const size_t l = n - h;
    TWord* sa = scratch;
    TWord* t = sa + 2 * h;  // keeps the layout of KaratsubaMul
    TWord* next = t + 2 * h + 1;

    const TWord ca = WordsAdd(sa, a, h, a + h, l);
    SquareMulSame(t, sa, h, next);
    t[2 * h] = 0;
    const TWord maskA = static_cast<TWord>(0) - ca;
    t[2 * h] += WordsAddMaskedN(t + h, t + h, sa, maskA, h);
    t[2 * h] += WordsAddMaskedN(t + h, t + h, sa, maskA, h);
    t[2 * h] += ca;

    SquareMulSame(r, a, h, next);
    SquareMulSame(r + 2 * h, a + h, l, next);
    WordsSub(t, t, 2 * h + 1, r, 2 * h);
    WordsSub(t, t, 2 * h + 1, r + 2 * h, 2 * l);
    const size_t span = 2 * n - h;
    WordsAdd(r + h, r + h, span, t, std::min(span, 2 * h + 1));
}

}  // namespace

size_t WordsSignificant(const TWord* a, size_t n) {
    while (n > 0 && a[n - 1] == 0) {
        --n;
    }
    return n;
}

TWord WordsAddN(TWord* r, const TWord* a, const TWord* b, size_t n) {
    TWord carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TDouble s = static_cast<TDouble>(a[i]) + b[i] + carry;
        r[i] = Low(s);
        carry = High(s);
    }
    return carry;
}

TWord WordsSubN(TWord* r, const TWord* a, const TWord* b, size_t n) {
    TWord borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const TDouble d = static_cast<TDouble>(a[i]) - b[i] - borrow;
        r[i] = Low(d);
        borrow = High(d) & 1;
    }
    return borrow;
}

TWord WordsAdd(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb) {
    TWord carry = WordsAddN(r, a, b, nb);
    for (size_t i = nb; i < na; ++i) {
        const TDouble s = static_cast<TDouble>(a[i]) + carry;
        r[i] = Low(s);
        carry = High(s);
    }
    return carry;
}

TWord WordsSub(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb) {
    TWord borrow = WordsSubN(r, a, b, nb);
    for (size_t i = nb; i < na; ++i) {
        const TDouble d = static_cast<TDouble>(a[i]) - borrow;
        r[i] = Low(d);
        borrow = High(d) & 1;
    }
    return borrow;
}

TWord WordsAddWord(TWord* r, size_t n, TWord w) {
    for (size_t i = 0; i < n && w != 0; ++i) {
        r[i] += w;
        w = r[i] < w ? 1 : 0;
    }
    return w;
}

int WordsCompare(const TWord* a, size_t na, const TWord* b, size_t nb) {
    na = WordsSignificant(a, na);
    nb = WordsSignificant(b, nb);
    if (na != nb) {
        return na < nb ? -1 : 1;
    }
    for (size_t i = na; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

TWord WordsMulWord(TWord* r, const TWord* a, size_t n, TWord w) {
    TWord carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const TDouble p = static_cast<TDouble>(a[i]) * w + carry;
        r[i] = Low(p);
        carry = High(p);
    }
    return carry;
}

TWord WordsMulAddWord(TWord* r, const TWord* a, size_t n, TWord w) {
    // The inner loop of multiplication and Montgomery reduction: unrolled by four so the
    // independent products overlap.
    TWord carry = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const TDouble p0 = static_cast<TDouble>(a[i]) * w + r[i] + carry;
        r[i] = Low(p0);
        const TDouble p1 = static_cast<TDouble>(a[i + 1]) * w + r[i + 1] + High(p0);
        r[i + 1] = Low(p1);
        const TDouble p2 = static_cast<TDouble>(a[i + 2]) * w + r[i + 2] + High(p1);
        r[i + 2] = Low(p2);
        const TDouble p3 = static_cast<TDouble>(a[i + 3]) * w + r[i + 3] + High(p2);
        r[i + 3] = Low(p3);
        carry = High(p3);
    }
    for (; i < n; ++i) {
        const TDouble p = static_cast<TDouble>(a[i]) * w + r[i] + carry;
        r[i] = Low(p);
        carry = High(p);
    }
    return carry;
}

size_t WordsMulScratchSize(size_t na, size_t nb) {
    if (na < nb) {
        std::swap(na, nb);
    }
    if (nb < KaratsubaThreshold) {
        return 0;
    }
    if (na == nb) {
        return KaratsubaScratchSize(na);
    }
    const size_t rest = na % nb;
    return 2 * nb + std::max(KaratsubaScratchSize(nb), rest == 0 ? 0 : WordsMulScratchSize(nb, rest));
}

void WordsMul(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb, TWord* scratch) {
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if (nb < KaratsubaThreshold) {
        MulBasecase(r, a, na, b, nb);
        return;
    }
    if (na == nb) {
        KaratsubaMul(r, a, b, na, scratch);
        return;
    }
    // Unbalanced: balanced nb x nb blocks of the longer operand, added in place.
    TWord* block = scratch;
    TWord* next = scratch + 2 * nb;
    std::memset(r, 0, (na + nb) * sizeof(TWord));
    size_t offset = 0;
    for (; offset + nb <= na; offset += nb) {
        KaratsubaMul(block, a + offset, b, nb, next);
        WordsAdd(r + offset, r + offset, na + nb - offset, block, 2 * nb);
    }
    const size_t rest = na - offset;
    if (rest > 0) {
        WordsMul(block, b, nb, a + offset, rest, next);
        WordsAdd(r + offset, r + offset, na + nb - offset, block, nb + rest);
    }
}

void WordsSqr(TWord* r, const TWord* a, size_t n, TWord* scratch) {
    SquareMulSame(r, a, n, scratch);
}

TWord WordsShiftLeft(TWord* r, const TWord* a, size_t n, unsigned bits) {
    if (bits == 0) {
        if (r != a) {
            std::memmove(r, a, n * sizeof(TWord));
        }
        return 0;
    }
    TWord out = 0;
    for (size_t i = n; i-- > 0;) {
        const TWord w = a[i];
        if (i + 1 == n) {
            out = w >> (WordBits - bits);
        }
        r[i] = (w << bits) | (i > 0 ? a[i - 1] >> (WordBits - bits) : 0);
    }
    return out;
}

TWord WordsShiftRight(TWord* r, const TWord* a, size_t n, unsigned bits) {
    if (bits == 0) {
        if (r != a) {
            std::memmove(r, a, n * sizeof(TWord));
        }
        return 0;
    }
    const TWord out = n > 0 ? a[0] << (WordBits - bits) : 0;
    for (size_t i = 0; i < n; ++i) {
        r[i] = (a[i] >> bits) | (i + 1 < n ? a[i + 1] << (WordBits - bits) : 0);
    }
    return out;
}

TWord WordsDivWord(TWord* q, const TWord* a, size_t n, TWord d) {
    TWord rem = 0;
    for (size_t i = n; i-- > 0;) {
        const TDouble num = (static_cast<TDouble>(rem) << 64) | a[i];
        q[i] = static_cast<TWord>(num / d);
        rem = static_cast<TWord>(num % d);
    }
    return rem;
}

TWord WordsModWord(const TWord* a, size_t n, TWord d) {
    TWord rem = 0;
    for (size_t i = n; i-- > 0;) {
        const TDouble num = (static_cast<TDouble>(rem) << 64) | a[i];
        rem = static_cast<TWord>(num % d);
    }
    return rem;
}

size_t WordsDivScratchSize(size_t na, size_t nd) { return na + 1 + nd; }

void WordsDivRem(TWord* q, TWord* r, const TWord* a, size_t na, const TWord* d, size_t nd,
                 TWord* scratch) {
    if (nd == 1) {
        TWord* quotient = q != nullptr ? q : scratch;
        r[0] = WordsDivWord(quotient, a, na, d[0]);
        return;
    }
    const unsigned shift = static_cast<unsigned>(__builtin_clzll(d[nd - 1]));
    TWord* un = scratch;       // na + 1 words
    TWord* dn = scratch + na + 1;  // nd words
    WordsShiftLeft(dn, d, nd, shift);
    un[na] = WordsShiftLeft(un, a, na, shift);

    const TWord dTop = dn[nd - 1];
    const TWord dNext = dn[nd - 2];
    for (size_t j = na - nd + 1; j-- > 0;) {
        const TWord uTop = un[j + nd];
        const TWord uNext = un[j + nd - 1];
        TWord qhat;
        TDouble rhat;
        if (uTop >= dTop) {
            qhat = ~static_cast<TWord>(0);
            rhat = (static_cast<TDouble>(uTop - dTop) << 64) + uNext + dTop;
        } else {
            const TDouble num = (static_cast<TDouble>(uTop) << 64) | uNext;
            qhat = static_cast<TWord>(num / dTop);
            rhat = num % dTop;
        }
        while (High(rhat) == 0 &&
               static_cast<TDouble>(qhat) * dNext > ((rhat << 64) | un[j + nd - 2])) {
            --qhat;
            rhat += dTop;
        }
        const TWord borrow = WordsMulSubWord(un + j, dn, nd, qhat);
        const TWord top = un[j + nd];
        un[j + nd] = top - borrow;
        if (top < borrow) {
            --qhat;
            un[j + nd] += WordsAddN(un + j, un + j, dn, nd);
        }
        if (q != nullptr) {
            q[j] = qhat;
        }
    }
    WordsShiftRight(r, un, nd, shift);
    if (shift != 0) {
        r[nd - 1] |= un[nd] << (WordBits - shift);
    }
}

namespace {

// One column of the two-chain row kernels below: lo = low(a[i] * w) + the previous high
// half (carry flag chain) + r[i] (overflow flag chain), stored back into r[i]; the new
// high half goes to hiOut.
#define HALVIK_ADX_STEP(OFF, LO, HIN, HOUT)                \
    "mulxq " OFF "(%[a]), %[" LO "], %[" HOUT "]\n\t"      \
    "adcxq %[" HIN "], %[" LO "]\n\t"                      \
    "adoxq " OFF "(%[r]), %[" LO "]\n\t"                   \
    "movq %[" LO "], " OFF "(%[r])\n\t"

// One row of Montgomery reduction for a modulus of 8b words: m = t[0] * factor clears
// t[0] in t[0..8b) += n * m, then the row's carry word and carryIn (0 or 1) go into t[8b];
// returns the carry out of that word (0 or 1). One asm block, so the multiplier, the row
// and the carry folding never leave registers.
__attribute__((target("bmi2,adx"), always_inline)) inline TWord ReduceRowAdx8(
    TWord* t, const TWord* n, size_t blocks, TWord factor, TWord carryIn) {
    TWord* r = t;
    const TWord* a = n;
    TWord carry = 0;
    TWord lo0;
    TWord hi0;
    TWord lo1;
    TWord m;
    asm volatile(
        "movq (%[r]), %[m]\n\t"
        "imulq %[factor], %[m]\n\t"
        "xorl %k[lo0], %k[lo0]\n\t" /* clears CF and OF */
        "1:\n\t"
        HALVIK_ADX_STEP("0", "lo0", "carry", "hi0") HALVIK_ADX_STEP("8", "lo1", "hi0", "carry")
        HALVIK_ADX_STEP("16", "lo0", "carry", "hi0") HALVIK_ADX_STEP("24", "lo1", "hi0", "carry")
        HALVIK_ADX_STEP("32", "lo0", "carry", "hi0") HALVIK_ADX_STEP("40", "lo1", "hi0", "carry")
        HALVIK_ADX_STEP("48", "lo0", "carry", "hi0") HALVIK_ADX_STEP("56", "lo1", "hi0", "carry")
        "leaq 64(%[a]), %[a]\n\t"
        "leaq 64(%[r]), %[r]\n\t"
        "leaq -1(%[blocks]), %[blocks]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl $0, %k[lo0]\n\t"
        "adcxq %[lo0], %[carry]\n\t"
        "adoxq %[lo0], %[carry]\n\t"
        "addq %[carryIn], %[carry]\n\t"
        "setc %b[lo0]\n\t"
        "addq %[carry], (%[r])\n\t"
        "adcq $0, %[lo0]\n\t"
        : [carry] "+&r"(carry), [a] "+&r"(a), [r] "+&r"(r), [blocks] "+&c"(blocks),
          [lo0] "=&r"(lo0), [hi0] "=&r"(hi0), [lo1] "=&r"(lo1), [m] "=&d"(m)
        : [factor] "r"(factor), [carryIn] "r"(carryIn), "[m]"(0)
        : "cc", "memory");
    return lo0;
}


// r[0..n) += a[0..n) * w for any n; returns the carry word. One asm block: the words below
// the last multiple of four one at a time, then blocks of four, with both carry chains running
// on from the single steps into the blocks.
__attribute__((target("bmi2,adx"), always_inline)) inline TWord MulAddRowAdx(
    TWord* r, const TWord* a, size_t n, TWord w) {
    const size_t head = n % 4;
    const size_t blocks = n / 4;
    TWord carry = 0;
    TWord lo0;
    TWord hi0;
    TWord lo1;
    size_t count;
    asm volatile(
        "xorl %k[lo0], %k[lo0]\n\t" /* clears CF and OF */
        "movq %[head], %[count]\n\t"
        "jrcxz 3f\n\t"
        "1:\n\t"
        "mulxq (%[a]), %[lo0], %[hi0]\n\t"
        "adcxq %[carry], %[lo0]\n\t"
        "adoxq (%[r]), %[lo0]\n\t"
        "movq %[lo0], (%[r])\n\t"
        "movq %[hi0], %[carry]\n\t"
        "leaq 8(%[a]), %[a]\n\t"
        "leaq 8(%[r]), %[r]\n\t"
        "leaq -1(%[count]), %[count]\n\t"
        "jrcxz 3f\n\t"
        "jmp 1b\n\t"
        "3:\n\t"
        "movq %[blocks], %[count]\n\t"
        "jrcxz 5f\n\t"
        "4:\n\t"
        HALVIK_ADX_STEP("0", "lo0", "carry", "hi0") HALVIK_ADX_STEP("8", "lo1", "hi0", "carry")
        HALVIK_ADX_STEP("16", "lo0", "carry", "hi0") HALVIK_ADX_STEP("24", "lo1", "hi0", "carry")
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[r]), %[r]\n\t"
        "leaq -1(%[count]), %[count]\n\t"
        "jrcxz 5f\n\t"
        "jmp 4b\n\t"
        "5:\n\t"
        "movl $0, %k[lo0]\n\t" /* mov keeps the flags: fold both pending carries in */
        "adcxq %[lo0], %[carry]\n\t"
        "adoxq %[lo0], %[carry]\n\t"
        : [carry] "+&r"(carry), [a] "+&r"(a), [r] "+&r"(r), [count] "=&c"(count), [lo0] "=&r"(lo0),
          [hi0] "=&r"(hi0), [lo1] "=&r"(lo1)
        : "d"(w), [head] "r"(head), [blocks] "r"(blocks)
        : "cc", "memory");
    return carry;
}

#undef HALVIK_ADX_STEP

// r = t[0..k) - n when t (with top, 0 or 1, above it) is at least n, else t; chosen by mask.
// t < 2n on entry.
void SubtractModulusOnce(TWord* r, const TWord* t, TWord top, const TWord* n, size_t k) {
    const TWord borrow = WordsSubN(r, t, n, k);
    const TWord keepDifference = static_cast<TWord>(0) - (top | (borrow ^ 1));
    for (size_t i = 0; i < k; ++i) {
        r[i] = (r[i] & keepDifference) | (t[i] & ~keepDifference);
    }
}

// Montgomery reduction of the 2k-word t < n * 2^(64k) by k rows of n: each row adds the
// multiple of n that clears the lowest word still in use, its carry word goes into the next
// free word, and the overflow of that addition is deferred to the next row. r = t / 2^(64k)
// mod n; t is overwritten.
__attribute__((target("bmi2,adx"), always_inline)) inline void ReduceRowsAdx(
    TWord* r, TWord* t, const TWord* n, size_t k, TWord factor) {
    TWord carry = 0;
    if (k % 8 == 0) {
        for (size_t i = 0; i < k; ++i) {
            carry = ReduceRowAdx8(t + i, n, k / 8, factor, carry);
        }
    } else {
        for (size_t i = 0; i < k; ++i) {
            const TWord m = t[i] * factor;
            const TDouble s =
                static_cast<TDouble>(t[i + k]) + MulAddRowAdx(t + i, n, k, m) + carry;
            t[i + k] = Low(s);
            carry = High(s);
        }
    }
    SubtractModulusOnce(r, t + k, carry, n, k);
}

// Montgomery product: a * b by rows of the two-chain kernel (each row's carry word is the
// next word of the product, not yet written), then the reduction. t holds 2k words.
__attribute__((target("bmi2,adx"))) void MontgomeryMulAdx(TWord* r, const TWord* a,
                                                           const TWord* b, const TWord* n,
                                                           size_t k, TWord factor, TWord* t) {
    std::memset(t, 0, k * sizeof(TWord));
    for (size_t i = 0; i < k; ++i) {
        t[i + k] = MulAddRowAdx(t + i, a, k, b[i]);
    }
    ReduceRowsAdx(r, t, n, k, factor);
}

// Montgomery square: the products a[i]*a[j] with i < j once, by rows, doubled; the squares
// of the words added on the diagonal; then k rows of n reduce the 2k-word square, each
// row's carry word going into the next free word with the overflow deferred to the next
// row. About three quarters of the multiplications of MontgomeryMulAdx. t holds 2k words.
__attribute__((target("bmi2,adx"))) void MontgomerySqrAdx(TWord* r, const TWord* a,
                                                           const TWord* n, size_t k,
                                                           TWord factor, TWord* t) {
    std::memset(t, 0, 2 * k * sizeof(TWord));
    for (size_t i = 0; i + 1 < k; ++i) {
        t[i + k] = MulAddRowAdx(t + 2 * i + 1, a + i + 1, k - i - 1, a[i]);
    }
    // Double the sum and add the squares of the words, in one pass over word pairs: the
    // doubling runs on the carry flag (adcx x, x is 2x + CF) and the squares are added on
    // the overflow flag. Both are clear at the end: the result is a^2 < 2^(128k).
    {
        TWord* tp = t;
        const TWord* ap = a;
        size_t pairs = k;
        TWord lo;
        TWord hi;
        TWord t0;
        TWord t1;
        TWord word;
        asm volatile(
            "xorl %k[lo], %k[lo]\n\t"
            "1:\n\t"
            "movq (%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "movq (%[t]), %[t0]\n\t"
            "movq 8(%[t]), %[t1]\n\t"
            "adcxq %[t0], %[t0]\n\t"
            "adcxq %[t1], %[t1]\n\t"
            "adoxq %[lo], %[t0]\n\t"
            "adoxq %[hi], %[t1]\n\t"
            "movq %[t0], (%[t])\n\t"
            "movq %[t1], 8(%[t])\n\t"
            "leaq 8(%[a]), %[a]\n\t"
            "leaq 16(%[t]), %[t]\n\t"
            "leaq -1(%[pairs]), %[pairs]\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            : [t] "+&r"(tp), [a] "+&r"(ap), [pairs] "+&c"(pairs), [lo] "=&r"(lo), [hi] "=&r"(hi),
              [t0] "=&r"(t0), [t1] "=&r"(t1), "=&d"(word)
            :
            : "cc", "memory");
    }
    ReduceRowsAdx(r, t, n, k, factor);
}

bool UseAdxKernel() {
    const TCpuFeatures features = CpuFeatures();
    return features.HasBmi2 && features.HasAdx;
}

}  // namespace

TWord MontgomeryFactor(TWord n0) {
    TWord x = n0;  // n0 * n0 = 1 mod 8: three correct bits to start Newton's iteration
    for (int i = 0; i < 5; ++i) {
        x *= 2 - n0 * x;
    }
    return static_cast<TWord>(0) - x;
}

void MontgomeryReduce(TWord* r, TWord* t, const TWord* n, size_t k, TWord factor) {
    // Product scanning: column i of t + m*n is completed before m[i] is chosen to clear
    // it; the factors m[i] replace t[i], and the upper half of the result replaces t[k..2k).
    TDouble acc = 0;
    TWord top = 0;
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < i; ++j) {
            MulAcc(acc, top, t[j], n[i - j]);
        }
        AddAcc(acc, top, t[i]);
        const TWord m = Low(acc) * factor;
        t[i] = m;
        MulAcc(acc, top, m, n[0]);
        ShiftAcc(acc, top);
    }
    for (size_t i = k; i < 2 * k; ++i) {
        for (size_t j = i - k + 1; j < k; ++j) {
            MulAcc(acc, top, t[j], n[i - j]);
        }
        AddAcc(acc, top, t[i]);
        t[i] = ShiftAcc(acc, top);
    }
    // The result t[k..2k) + carry * 2^(64k) is below 2n: subtract n once.
    SubtractModulusOnce(r, t + k, Low(acc), n, k);
}

size_t MontgomeryScratchSize(size_t k) { return 2 * k + WordsMulScratchSize(k, k); }

void MontgomeryMul(TWord* r, const TWord* a, const TWord* b, const TWord* n, size_t k,
                   TWord factor, TWord* scratch) {
    MontgomeryKernels().Mul(r, a, b, n, k, factor, scratch);
}

void MontgomerySqr(TWord* r, const TWord* a, const TWord* n, size_t k, TWord factor,
                   TWord* scratch) {
    MontgomeryKernels().Sqr(r, a, n, k, factor, scratch);
}

namespace {

void MontgomeryMulPortable(TWord* r, const TWord* a, const TWord* b, const TWord* n, size_t k,
                           TWord factor, TWord* scratch) {
    TWord* t = scratch;
    WordsMul(t, a, k, b, k, scratch + 2 * k);
    MontgomeryReduce(r, t, n, k, factor);
}

void MontgomerySqrPortable(TWord* r, const TWord* a, const TWord* n, size_t k, TWord factor,
                           TWord* scratch) {
    TWord* t = scratch;
    WordsSqr(t, a, k, scratch + 2 * k);
    MontgomeryReduce(r, t, n, k, factor);
}

// The scan of WordsSelect four words at a time; the same rows read whatever the index.
__attribute__((target("avx2"))) void WordsSelectAvx2(TWord* r, const TWord* table,
                                                     size_t entries, size_t width,
                                                     size_t index) {
    const size_t wide = width / 4 * 4;
    std::memset(r, 0, width * sizeof(TWord));
    for (size_t e = 0; e < entries; ++e) {
        const TWord wordMask = WordIsZeroMask(static_cast<TWord>(e ^ index));
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(wordMask));
        const TWord* row = table + e * width;
        for (size_t i = 0; i < wide; i += 4) {
            auto* target = reinterpret_cast<__m256i*>(r + i);
            const __m256i picked =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)), mask);
            _mm256_storeu_si256(target, _mm256_or_si256(_mm256_loadu_si256(target), picked));
        }
        for (size_t i = wide; i < width; ++i) {
            r[i] |= row[i] & wordMask;
        }
    }
}

// The same scan eight words at a time, for rows whose width is a multiple of eight.
__attribute__((target("avx512f"))) void WordsSelectAvx512(TWord* r, const TWord* table,
                                                          size_t entries, size_t width,
                                                          size_t index) {
    for (size_t i = 0; i < width; i += 8) {
        __m512i acc = _mm512_setzero_si512();
        for (size_t e = 0; e < entries; ++e) {
            const __m512i mask =
                _mm512_set1_epi64(static_cast<long long>(WordIsZeroMask(static_cast<TWord>(e ^ index))));
            const __m512i row = _mm512_loadu_si512(table + e * width + i);
            acc = _mm512_or_si512(acc, _mm512_and_si512(row, mask));
        }
        _mm512_storeu_si512(r + i, acc);
    }
}

}  // namespace

TMontgomeryKernels MontgomeryKernels() {
    if (UseAdxKernel()) {
        return {MontgomeryMulAdx, MontgomerySqrAdx};
    }
    return {MontgomeryMulPortable, MontgomerySqrPortable};
}

void WordsSelect(TWord* r, const TWord* table, size_t entries, size_t width, size_t index) {
    const TCpuFeatures features = CpuFeatures();
    if (features.HasAvx512 && width % 8 == 0) {
        WordsSelectAvx512(r, table, entries, width, index);
        return;
    }
    if (features.HasAvx2) {
        WordsSelectAvx2(r, table, entries, width, index);
        return;
    }
    std::memset(r, 0, width * sizeof(TWord));
    for (size_t e = 0; e < entries; ++e) {
        const TWord mask = WordIsZeroMask(static_cast<TWord>(e ^ index));
        const TWord* row = table + e * width;
        for (size_t i = 0; i < width; ++i) {
            r[i] |= row[i] & mask;
        }
    }
}

namespace {

// Carry-less 32 x 32 -> 64-bit product by integer multiplication of operands with holes:
// the bits are split into four classes by position mod 4, each class of a 32-bit operand
// has at most 8 bits, so a column of a product sums to at most 8 and its carries never
// reach the next bit of the same class; the class bits of the integer products are then
// exactly the carry-less sums. Constant time (multiplications and masks only).
inline TWord CarrylessMul32(uint32_t x, uint32_t y) {
    constexpr TWord M0 = 0x1111111111111111ull;
    constexpr TWord M1 = 0x2222222222222222ull;
    constexpr TWord M2 = 0x4444444444444444ull;
    constexpr TWord M3 = 0x8888888888888888ull;
    const TWord x0 = x & M0;
    const TWord x1 = x & M1;
    const TWord x2 = x & M2;
    const TWord x3 = x & M3;
    const TWord y0 = y & M0;
    const TWord y1 = y & M1;
    const TWord y2 = y & M2;
    const TWord y3 = y & M3;
    const TWord z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const TWord z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const TWord z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const TWord z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & M0) | (z1 & M1) | (z2 & M2) | (z3 & M3);
}

}  // namespace

void WordClmul(TWord a, TWord b, TWord& low, TWord& high) {
    // One Karatsuba step over the 32-bit halves.
    const auto a0 = static_cast<uint32_t>(a);
    const auto a1 = static_cast<uint32_t>(a >> 32);
    const auto b0 = static_cast<uint32_t>(b);
    const auto b1 = static_cast<uint32_t>(b >> 32);
    const TWord lo = CarrylessMul32(a0, b0);
    const TWord hi = CarrylessMul32(a1, b1);
    const TWord mid = CarrylessMul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
    low = lo ^ (mid << 32);
    high = hi ^ (mid >> 32);
}

namespace {

// The same product with the carry-less multiply instruction, for CPUs that have it.
__attribute__((target("pclmul,sse2"))) void WordsClmulPclmul(TWord* r, const TWord* a,
                                                             size_t na, const TWord* b,
                                                             size_t nb) {
    for (size_t i = 0; i < na; ++i) {
        const __m128i x = _mm_set_epi64x(0, static_cast<long long>(a[i]));
        for (size_t j = 0; j < nb; ++j) {
            const __m128i y = _mm_set_epi64x(0, static_cast<long long>(b[j]));
            const __m128i p = _mm_clmulepi64_si128(x, y, 0x00);
            r[i + j] ^= static_cast<TWord>(_mm_cvtsi128_si64(p));
            r[i + j + 1] ^= static_cast<TWord>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p)));
        }
    }
}

}  // namespace

void WordsClmul(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb) {
    std::memset(r, 0, (na + nb) * sizeof(TWord));
    if (CpuFeatures().HasPclmul) {
        WordsClmulPclmul(r, a, na, b, nb);
        return;
    }
    for (size_t i = 0; i < na; ++i) {
        for (size_t j = 0; j < nb; ++j) {
            TWord lo;
            TWord hi;
            WordClmul(a[i], b[j], lo, hi);
            r[i + j] ^= lo;
            r[i + j + 1] ^= hi;
        }
    }
}

namespace {

// Spreads the 32 bits of x to the even bit positions of a 64-bit word.
inline TWord SpreadBits(TWord x) {
    x &= 0xFFFFFFFFu;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

}  // namespace

void WordsClsqr(TWord* r, const TWord* a, size_t n) {
    for (size_t i = n; i-- > 0;) {
        const TWord w = a[i];
        r[2 * i + 1] = SpreadBits(w >> 32);
        r[2 * i] = SpreadBits(w);
    }
}

}  // namespace halvik
