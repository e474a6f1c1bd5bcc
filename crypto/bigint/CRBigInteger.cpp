#include "crypto/bigint/CRBigInteger.h"

#include "base/Exceptions.h"
#include "crypto/bigint/ScBigIntegerImpl.h"
#include "crypto/ScRNG.h"

#include <algorithm>
#include <memory>

namespace halvik {

namespace {

void RaiseCRFault(TBigIntFault fault) { throw Exception(BigIntFaultText(fault)); }

IScRandom* CRRandomSource() { return CRBigIntegerRandom(); }

constexpr TBigIntegerUnit CRUnit{&RaiseCRFault, &CRRandomSource};

// Digit bytes of a record: two digits each, the first in the high nibble.
constexpr int BcdDigitBytes = static_cast<int>(sizeof(TBcd::Fraction));
// Digit bytes read per chunk: 9 bytes are 18 digits, which fit an unsigned 64-bit chunk
// even when every nibble is 15.
constexpr int ChunkBytes = 9;

}  // namespace

const TBigIntegerUnit& CRBigIntegerUnit() { return CRUnit; }

IScRandom* CRBigIntegerRandom() {
    static const std::unique_ptr<IScRandom> source = MakeBigIntegerRandom();
    return source.get();
}

TBigInteger CreateFromBcd(const TBcd& bcd) {
    // The record holds at most 64 digits; a larger precision must not read past them.
    const int precision = std::min<int>(bcd.Precision, 2 * BcdDigitBytes);
    const int last = precision / 2 - (precision % 2 == 0 ? 1 : 0);
    const bool oddPrecision = precision % 2 != 0;
    TBigInteger value = TBigInteger::CreateFromInt64(0, CRUnit);
    int pos = 0;
    bool first = true;
    do {
        const int end = std::min(last, pos + ChunkBytes - 1);
        uint64_t chunk = 0;
        uint64_t scale = 1;
        for (int i = pos; i <= end; ++i) {
            const uint8_t high = static_cast<uint8_t>(bcd.Fraction[i] >> 4);
            const uint8_t low = static_cast<uint8_t>(bcd.Fraction[i] & 0x0F);
            if (i == last && oddPrecision) {
                scale *= 10;
                chunk = chunk * 10 + high;
            } else {
                scale *= 100;
                chunk = chunk * 100 + high * 10u + low;
            }
        }
        pos = end + 1;
        const TBigInteger part = TBigInteger::CreateFromValue(chunk, true, CRUnit);
        if (first) {
            value = part;
            first = false;
        } else {
            value = value.Multiply(TBigInteger::CreateFromValue(scale, true, CRUnit)).Add(part);
        }
    } while (pos <= last);
    return value;
}

}  // namespace halvik
