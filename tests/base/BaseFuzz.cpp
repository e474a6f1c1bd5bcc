// Fuzz target for the base parsers that take peer- or user-controlled input: UTF-8 and
// code-page decoding, Base64, hexadecimal and decimal text, date text, the byte reader and
// packed-decimal rescaling. The first input byte picks the target; the rest is its input.
// No input may crash, hang or trip a sanitizer, and each target checks its own invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/Base64.h"
#include "base/Bcd.h"
#include "base/ByteReader.h"
#include "base/CRFunctions.h"
#include "base/Encoding.h"
#include "base/HttpDate.h"
#include "base/RunTimeValues.h"

using namespace halvik;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void FuzzText(std::string_view text) {
    // UTF-8 decoding gives text that encodes back to valid UTF-8 decoding to itself.
    const std::u16string wide = UTF8Decode(text);
    const std::string again = UTF8Encode(wide);
    Check(UTF8Decode(again) == wide);
    Check(IncompleteUTF8TailLength(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<int32_t>(text.size())) <= 6);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Encoding::GetEncoding(932).GetWideString(bytes);
    Encoding::GetEncoding(1252).GetBytes(wide);
}

void FuzzParsers(std::string_view text) {
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const auto decoded = TBase64::Decode(bytes);
    Check(decoded.size() <= text.size() * 3 / 4);
    Check(TBase64::Decode(TBase64::Encode(decoded)) == decoded);
    try {
        const auto raw = HexToBytes(text);
        Check(BytesToHex(raw).size() == raw.size() * 2);
    } catch (const InvalidDataException&) {
    }
    if (const auto bcd = TryStrToBcd(text)) {
        Check(BcdCompare(StrToBcd(BcdToStr(*bcd)), *bcd) == 0);
    }
    TryStrToDateTime(text);
    TryStrToFloat(text);
    ParseHttpDate(text);
    GmtOffsetStrToDateTime(text);
    MatchesMask(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
}

void FuzzReader(std::span<const uint8_t> data) {
    TByteReader r(data, data.empty() || data[0] & 1 ? TByteOrder::boBigEndian : TByteOrder::boLittleEndian);
    try {
        while (!r.AtEnd()) {
            switch (r.ReadUInt8() % 5) {
                case 0:
                    r.ReadUInt16();
                    break;
                case 1:
                    r.ReadUInt32();
                    break;
                case 2:
                    r.ReadUInt64();
                    break;
                case 3:
                    r.ReadBytes(r.ReadUInt8());
                    break;
                default:
                    r.Skip(r.ReadUInt16LE());
                    break;
            }
        }
    } catch (const EShortInputError&) {
        Check(r.Position() <= data.size());
    }
}

void FuzzBcd(std::span<const uint8_t> data) {
    if (data.size() < 36) {
        return;
    }
    TBcd in;
    std::memcpy(&in, data.data(), sizeof in);
    TBcd out;
    const int precision = data[34] % 70;
    const int places = data[35] % 70;
    NormalizeBcd(in, out, precision, places);
    BcdSignificantDigits(in);
    BcdActualScale(in);
    BcdIsInteger(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 4) {
        case 0:
            FuzzText(text);
            break;
        case 1:
            FuzzParsers(text);
            break;
        case 2:
            FuzzReader(rest);
            break;
        default:
            FuzzBcd(rest);
            break;
    }
    return 0;
}
