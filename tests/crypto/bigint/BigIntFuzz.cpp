// Fuzz target of the big-integer arithmetic: arbitrary text through the parser, and
// arithmetic identities over operands taken from the input (division rebuilds the
// dividend, products commute and distribute, both exponentiation paths agree and obey
// a^(x+y) = a^x * a^y). A broken identity traps.

#include "crypto/bigint/ScBigInteger.h"

#include "base/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

using halvik::TBigInteger;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

TBigInteger Take(std::span<const uint8_t>& data, bool allowNegative) {
    if (data.empty()) {
        return TBigInteger();
    }
    const size_t length = std::min<size_t>(data[0] % 160, data.size() - 1);
    const bool negative = allowNegative && (data[0] & 0x80) != 0;
    TBigInteger v = TBigInteger::CreateFromBytes(data.subspan(1, length));
    data = data.subspan(1 + length);
    return negative ? v.Negate() : v;
}

void Arithmetic(std::span<const uint8_t> data) {
    const TBigInteger a = Take(data, true);
    const TBigInteger b = Take(data, true);
    const TBigInteger m = Take(data, false);

    Check(a.Multiply(b).IsEqual(b.Multiply(a)));
    Check(a.Add(b).Subtract(b).IsEqual(a));
    const TBigInteger sum = a.Add(b);
    Check(sum.Multiply(sum).IsEqual(a.Multiply(a).Add(a.Multiply(b).ShiftLeft(1)).Add(b.Multiply(b))));
    if (!b.IsZero()) {
        const TBigInteger q = a.Divide(b);
        const TBigInteger r = a.Subtract(q.Multiply(b));
        Check(r.Abs().LessThan(b.Abs()));
        Check(r.IsZero() || r.IsNegative() == a.IsNegative());
        const TBigInteger mod = a.Mod(b);
        Check(!mod.IsNegative() && mod.LessThan(b.Abs()));
        Check(mod.Subtract(r).Mod(b).IsZero());
        Check(a.Multiply(b).Divide(b).IsEqual(a));
    }
    for (int radix : {2, 10, 16, 36}) {
        Check(TBigInteger::CreateFromString(a.ToStringRadix(radix), radix).IsEqual(a));
    }
    if (!m.IsZero() && m.IsOdd() && !a.IsNegative() && !b.IsNegative()) {
        const TBigInteger x = a.Abs();
        const TBigInteger y = b.Abs();
        const TBigInteger secret = x.ModPow(y, m, halvik::TExponentPrivacy::epSecret);
        Check(secret.IsEqual(x.ModPow(y, m, halvik::TExponentPrivacy::epPublic)));
        const TBigInteger split = x.ModPow(y.ShiftRight(1), m).Multiply(
            x.ModPow(y.Subtract(y.ShiftRight(1)), m)).Mod(m);
        Check(secret.IsEqual(split));
        m.PrepareBarrett();
        Check(x.MultiplyMod(y, m).IsEqual(x.Multiply(y).Mod(m)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    try {
        // Any text: either a value or one of the parser's errors.
        const std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
        TBigInteger::CreateFromString(text, size > 0 ? 2 + data[0] % 35 : 16);
    } catch (const halvik::Exception&) {
    }
    try {
        Arithmetic(input);
    } catch (const halvik::Exception&) {
        Check(false);  // the operands above never call for an error
    }
    return 0;
}
