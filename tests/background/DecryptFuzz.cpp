// Stored values through DecryptValue, in two modes chosen by the top bit of the first byte.
// Arbitrary bytes: the first bytes choose the algorithm, header, hash, action and data type; the
// rest is the value. Random bytes rarely carry the tag and then a marker under the key, so the
// second mode starts from a real encrypted value and damages only its tail (overwritten, zeroed,
// cut, padded), which reaches the size checks and the digest. Refusals are exceptions, never
// crashes, and a decrypted length stays within the value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/background/CREncryption.h"
#include "dataaccess/storage/CRTypeCodes.h"

using namespace halvik;

namespace {

constexpr uint16_t Types[] = {typecodes::dtString, typecodes::dtWideString, typecodes::dtBytes,
                              typecodes::dtMemo, typecodes::dtWideMemo};

// The stored form of binary bytes for a text type: upper-case hex, one or two bytes a character.
std::vector<uint8_t> AsText(const std::vector<uint8_t>& bytes, uint16_t dataType) {
    if (dataType == typecodes::dtBytes) {
        return bytes;
    }
    const size_t width = dataType == typecodes::dtWideString || dataType == typecodes::dtWideMemo ? 2 : 1;
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::vector<uint8_t> text;
    for (const uint8_t b : bytes) {
        for (const char c : {Digits[b >> 4], Digits[b & 15]}) {
            text.push_back(static_cast<uint8_t>(c));
            text.resize(text.size() + width - 1, 0);
        }
    }
    return text;
}

// Overwrites, zeroes, cuts or pads the tail of a real stored value. Input: the plain length,
// how far from the end the damage starts, the kind of damage, then the bytes it writes.
std::vector<uint8_t> DamagedTail(TCREncryptor& encryptor, const uint8_t* data, size_t size) {
    if (size < 3) {
        return {};
    }
    const std::string plain(data[0], 'v');
    std::vector<uint8_t> value = encryptor.EncryptValue(
        std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), typecodes::dtBytes);
    const size_t start = value.size() - std::min<size_t>(data[1], value.size());
    const uint8_t kind = data[2] % 4;
    const std::vector<uint8_t> bytes(data + 3, data + size);
    switch (kind) {
        case 0:  // overwritten with the input (cyclically), length kept
            for (size_t i = start; i < value.size() && !bytes.empty(); ++i) {
                value[i] = bytes[(i - start) % bytes.size()];
            }
            break;
        case 1:  // zeroed, then padded with as many zero bytes as input bytes
            std::fill(value.begin() + static_cast<ptrdiff_t>(start), value.end(), uint8_t{0});
            value.resize(value.size() + bytes.size(), 0);
            break;
        case 2:  // cut
            value.resize(start);
            break;
        default:  // cut, then the input appended
            value.resize(start);
            value.insert(value.end(), bytes.begin(), bytes.end());
            break;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool realValue = (data[0] & 0x80) != 0;
    const uint8_t choice = data[0] & 0x7F;
    const uint8_t more = data[1];
    TCREncryptor encryptor;
    // RC4 encrypts nothing, so a real value takes one of the six block ciphers.
    encryptor.SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(choice % (realValue ? 6 : 7)));
    encryptor.DataHeader = static_cast<TCREncDataHeader>((choice / 7) % 3);
    encryptor.HashAlgorithm = static_cast<TCRHashAlgorithm>(more % 4);
    encryptor.InvalidHashAction = static_cast<TCRInvalidHashAction>((more / 4) % 3);
    const uint16_t dataType = Types[(more / 12) % 5];
    try {
        encryptor.SetPassword("fuzz");
        std::vector<uint8_t> value;
        int32_t length = 0;
        if (realValue) {
            value = AsText(DamagedTail(encryptor, data + 2, size - 2), dataType);
            length = static_cast<int32_t>(value.size());
            // A text is read up to its terminator.
            value.resize(value.size() + 2, 0);
            value.shrink_to_fit();
        } else {
            value.assign(data + 2, data + size);
            length = std::max(0, static_cast<int32_t>(value.size()) - static_cast<int32_t>((more / 60) % 3));
        }
        encryptor.DecryptValue(dataType, value, length);
        if (length < 0 || static_cast<size_t>(length) > value.size()) {
            __builtin_trap();
        }
    } catch (const Exception&) {
    }
    return 0;
}
