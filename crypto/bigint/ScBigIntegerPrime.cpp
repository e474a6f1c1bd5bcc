// Random values and probable primes of TBigInteger: random values of an exact bit length,
// trial division by the primes below 2000 and the Rabin-Miller test.

#include "crypto/bigint/ScBigInteger.h"

#include "crypto/bigint/ScBigIntegerImpl.h"
#include "crypto/ScRNG.h"

#include <array>
#include <cstring>

namespace halvik {

namespace {

constexpr size_t PrimeCount = 303;

// The primes below 2000 in ascending order: the trial divisors of IsProbablePrime.
constexpr std::array<uint32_t, PrimeCount> MakePrimesBelow2000() {
    std::array<uint32_t, PrimeCount> primes{};
    size_t count = 0;
    for (uint32_t candidate = 2; candidate < 2000; ++candidate) {
        bool prime = true;
        for (uint32_t d = 2; d * d <= candidate; ++d) {
            if (candidate % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime) {
            primes[count++] = candidate;
        }
    }
    return primes;
}

constexpr std::array<uint32_t, PrimeCount> PrimesBelow2000 = MakePrimesBelow2000();
static_assert(PrimesBelow2000[0] == 2 && PrimesBelow2000[PrimeCount - 1] == 1999,
              "303 primes from 2 to 1999");

}  // namespace

void TBigInteger::GenerateRandomBits(uint32_t bits, IScRandom* source) {
    if (source == nullptr) {
        Raise(TBigIntFault::bfInternalError);
    }
    if (bits == 0) {
        Raise(TBigIntFault::bfInvalidInputArgs);
    }
    ClearBarrett();
    // The source fills whole 32-bit words, least significant first.
    const size_t words32 = (bits + 31) / 32;
    TSecureBytes bytes(words32 * 4);
    source->Random(bytes);
    TWords words((words32 + 1) / 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        words[i / 8] |= static_cast<TWord>(bytes[i]) << (8 * (i % 8));
    }
    // Exactly `bits` bits: the top bit set and everything above it clear; a length that is
    // a multiple of 32 gets its two top bits set.
    const uint32_t top = bits - 1;
    const size_t topWord = top / WordBits;
    const unsigned topBit = top % WordBits;
    if (topBit != 63) {
        words[topWord] &= (static_cast<TWord>(1) << (topBit + 1)) - 1;
    }
    for (size_t i = topWord + 1; i < words.size(); ++i) {
        words[i] = 0;
    }
    words[topWord] |= static_cast<TWord>(1) << topBit;
    if (bits % 32 == 0 && bits >= 2) {
        const uint32_t second = bits - 2;
        words[second / WordBits] |= static_cast<TWord>(1) << (second % WordBits);
    }
    FWords = std::move(words);
    FNegative = false;
    Trim();
}

TBigInteger TBigInteger::GeneratePseudoPrime(int bits, int confidence, IScRandom* source,
                                             const TBigIntegerUnit& unit) {
    TBigInteger candidate(unit);
    if (source == nullptr) {
        candidate.Raise(TBigIntFault::bfInternalError);
    }
    if (bits < 2) {
        candidate.Raise(TBigIntFault::bfInvalidInputArgs);  // no prime has fewer bits
    }
    do {
        candidate.GenerateRandomBits(static_cast<uint32_t>(bits), source);
        candidate.SetBit(0);
    } while (!candidate.IsProbablePrime(confidence));
    return candidate;
}

bool TBigInteger::IsProbablePrime(int confidence) const {
    const TWord* w = FWords.data();
    const size_t n = FWords.size();
    for (uint32_t p : PrimesBelow2000) {
        if (n == 0 || (n == 1 && w[0] <= p)) {
            break;  // the value is not above this divisor: trial division is over
        }
        if (WordsModWord(w, n, p) == 0) {
            return false;
        }
    }
    return RabinMillerTest(confidence);
}

bool TBigInteger::RabinMillerTest(int confidence) const {
    IScRandom* random = FUnit->Random();
    if (random == nullptr) {
        Raise(TBigIntFault::bfInternalError);
    }
    const TBigInteger n = Abs();
    if (n.FWords.size() <= 1) {
        const TWord v = n.IsZero() ? 0 : n.FWords[0];
        if (v < 2) {
            return false;
        }
        if (v < 4) {
            return true;
        }
    }
    if (!n.IsOdd()) {
        return false;
    }
    if (confidence < 1) {
        return true;
    }
    // n - 1 = 2^s * t with t odd.
    const TBigInteger nMinusOne = n.SubtractInt(1);
    size_t s = 0;
    while (nMinusOne.TestBit(static_cast<uint32_t>(s)) == 0) {
        ++s;
    }
    const TBigInteger t = nMinusOne.ShiftRight(static_cast<int>(s));
    const uint32_t b = static_cast<uint32_t>(n.BitCount());
    const TBigInteger one = CreateFromInt64(1, *FUnit);

    for (int trial = 0; trial < confidence; ++trial) {
        // A witness of 2 to b bits whose residue is neither 0 nor 1: those prove nothing
        // (and a witness equal to n would make its gcd with n look like a factor).
        TBigInteger a(*FUnit);
        for (;;) {
            uint32_t size = 0;
            do {
                uint8_t raw[4];
                random->Random(raw);
                uint32_t value;
                std::memcpy(&value, raw, sizeof(value));
                size = (value & 0x7FFFFFFFu) % (b + 1);
            } while (size < 2);
            a.GenerateRandomBits(size, random);
            const TBigInteger residue = a.Mod(n);
            if (!residue.IsZero() && !residue.IsEqual(one)) {
                break;
            }
        }
        const TBigInteger g = a.Gcd(n);
        if (!g.IsEqual(one) && !g.IsEqual(n)) {
            return false;  // a proper factor
        }
        TBigInteger y = a.ModPow(t, n);
        if (y.IsEqual(one)) {
            continue;
        }
        bool passed = false;
        for (size_t i = 0; i < s; ++i) {
            if (y.IsEqual(nMinusOne)) {
                passed = true;
                break;
            }
            y = y.Multiply(y).Mod(n);
        }
        if (!passed) {
            return false;
        }
    }
    return true;
}

}  // namespace halvik
