#pragma once

// The data-access core's big integers: the same TBigInteger (ScBigInteger.h) with the
// data-access unit, which reports every failure as a plain Exception carrying the
// failure's text (no error code) and draws its Rabin-Miller witnesses from a source of
// its own. The TDS engine's RSA password encryption and the conversion of packed
// decimals into numeric structures build their values here.
//
// Values are made with the TBigInteger factories given CRBigIntegerUnit(), or with
// CreateFromBcd; every result of an operation keeps the unit of the value it came from.

#include "base/Bcd.h"
#include "crypto/bigint/ScBigInteger.h"

namespace halvik {

// The data-access unit: plain Exception with the failure's text.
const TBigIntegerUnit& CRBigIntegerUnit();

// The data-access core's process-wide source of Rabin-Miller witnesses, made on first
// use; null only when it could not be made.
IScRandom* CRBigIntegerRandom();

// The unsigned integer formed by the first Precision digits of the record, read as one
// decimal number; the sign and the number of fraction digits are not applied (the
// caller keeps them). Nibbles are taken as they are (a nibble above 9 adds its value
// like a digit). A precision above the record's 64 digits reads 64. Never throws for a
// well-formed or malformed record.
TBigInteger CreateFromBcd(const TBcd& bcd);

}  // namespace halvik
