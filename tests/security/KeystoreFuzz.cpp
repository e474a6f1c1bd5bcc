// libFuzzer target: the key stores' readers. The first byte selects the reader, the rest is
// its input: 0 a storage record with a key record inside (password "pw"), 1 a user payload,
// 2 a stored item file read as a key, 3 as a user record. Whatever the input, the item ends
// either ready or with an exception, and a user that was read writes its payload again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/Exceptions.h"
#include "security/keys/ScStorageRecord.h"
#include "security/keystore/ScStorage.h"
#include "security/keystore/ScUser.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0] % 4;
    const std::span<const uint8_t> input(data + 1, size - 1);
    try {
        switch (selector) {
            case 0: {
                const TSecureBytes payload = storagerecord::ReadRecord(input, "pw", saTripleDES_cbc);
                auto key = TScKey::Create();
                key->ImportKeyRecord(payload, true);
                break;
            }
            case 1: {
                auto user = TScUser::Create();
                user->SetName("u");
                user->LoadFromBytes(input);
                user->SaveToBytes(true);
                break;
            }
            case 2: {
                auto key = TScKey::Create();
                key->SetName("k");
                TScStorage::LoadItemFromBytes(*key, input, saAES128_cbc, "pw");
                break;
            }
            default: {
                auto user = TScUser::Create();
                user->SetName("u");
                TScStorage::LoadItemFromBytes(*user, input, saTripleDES_cbc, {});
                break;
            }
        }
    } catch (const Exception&) {
    } catch (const std::exception&) {
        // The standard library's errors (a length beyond the input) are clean failures too.
    }
    return 0;
}
