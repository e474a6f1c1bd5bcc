// Arbitrary stored values through DecryptValue: the first bytes choose the algorithm, header,
// hash, action and data type; the rest is the value. Refusals are exceptions, never crashes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/background/CREncryption.h"
#include "dataaccess/storage/CRTypeCodes.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static constexpr uint16_t Types[] = {typecodes::dtString, typecodes::dtWideString, typecodes::dtBytes,
                                         typecodes::dtMemo, typecodes::dtWideMemo};
    const uint8_t choice = data[0];
    const uint8_t more = data[1];
    TCREncryptor encryptor;
    encryptor.SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(choice % 7));
    encryptor.DataHeader = static_cast<TCREncDataHeader>((choice / 7) % 3);
    encryptor.HashAlgorithm = static_cast<TCRHashAlgorithm>(more % 4);
    encryptor.InvalidHashAction = static_cast<TCRInvalidHashAction>((more / 4) % 3);
    const uint16_t dataType = Types[(more / 12) % 5];
    std::vector<uint8_t> value(data + 2, data + size);
    int32_t length = std::max(0, static_cast<int32_t>(value.size()) - static_cast<int32_t>((more / 60) % 3));
    try {
        encryptor.SetPassword("fuzz");
        encryptor.DecryptValue(dataType, value, length);
        if (length < 0 || static_cast<size_t>(length) > value.size()) {
            __builtin_trap();
        }
    } catch (const Exception&) {
    }
    return 0;
}
