// bigcalc: reads lines "OP A B [C]" of signed hexadecimal operands (a leading '-' for a
// negative value) and writes one result per line in signed lower-case hexadecimal, so that
// tests can compare the big-integer arithmetic with an independent implementation.
//
//   add sub mul        A + B, A - B, A * B
//   div mod            quotient truncated toward zero; remainder in [0, |B|)
//   shl shr            A shifted by B bits (B in decimal); shr rounds toward minus infinity
//   modpow             A^B mod C
//   modinv             A^-1 mod B
//   gcd                gcd(|A|, |B|)
//   gf2mul             carry-less product of A and B
//   gf2mod             A reduced by the polynomial B (3 or 5 terms)
//
// A line that cannot be computed gives "error <reason>" and the tool goes on.

#include "crypto/bigint/ScBigInteger.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using halvik::TBigInteger;

// Shifts beyond this many bits are refused: they would only exhaust memory.
constexpr int MaxShiftBits = 1 << 20;

struct TOperation {
    std::string_view Name;
    size_t Operands;
    TBigInteger (*Run)(const std::vector<TBigInteger>& v, int count);
};

const TOperation Operations[] = {
    {"add", 2, [](const auto& v, int) { return v[0].Add(v[1]); }},
    {"sub", 2, [](const auto& v, int) { return v[0].Subtract(v[1]); }},
    {"mul", 2, [](const auto& v, int) { return v[0].Multiply(v[1]); }},
    {"div", 2, [](const auto& v, int) { return v[0].Divide(v[1]); }},
    {"mod", 2, [](const auto& v, int) { return v[0].Mod(v[1]); }},
    {"shl", 1, [](const auto& v, int count) { return v[0].ShiftLeft(count); }},
    {"shr", 1, [](const auto& v, int count) { return v[0].ShiftRight(count); }},
    {"modpow", 3, [](const auto& v, int) { return v[0].ModPow(v[1], v[2]); }},
    {"modinv", 2, [](const auto& v, int) { return v[0].ModInverse(v[1]); }},
    {"gcd", 2, [](const auto& v, int) { return v[0].Gcd(v[1]); }},
    {"gf2mul", 2, [](const auto& v, int) { return v[0].MultiplyGF2(v[1]); }},
    {"gf2mod", 2,
     [](const auto& v, int) {
         v[1].PreparePolynomialBits();
         return v[0].ReduceModGF2(v[1]);
     }},
};

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

std::string Evaluate(std::string_view line) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.empty()) {
        return "error empty line";
    }
    const TOperation* op = nullptr;
    for (const auto& candidate : Operations) {
        if (candidate.Name == fields[0]) {
            op = &candidate;
        }
    }
    if (op == nullptr) {
        return "error unknown operation " + std::string(fields[0]);
    }
    const bool isShift = op->Name == "shl" || op->Name == "shr";
    const size_t expected = isShift ? 2 : op->Operands;
    if (fields.size() != expected + 1) {
        return "error " + std::to_string(expected) + " operands expected";
    }
    std::vector<TBigInteger> values;
    for (size_t i = 1; i <= op->Operands; ++i) {
        values.push_back(TBigInteger::CreateFromString(fields[i], 16));
    }
    int count = 0;
    if (isShift) {
        const std::string_view text = fields[2];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec != std::errc() || end != text.data() + text.size() || count < 0 ||
            count > MaxShiftBits) {
            return "error bad shift count " + std::string(text);
        }
    }
    std::string text = op->Run(values, count).ToStringRadix(16);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        try {
            out = Evaluate(line);
        } catch (const std::exception& e) {
            out = std::string("error ") + e.what();
        }
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
}
